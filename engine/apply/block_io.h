// Block reads and writes for the fast decoder: OLD is mapped, the literal
// area read with pread through a buffer, NEW written in large blocks with its CRC-32 computed on the
// way; or OLD and the literal area are bytes in memory, read as they are.
// Reads report how many bytes they delivered, so that the decoder can keep
// the stream semantics of a short read exactly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "byte_sink.h"
#include "crc32.h"
#include "mapped_file.h"
#include "side_task.h"

namespace korply {

// OLD, mapped: Found chunks jump about it, and a copy out of the page cache
// costs no call. Mapped pages count as the process's memory, so the mapping's
// pages are dropped again (the page cache keeps them) every few dozen
// megabytes copied, which bounds what a run holds.
//
// A file that another process cuts short while it is mapped makes the next
// copy fault (SIGBUS); the copy catches that and reports a short read, as a
// read(2) of the shorter file would, and reads nothing more. Where OLD
// cannot be mapped it is read with pread.
class OldSource {
public:
    OldSource(int fd, std::uint64_t size);
    // OLD in memory, which must outlive the source.
    explicit OldSource(std::span<const std::uint8_t> bytes);
    OldSource(const OldSource&) = delete;
    OldSource& operator=(const OldSource&) = delete;

    std::uint64_t size() const { return size_; }

    // Copies up to n bytes from offset; fewer at the end of OLD, none
    // beyond it.
    std::size_t copy(std::uint64_t offset, std::uint8_t* dest, std::size_t n);

    // The CRC-32 of all of OLD, read from the mapping where there is one
    // (a large OLD in two halves at once where there are two processors);
    // from where a mapped read fails on, of what pread still delivers. A
    // read error or a read buffer that cannot be had is reported as such.
    kvx::FileCrc crc();

    // For a decoder that copies out of OLD itself: all of OLD's bytes where
    // they can be read directly (mapped or in memory), null where they
    // cannot (unmapped, or cut short under us). Reads of a mapping must run
    // under kvx::runGuarded; one that faulted is reported by cutShort(), and
    // from then on OLD reads as copy() reads it then: nothing more.
    const std::uint8_t* bytes() const { return cutShort_ ? nullptr : data_; }
    bool needsGuard() const { return !inMemory_; }
    void cutShort() { cutShort_ = true; }
    bool isCutShort() const { return cutShort_; }
    // Bytes such a decoder copied out of a mapping, for dropping its pages
    // now and then as copy() does.
    void countCopied(std::size_t n) {
        if (!inMemory_) {
            countMapped(n);
        }
    }

private:
    std::size_t copyMapped(std::uint64_t offset, std::uint8_t* dest, std::size_t n);
    void countMapped(std::size_t n);

    static constexpr std::uint64_t kReleaseEvery = 32u << 20;
    int fd_;
    std::uint64_t size_;
    kvx::MappedFile map_;
    const std::uint8_t* data_;  // null when unmapped
    bool inMemory_ = false;     // data_ is no mapping: nothing to guard or drop
    std::uint64_t copiedSinceRelease_ = 0;
    bool cutShort_ = false;
};

// The CRC-32 of the file of that name, as kvx::crc32File gives it (a file
// that is not a regular one refused unread), without copying it out of the
// page cache.
kvx::FileCrc oldFileCrc(const char* name);

class LiteralSource {
public:
    // The literal area from `start` to the end of a file of fileSize bytes.
    LiteralSource(int fd, std::uint64_t start, std::uint64_t fileSize);
    // The literal area in memory, to the end of the delta file; the bytes
    // must outlive the source.
    explicit LiteralSource(std::span<const std::uint8_t> bytes);
    kvx::Status status() const {
        return fd_ < 0 || buffer_ != nullptr ? kvx::Status{} : kvx::kOutOfMemoryStatus;
    }

    // Literal bytes not yet read.
    std::uint64_t remaining() const {
        const std::uint64_t pos = filePos_ - (have_ - pos_);
        return fileSize_ > pos ? fileSize_ - pos : 0;
    }

    // The next n literal bytes, fewer at the end of the area.
    std::size_t copy(std::uint8_t* dest, std::size_t n);
    // The literal bytes read ahead and not yet taken (all that are left, in
    // memory): readyCount() of them from ready() on; take(n) takes n of
    // them as copy(n) would.
    const std::uint8_t* ready() const { return view_ + pos_; }
    std::size_t readyCount() const { return have_ - pos_; }
    void take(std::size_t n) { pos_ += n; }
    // The next literal byte, or -1 at the end of the area.
    int getByte() {
        if (pos_ == have_ && !refill()) {
            return -1;
        }
        return view_[pos_++];
    }

private:
    bool refill();

    static constexpr std::size_t kBuffer = 64 * 1024;
    int fd_;                 // -1 in memory, where view_ holds the whole area
    std::uint64_t filePos_;  // file offset of the byte behind the buffer
    std::uint64_t fileSize_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    const std::uint8_t* view_;  // the buffer, or the bytes in memory
    std::size_t have_ = 0;
    std::size_t pos_ = 0;
};

// NEW's bytes on their way to a ByteSink, through a buffer of 1 MiB, with
// their CRC-32 taken as each buffer is handed on. From the second buffer on
// (a NEW over 1 MiB), where there is a second processor, the writes run on
// a thread of their own while the next buffer fills: writing is about as
// much work as decoding. Whichever thread would otherwise wait takes the
// buffer's CRC-32.
class NewSink {
public:
    explicit NewSink(ByteSink& out);
    ~NewSink();
    NewSink(const NewSink&) = delete;
    NewSink& operator=(const NewSink&) = delete;

    kvx::Status status() const { return buffer_ != nullptr ? kvx::Status{} : kvx::kOutOfMemoryStatus; }

    // Hands the buffer on, more bytes to follow.
    void flush();
    // Hands the rest on and returns once the sink has taken every byte. A
    // write that failed on the writing thread leaves its errno in this one,
    // as a write here would.
    void finish();

    // For a decoder that writes into the buffer itself: room() bytes are
    // free from tail() on; grow(n) adds n of them written there.
    std::uint8_t* tail() { return buffer_.get() + used_; }
    std::size_t room() const { return kBuffer - used_; }
    void grow(std::size_t n) { used_ += n; }
    // The buffer's start and how many bytes it holds, not yet handed on.
    const std::uint8_t* buffered() const { return buffer_.get(); }
    std::size_t used() const { return used_; }

    // Of all bytes handed on, once finished.
    std::uint32_t crc() const { return crc_; }

private:
    enum WriterState : int { kIdle, kBusy, kStop };

    bool startWriter();
    void stopWriter();
    static void writeLoop(void* self);

    static constexpr std::size_t kBuffer = 1 << 20;
    ByteSink& out_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::uint32_t crc_ = 0;

    // The writing thread and the buffer it writes (spare_ while it is idle).
    bool writerTried_ = false;
    std::unique_ptr<std::uint8_t[]> spare_;
    std::size_t spareUsed_ = 0;
    std::uint32_t spareCrc_ = 0;  // its own CRC-32, where spareCrcTaken_
    bool spareCrcTaken_ = false;
    std::atomic<int> state_{kIdle};
    int writeError_ = 0;  // errno of the last write that failed there
    kvx::StateSignal signal_;
    kvx::Thread writer_;  // last: joined before the rest goes
};

}  // namespace korply
