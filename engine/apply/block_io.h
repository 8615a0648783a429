// Block reads and writes for the fast decoder: OLD is mapped, the literal
// area read with pread through a buffer, NEW written in large blocks with its CRC-32 computed on the
// way; or OLD and the literal area are bytes in memory, read as they are.
// Reads report how many bytes they delivered, so that the decoder can keep
// the stream semantics of a short read exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "byte_sink.h"
#include "crc32.h"
#include "mapped_file.h"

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

class NewSink {
public:
    explicit NewSink(ByteSink& out);
    kvx::Status status() const { return buffer_ != nullptr ? kvx::Status{} : kvx::kOutOfMemoryStatus; }

    void append(const std::uint8_t* data, std::size_t n) {
        if (n < kBuffer - used_) {
            std::memcpy(buffer_.get() + used_, data, n);
            used_ += n;
            return;
        }
        appendAndFlush(data, n);
    }
    // Appends `length` bytes of OLD from offset, which the caller has checked
    // lie within OLD.
    void appendFromOld(OldSource& old, std::uint64_t offset, std::uint64_t length);
    // Appends the next `length` literal bytes, which the caller has checked
    // are there.
    void appendFromLiterals(LiteralSource& literals, std::uint64_t length);
    void flush();

    std::uint32_t crc() const { return crc_; }

private:
    void appendAndFlush(const std::uint8_t* data, std::size_t n);

    static constexpr std::size_t kBuffer = 1 << 20;
    ByteSink& out_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::uint32_t crc_ = 0;
};

}  // namespace korply
