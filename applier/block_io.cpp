#include "block_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "crc32.h"
#include "file_handle.h"
#include "file_util.h"
#include "processors.h"

namespace korply {
namespace {

// pread until n bytes or the end of the file; the count delivered.
std::size_t preadFully(int fd, std::uint8_t* dest, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, dest + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

namespace {

// The copy that a SIGBUS would interrupt, if any, on this thread (the
// signal comes to the thread whose read faulted).
thread_local sigjmp_buf* volatile armedCopy = nullptr;
struct sigaction previousBusAction {};
int sourcesAlive = 0;

extern "C" void onBusError(int signal) {
    if (sigjmp_buf* jump = armedCopy) {
        armedCopy = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not ours: whatever was there before decides, and by default the
    // signal ends the program.
    ::sigaction(signal, &previousBusAction, nullptr);
    ::raise(signal);
}

void catchBusErrors() {
    if (sourcesAlive++ == 0) {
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
    if (--sourcesAlive == 0) {
        ::sigaction(SIGBUS, &previousBusAction, nullptr);
    }
}

}  // namespace

OldSource::OldSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {
    if (size_ == 0) {
        return;
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(map);
        catchBusErrors();
    }
}

OldSource::~OldSource() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
        releaseBusErrors();
    }
}

// Nothing with a destructor lives in this frame, so leaving it by
// siglongjmp skips no cleanup.
std::size_t OldSource::copyMapped(std::uint64_t offset, std::uint8_t* dest, std::size_t n) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        cutShort_ = true;
        return 0;
    }
    armedCopy = &jump;
    // Keeps the compiler from moving the reads outside the armed stretch.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(dest, data_ + offset, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armedCopy = nullptr;
    return n;
}

void OldSource::countMapped(std::size_t n) {
    copiedSinceRelease_ += n;
    if (copiedSinceRelease_ >= kReleaseEvery) {
        ::madvise(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_), MADV_DONTNEED);
        copiedSinceRelease_ = 0;
    }
}

std::size_t OldSource::copy(std::uint64_t offset, std::uint8_t* dest, std::size_t n) {
    if (offset >= size_ || cutShort_) {
        return 0;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (data_ == nullptr) {
        return preadFully(fd_, dest, n, offset);
    }
    n = copyMapped(offset, dest, n);
    countMapped(n);
    return n;
}

namespace {

constexpr std::size_t kCrcStep = 1 << 20;
// A mapped CRC pass drops the pages it has read every this many bytes, so
// that the two passes together hold no more than the copies do.
constexpr std::uint64_t kCrcReleaseEvery = 16u << 20;
// From this size on, OLD's CRC-32 is summed up in two halves on two
// processors and the halves joined.
constexpr std::uint64_t kTwoPassCrcFrom = 4u << 20;

// As copyMapped: nothing with a destructor lives in this frame.
bool crcMappedStep(const std::uint8_t* data, std::size_t n, std::uint32_t& crc) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        return false;
    }
    armedCopy = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    crc = kvx::crc32Block(data, n, crc);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armedCopy = nullptr;
    return true;
}

// One pass over [from, to) of a mapping, continuing `crc`. False where a read
// faulted (the file was cut short under us): `reached` is where the step
// that faulted began, and `crc` covers the bytes before it.
struct CrcPass {
    const std::uint8_t* data;
    std::uint64_t from;
    std::uint64_t to;
    std::uint32_t crc = 0;
    std::uint64_t reached = 0;
    bool ok = false;

    void run() {
        std::uint64_t released = from;
        for (reached = from; reached < to; reached += kCrcStep) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcStep, to - reached));
            if (!crcMappedStep(data + reached, n, crc)) {
                return;
            }
            if (reached + n - released >= kCrcReleaseEvery) {
                ::madvise(const_cast<std::uint8_t*>(data + released), static_cast<std::size_t>(reached + n - released),
                          MADV_DONTNEED);
                released = reached + n;
            }
        }
        reached = to;
        ok = true;
    }
};

}  // namespace

