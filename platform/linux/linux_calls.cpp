#include "system_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace kvx::system {

int processorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 0;
    }
    return CPU_COUNT(&allowed);
}

bool randomBits(std::uint64_t& bits) {
    return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits);
}

std::uint64_t copyInKernel(int from, std::int64_t& in, int to, std::int64_t& out, std::uint64_t count) {
    std::uint64_t done = 0;
    off_t inOffset = static_cast<off_t>(in);
    off_t outOffset = static_cast<off_t>(out);
    while (done < count) {
        constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
        const ssize_t copied = ::copy_file_range(from, &inOffset, to, &outOffset,
                                                 static_cast<std::size_t>(std::min(count - done, kStep)), 0);
        if (copied <= 0) {
            break;  // not on this kernel or file system: the caller copies the rest
        }
        done += static_cast<std::uint64_t>(copied);
    }
    in = inOffset;
    out = outOffset;
    return done;
}

int openAnonymousFile(int directoryFd) { return ::openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

int linkAnonymousFile(int fd, int directoryFd, const char* name) {
    // Through /proc first: AT_EMPTY_PATH needs a capability that an ordinary
    // user lacks, and /proc may not be mounted.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, directoryFd, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return -1;
    }
    return ::linkat(fd, "", directoryFd, name, AT_EMPTY_PATH);
}

bool changeForbidden(int directoryFd, const char* name) {
    // O_NOFOLLOW: a symbolic link is replaced itself, whatever it points to.
    const int fd = ::openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

void reserveRoom(int fd, std::uint64_t bytes) {
    // Best effort: a file system without it allocates as it writes.
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}

void adviseLargePages(void* memory, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    ::madvise(memory, bytes, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

}  // namespace kvx::system
