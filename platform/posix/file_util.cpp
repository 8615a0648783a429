// The system's side of opened_file.h, names.h and scratch_file.h.
#include "names.h"
#include "opened_file.h"
#include "scratch_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "file_handle.h"
#include "system_calls.h"

namespace kvx {

// stat follows symbolic links, so a link and the file it leads to give the same id; a failed stat
// gives nothing.
std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// st_size counts only what reached the descriptor: bytes still in the stream's buffer are not in
// it.
std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

OpenedFile openRegularFile(const std::string& path) {
    // Starts as kCantOpen with error 0, so every early return below reports a failure; only the
    // last step sets kNone.
    OpenedFile out;
    // O_NONBLOCK lets the open of a FIFO return at once; O_NOCTTY keeps a
    // terminal named here from becoming the program's own.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.problem = FileProblem::kNotRegular;
        out.error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
        return out;
    }
    // Reads then behave as from a plain open, whatever the file system.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    // From here the stream owns the descriptor; only when fdopen fails is it closed by hand.
    out.file.reset(::fdopen(fd, "rb"));
    if (!out.file) {
        out.error = errno;
        out.problem = out.error == ENOMEM ? FileProblem::kOutOfMemory : FileProblem::kCantOpen;
        ::close(fd);
        return out;
    }
    // The size as fstat saw it at open; later growth or truncation of the file is not reflected.
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.problem = FileProblem::kNone;
    return out;
}

std::string directoryOf(const std::string& path) {
    // Only '/' counts: "a/b/c" gives "a/b/", "/x" gives "/", and "c" gives "", the current
    // directory.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int openDirectoryOf(const std::string& path) {
    const std::string directory = directoryOf(path);
    return ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int withUniqueName(const std::string& prefix, std::string& name, const std::function<int(const char* name)>& attempt) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kCount = sizeof kLetters - 1;
    for (int tried = 0; tried < 100; ++tried) {
        std::uint64_t bits = 0;
        if (!system::randomBits(bits)) {
            // Without random bits, the clock, the process id and the try count are mixed into a
            // seed, so retries differ even when the clock has not moved.
            const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
            bits = static_cast<std::uint64_t>(ticks) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                   static_cast<std::uint64_t>(tried) * std::uint64_t{0x9E3779B97F4A7C15};
        }
        name = prefix + "-";
        // Each character takes bits % 62, then bits is divided by 62: bits = 63, say, gives 'b',
        // 'b', then four 'a', so the name is prefix + "-bbaaaa".
        for (int i = 0; i < 6; ++i) {
            name += kLetters[bits % kCount];
            bits /= kCount;
        }
        const int result = attempt(name.c_str());
        // Only a name already taken (EEXIST) is retried; success or any other error returns at
        // once, with errno as attempt left it.
        if (result >= 0 || errno != EEXIST) {
            return result;
        }
    }
    return -1;
}

int createUniqueFile(int directoryFd, const std::string& prefix, std::string& name) {
    return withUniqueName(prefix, name, [directoryFd](const char* candidate) {
        // O_EXCL makes an existing name fail with EEXIST, which drives the retry; the umask can
        // only narrow 0600.
        return ::openat(directoryFd, candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
}

int openErrorOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    // A failed fstat counts as not a directory, so the answer is then 0.
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return directory ? EISDIR : 0;
}

std::optional<unsigned> permissionsOf(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0) {
        return std::nullopt;
    }
    // For a regular file whose st_mode is 0100644, this gives 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<std::time_t> lastWriteTime(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0) {
        return std::nullopt;
    }
    return st.st_mtime;
}

bool isTerminal(std::FILE* file) { return ::isatty(::fileno(file)) != 0; }

std::FILE* openNullDevice() { return std::fopen("/dev/null", "wb"); }

bool nameExists(const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a dangling link still counts.
    return ::lstat(path.c_str(), &st) == 0;
}

bool forEachEntry(const char* directory, const std::function<void(const char* name)>& visit) {
    struct DirCloser {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory));
    if (!dir) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        visit(entry->d_name);
    }
    return true;
}

void reserveRoom(std::FILE* file, std::uint64_t bytes) {
    if (bytes > 0) {
        system::reserveRoom(::fileno(file), bytes);
    }
}

// Copies the first count bytes of from, starting at its offset 0, to the current position of to:
// first by a kernel copy where one is offered, then through a 64 KiB buffer. A short read or write
// fails the whole copy.
bool appendFileContents(std::FILE* from, std::uint64_t count, std::FILE* to) {
    // Flushed first so that the descriptors the kernel copy uses see every byte written through
    // the streams.
    if (std::fflush(from) != 0 || std::fflush(to) != 0) {
        return false;
    }
    const off_t start = ::ftello(to);
    if (start < 0) {
        return false;
    }
    std::int64_t in = 0;
    std::int64_t out = start;
    // What the kernel does not copy, the buffer below does.
    count -= system::copyInKernel(::fileno(from), in, ::fileno(to), out, count);
    // Both streams are moved to where the kernel copy stopped, so the buffered loop goes on from
    // there; when nothing was copied, that is offset 0 of from and start in to.
    if (::fseeko(from, static_cast<off_t>(in), SEEK_SET) != 0 || ::fseeko(to, static_cast<off_t>(out), SEEK_SET) != 0) {
        return false;
    }
    std::array<std::uint8_t, 1 << 16> block;
    while (count > 0) {
        // For count 100000 with nothing copied in the kernel, there are two rounds: 65536 bytes,
        // then 34464.
        const std::size_t want = count < block.size() ? static_cast<std::size_t>(count) : block.size();
        if (std::fread(block.data(), 1, want, from) != want || std::fwrite(block.data(), 1, want, to) != want) {
            return false;
        }
        count -= want;
    }
    return true;
}

std::FILE* openMemoryReader(const std::uint8_t* data, std::size_t size) {
    // Some C libraries refuse a buffer of no bytes: an empty scratch file
    // reads the same.
    if (size == 0) {
        return std::tmpfile();
    }
    return ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

std::string temporaryDirectory() {
    const char* set = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; a trailing '/' is added so that a name can
    // follow.
    std::string directory = set != nullptr && *set != '\0' ? set : "/tmp";
    if (directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

// Either way no name is left behind, and the open descriptor keeps the data until the stream is
// closed.
std::FILE* openScratchFile(const std::string& directory) {
    const Descriptor dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return nullptr;
    }
    // Anonymous from the start where the file system can; else a short
    // name, removed at once.
    int fd = system::openAnonymousFile(dir.get());
    if (fd < 0) {
        std::string name;
        fd = createUniqueFile(dir.get(), ".korvex2", name);
        if (fd < 0) {
            return nullptr;
        }
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        // errno is kept across close so the caller sees why fdopen failed.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

}  // namespace kvx