kvx::FileCrc OldSource::crc() {
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    if (data_ != nullptr && !cutShort_) {
        // The second half on a thread of its own where there is a second
        // processor; halves start on a step's boundary.
        const std::uint64_t half =
            size_ >= kTwoPassCrcFrom && kvx::processorsAllowed() >= 2 ? size_ / 2 / kCrcStep * kCrcStep : size_;
        CrcPass second{data_, half, size_};
        pthread_t thread{};
        const bool threaded =
            half < size_ && ::pthread_create(&thread, nullptr, [](void* pass) -> void* {
                static_cast<CrcPass*>(pass)->run();
                return nullptr;
            }, &second) == 0;
        CrcPass first{data_, 0, threaded ? half : size_};
        first.run();
        if (threaded) {
            ::pthread_join(thread, nullptr);
        }
        crc = first.crc;
        offset = first.reached;
        if (first.ok && threaded) {
            if (second.ok) {
                crc = kvx::crc32Combine(first.crc, second.crc, size_ - half);
                offset = size_;
            } else {
                first.ok = false;  // read on from the second half's start
            }
        }
        if (first.ok) {
            return {crc, kvx::FileProblem::kNone};
        }
        cutShort_ = true;
    }
    // Unmapped, or cut short under us: read on to wherever the file ends
    // now.
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCrcStep]);
    if (!block) {
        return {0, kvx::FileProblem::kOutOfMemory};
    }
    for (;;) {
        const ssize_t got = ::pread(fd_, block.get(), kCrcStep, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {0, kvx::FileProblem::kReadError, errno};
        }
        if (got == 0) {
            return {crc, kvx::FileProblem::kNone};
        }
        crc = kvx::crc32Block(block.get(), static_cast<std::size_t>(got), crc);
        offset += static_cast<std::uint64_t>(got);
    }
}

kvx::FileCrc oldFileCrc(const char* name) {
    const kvx::OpenedFile old = kvx::openRegularFile(name);
    if (!old.file) {
        return {0, old.problem, old.error};
    }
    return OldSource(::fileno(old.file.get()), old.size).crc();
}

LiteralSource::LiteralSource(int fd, std::uint64_t start, std::uint64_t fileSize)
    : fd_(fd), filePos_(start), fileSize_(fileSize), buffer_(new (std::nothrow) std::uint8_t[kBuffer]) {}

bool LiteralSource::refill() {
    have_ = preadFully(fd_, buffer_.get(), kBuffer, filePos_);
    filePos_ += have_;
    pos_ = 0;
    return have_ > 0;
}

std::size_t LiteralSource::copy(std::uint8_t* dest, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == have_ && n - done >= kBuffer) {
            // A long run goes straight to its destination.
            const std::size_t got = preadFully(fd_, dest + done, n - done, filePos_);
            filePos_ += got;
            return done + got;
        }
        if (pos_ == have_ && !refill()) {
            break;
        }
        const std::size_t take = std::min(n - done, have_ - pos_);
        std::memcpy(dest + done, buffer_.get() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

NewSink::NewSink(std::FILE* out) : out_(out), buffer_(new (std::nothrow) std::uint8_t[kBuffer]) {}

void NewSink::appendAndFlush(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min(n, kBuffer - used_);
        std::memcpy(buffer_.get() + used_, data, take);
        used_ += take;
        data += take;
        n -= take;
        if (used_ == kBuffer) {
            flush();
        }
    }
}

void NewSink::appendFromOld(OldSource& old, std::uint64_t offset, std::uint64_t length) {
    while (length > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBuffer - used_));
        const std::size_t got = old.copy(offset, buffer_.get() + used_, take);
        // Only a file that shrank under us delivers less; the CRC-32 test
        // reports the result.
        std::memset(buffer_.get() + used_ + got, 0, take - got);
        used_ += take;
        offset += take;
        length -= take;
        if (used_ == kBuffer) {
            flush();
        }
    }
}

void NewSink::appendFromLiterals(LiteralSource& literals, std::uint64_t length) {
    while (length > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBuffer - used_));
        const std::size_t got = literals.copy(buffer_.get() + used_, take);
        // As for OLD: only a file that shrank under us delivers less.
        std::memset(buffer_.get() + used_ + got, 0, take - got);
        used_ += take;
        length -= take;
        if (used_ == kBuffer) {
            flush();
        }
    }
}

void NewSink::flush() {
    if (used_ == 0) {
        return;
    }
    crc_ = kvx::crc32Block(buffer_.get(), used_, crc_);
    std::fwrite(buffer_.get(), 1, used_, out_);
    used_ = 0;
}

}  // namespace korply
