#include "block_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "crc32.h"
#include "file_handle.h"
#include "opened_file.h"
#include "mapped_file.h"
#include "processors.h"
#include "side_task.h"

namespace korply {

OldSource::OldSource(int fd, std::uint64_t size) : fd_(fd), size_(size), map_(fd, size), data_(map_.data()) {}

OldSource::OldSource(std::span<const std::uint8_t> bytes)
    : fd_(-1), size_(bytes.size()), map_(-1, 0), data_(bytes.data()), inMemory_(true) {}

std::size_t OldSource::copyMapped(std::uint64_t offset, std::uint8_t* dest, std::size_t n) {
    struct Copy {
        std::uint8_t* dest;
        const std::uint8_t* from;
        std::size_t n;
    } copy{dest, data_ + offset, n};
    const bool whole = kvx::runGuarded(
        [](void* c) {
            const auto* job = static_cast<Copy*>(c);
            std::memcpy(job->dest, job->from, job->n);
        },
        &copy);
    if (!whole) {
        cutShort_ = true;
        return 0;
    }
    return n;
}

void OldSource::countMapped(std::size_t n) {
    copiedSinceRelease_ += n;
    if (copiedSinceRelease_ >= kReleaseEvery) {
        map_.dropPages(0, size_);
        copiedSinceRelease_ = 0;
    }
}

std::size_t OldSource::copy(std::uint64_t offset, std::uint8_t* dest, std::size_t n) {
    if (offset >= size_ || cutShort_) {
        return 0;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (data_ == nullptr) {
        return kvx::readAt(fd_, dest, n, offset);
    }
    if (inMemory_) {
        std::memcpy(dest, data_ + offset, n);
        return n;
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

// The CRC-32 of n mapped bytes on top of crc; false where a read faulted.
bool crcMappedStep(const std::uint8_t* data, std::size_t n, std::uint32_t& crc) {
    struct Step {
        const std::uint8_t* data;
        std::size_t n;
        std::uint32_t crc;
    } step{data, n, crc};
    const bool whole = kvx::runGuarded(
        [](void* c) {
            auto* job = static_cast<Step*>(c);
            job->crc = kvx::crc32Block(job->data, job->n, job->crc);
        },
        &step);
    crc = step.crc;
    return whole;
}

// One pass over [from, to) of a mapping, continuing `crc`. False where a read
// faulted (the file was cut short under us): `reached` is where the step
// that faulted began, and `crc` covers the bytes before it.
struct CrcPass {
    const kvx::MappedFile& map;
    std::uint64_t from;
    std::uint64_t to;
    std::uint32_t crc = 0;
    std::uint64_t reached = 0;
    bool ok = false;

    void run() {
        std::uint64_t released = from;
        for (reached = from; reached < to; reached += kCrcStep) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcStep, to - reached));
            if (!crcMappedStep(map.data() + reached, n, crc)) {
                return;
            }
            if (reached + n - released >= kCrcReleaseEvery) {
                map.dropPages(released, reached + n - released);
                released = reached + n;
            }
        }
        reached = to;
        ok = true;
    }
};

}  // namespace

kvx::FileCrc OldSource::crc() {
    if (inMemory_) {
        return {{}, kvx::crc32Block(data_, size_, 0)};
    }
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    if (data_ != nullptr && !cutShort_) {
        // The second half on a thread of its own where there is a second
        // processor; halves start on a step's boundary.
        const std::uint64_t half =
            size_ >= kTwoPassCrcFrom && kvx::processorsAllowed() >= 2 ? size_ / 2 / kCrcStep * kCrcStep : size_;
        const bool threaded = half < size_;
        CrcPass second{map_, half, size_};
        CrcPass first{map_, 0, half};
        {
            std::optional<kvx::SideTask> side;
            if (threaded) {
                side.emplace([&second] { second.run(); });
            }
            first.run();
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
            return {{}, crc};
        }
        cutShort_ = true;
    }
    // Unmapped, or cut short under us: read on to wherever the file ends
    // now.
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCrcStep]);
    if (!block) {
        return {kvx::kOutOfMemoryStatus, 0};
    }
    for (;;) {
        int error = 0;
        const std::size_t got = kvx::readAt(fd_, block.get(), kCrcStep, offset, &error);
        if (error != 0) {
            return {{kvx::FileProblem::kReadError, error}, 0};
        }
        crc = kvx::crc32Block(block.get(), got, crc);
        offset += got;
        if (got < kCrcStep) {
            return {{}, crc};
        }
    }
}

