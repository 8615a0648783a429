// Bit stream reader for the delta file's control stream.
//
// Same bit order as BitWriter: bit 0 of each byte first. The reader loads
// its whole buffer at construction and never touches the stream again, which
// leaves the stream's position to the literal area.
//
// A delta file is outside input: the reader never reads outside its buffer.
// Bytes the file could not supply at load time are stored as 0xFF, and every
// bit past the end of the buffer reads as 1, the same as that fill.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "status.h"

namespace kvx {

class BitReader {
public:
    // Loads `size` bytes from the stream's current position. When the buffer
    // cannot be allocated, size() is 0 and status() says so.
    BitReader(std::FILE* file, std::uint32_t size);
    // Reads from bytes already in memory (tests and in-memory decoding).
    BitReader(const std::uint8_t* data, std::size_t size);

    std::uint8_t getBit() {
        if (bitPos_ > 7) {
            nextByte();
        }
        const std::uint8_t mask = kMasks[bitPos_];
        ++bitPos_;
        return (current_ & mask) == mask ? 1 : 0;
    }
    std::uint8_t getByte();

    // The next `count` bits (at most 32), the first one read in bit 0: the
    // same bits as `count` calls of getBit, taken a byte at a time.
    std::uint32_t getBits(unsigned count) {
        if (count <= 8u - bitPos_) {  // all within the current byte
            const std::uint32_t bits =
                (static_cast<std::uint32_t>(current_) >> bitPos_) & ((1u << count) - 1u);
            bitPos_ = static_cast<std::uint8_t>(bitPos_ + count);
            return bits;
        }
        std::uint32_t value = 0;
        unsigned done = 0;
        while (done < count) {
            if (bitPos_ > 7) {
                nextByte();
            }
            const unsigned take = std::min(8u - bitPos_, count - done);
            const std::uint32_t bits = (static_cast<std::uint32_t>(current_) >> bitPos_) & ((1u << take) - 1u);
            value |= bits << done;
            done += take;
            bitPos_ = static_cast<std::uint8_t>(bitPos_ + take);
        }
        return value;
    }
    void getBytes(std::uint8_t* dest, std::size_t count);

    // The next 32 bits as getBits(32) would return them, left unread.
    std::uint32_t peekBits32() const {
        std::uint64_t value = 0;
        unsigned have = 0;
        if (bitPos_ < 8) {
            value = static_cast<std::uint64_t>(current_) >> bitPos_;
            have = 8u - bitPos_;
        }
        for (std::size_t i = index_; have < 32; ++i, have += 8) {
            value |= static_cast<std::uint64_t>(i < size_ ? buffer_[i] : 0xFF) << have;
        }
        return static_cast<std::uint32_t>(value);
    }

    Status status() const { return buffer_ != nullptr ? Status{} : kOutOfMemoryStatus; }
    std::size_t size() const { return size_; }

    // The loaded bytes and the number of bits read so far, for a reader of
    // its own that takes the stream on from there (the fast decoder); bits
    // past size() read as 1 there as here.
    const std::uint8_t* data() const { return buffer_.get(); }
    std::uint64_t bitsRead() const { return std::uint64_t{index_} * 8 + bitPos_ - 8; }

private:
    static constexpr std::array<std::uint8_t, 8> kMasks = {1, 2, 4, 8, 16, 32, 64, 128};

    void nextByte() {
        current_ = index_ < size_ ? buffer_[index_++] : 0xFF;
        bitPos_ = 0;
    }

    std::size_t index_ = 0;  // place in buffer_ of the next byte to fetch
    std::uint8_t current_ = 0;
    std::uint8_t bitPos_ = 8;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace kvx
