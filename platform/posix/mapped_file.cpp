#include "mapped_file.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace kvx {
namespace {

// The guarded work that a SIGBUS would interrupt, if any, on this thread
// (the signal comes to the thread whose read faulted).
thread_local sigjmp_buf* volatile armedJump = nullptr;
struct sigaction previousBusAction {};
int mappingsAlive = 0;

extern "C" void onBusError(int signal) {
    if (sigjmp_buf* jump = armedJump) {
        armedJump = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not ours: whatever was there before decides, and by default the
    // signal ends the program.
    ::sigaction(signal, &previousBusAction, nullptr);
    ::raise(signal);
}

void catchBusErrors() {
    if (mappingsAlive++ == 0) {
        struct sigaction action {};
        action.sa_handler = onBusError;
        // Not blocked while handled: the handler leaves by siglongjmp, which
        // restores no signal mask.
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousBusAction);
    }
}

void releaseBusErrors() {
    if (--mappingsAlive == 0) {
        ::sigaction(SIGBUS, &previousBusAction, nullptr);
    }
}

}  // namespace

MappedFile::MappedFile(int fd, std::uint64_t size) : size_(size) {
    if (size_ == 0) {
        return;
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(map);
        catchBusErrors();
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
        releaseBusErrors();
    }
}

void MappedFile::dropPages(std::uint64_t from, std::uint64_t length) const {
    if (data_ != nullptr) {
        ::madvise(const_cast<std::uint8_t*>(data_ + from), static_cast<std::size_t>(length), MADV_DONTNEED);
    }
}

// Nothing with a destructor lives in this frame, so leaving it by
// siglongjmp skips no cleanup.
bool runGuarded(void (*work)(void* context), void* context) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        return false;
    }
    armedJump = &jump;
    // Keeps the compiler from moving the reads outside the armed stretch.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armedJump = nullptr;
    return true;
}

std::size_t readAt(int fd, std::uint8_t* dest, std::size_t n, std::uint64_t offset, int* error) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, dest + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && error != nullptr) {
            *error = errno;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace kvx