kvx::FileCrc oldFileCrc(const char* name) {
    const kvx::OpenedFile old = kvx::openRegularFile(name);
    if (!old.file) {
        return {old, 0};
    }
    return OldSource(::fileno(old.file.get()), old.size).crc();
}

LiteralSource::LiteralSource(int fd, std::uint64_t start, std::uint64_t fileSize)
    : fd_(fd),
      filePos_(start),
      fileSize_(fileSize),
      buffer_(new (std::nothrow) std::uint8_t[kBuffer]),
      view_(buffer_.get()) {}

LiteralSource::LiteralSource(std::span<const std::uint8_t> bytes)
    : fd_(-1), filePos_(bytes.size()), fileSize_(bytes.size()), view_(bytes.data()), have_(bytes.size()) {}

bool LiteralSource::refill() {
    if (fd_ < 0) {
        return false;  // the whole area is in view
    }
    have_ = kvx::readAt(fd_, buffer_.get(), kBuffer, filePos_);
    filePos_ += have_;
    pos_ = 0;
    return have_ > 0;
}

std::size_t LiteralSource::copy(std::uint8_t* dest, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == have_ && n - done >= kBuffer && fd_ >= 0) {
            // A long run goes straight to its destination.
            const std::size_t got = kvx::readAt(fd_, dest + done, n - done, filePos_);
            filePos_ += got;
            return done + got;
        }
        if (pos_ == have_ && !refill()) {
            break;
        }
        const std::size_t take = std::min(n - done, have_ - pos_);
        std::memcpy(dest + done, view_ + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

NewSink::NewSink(ByteSink& out) : out_(out), buffer_(new (std::nothrow) std::uint8_t[kBuffer]) {}

NewSink::~NewSink() { stopWriter(); }

// The writer on a second processor with a second buffer; false where there
// is none, or no memory or thread for it: then the buffers are written here.
bool NewSink::startWriter() {
    writerTried_ = true;
    if (kvx::processorsAllowed() < 2) {
        return false;
    }
    spare_.reset(new (std::nothrow) std::uint8_t[kBuffer]);
    return spare_ != nullptr && writer_.start(writeLoop, this);
}

void NewSink::writeLoop(void* self) {
    auto* sink = static_cast<NewSink*>(self);
    for (;;) {
        sink->signal_.waitWhile(sink->state_, kIdle);
        if (sink->state_.load(std::memory_order_acquire) == kStop) {
            return;
        }
        if (!sink->spareCrcTaken_) {
            sink->spareCrc_ = kvx::crc32Block(sink->spare_.get(), sink->spareUsed_, 0);
        }
        sink->crc_ = kvx::crc32Combine(sink->crc_, sink->spareCrc_, sink->spareUsed_);
        // A failed write stays with the sink (a stream's error flag), for
        // the caller to find once decoding is done.
        if (!sink->out_.write(sink->spare_.get(), sink->spareUsed_)) {
            sink->writeError_ = errno;
        }
        sink->state_.store(kIdle, std::memory_order_release);
        sink->signal_.published();
    }
}

void NewSink::stopWriter() {
    if (writer_.running()) {
        signal_.waitWhile(state_, kBusy);
        state_.store(kStop, std::memory_order_release);
        signal_.published();
        writer_.join();
    }
}

void NewSink::flush() {
    if (used_ == 0) {
        return;
    }
    if (writer_.running() || (!writerTried_ && startWriter())) {
        // The buffer's own CRC-32 goes with it, for the writer to join to
        // the rest. Taken here while the writer is still busy, instead of
        // waiting; else by the writer, which has less to do as a rule.
        const bool writerBusy = state_.load(std::memory_order_acquire) == kBusy;
        const std::uint32_t crc = writerBusy ? kvx::crc32Block(buffer_.get(), used_, 0) : 0;
        signal_.waitWhile(state_, kBusy);  // the spare buffer is free again
        std::swap(buffer_, spare_);
        spareUsed_ = used_;
        spareCrc_ = crc;
        spareCrcTaken_ = writerBusy;
        state_.store(kBusy, std::memory_order_release);
        signal_.published();
    } else {
        crc_ = kvx::crc32Block(buffer_.get(), used_, crc_);
        (void)out_.write(buffer_.get(), used_);
    }
    used_ = 0;
}

void NewSink::finish() {
    stopWriter();
    if (writeError_ != 0) {
        errno = writeError_;
    }
    if (used_ > 0) {
        crc_ = kvx::crc32Block(buffer_.get(), used_, crc_);
        (void)out_.write(buffer_.get(), used_);
        used_ = 0;
    }
}

}  // namespace korply
