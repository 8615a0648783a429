/*
 * Fills the reader's buffer from a stream or from memory, and reads bytes as eight single bits,
 * the first bit read becoming bit 0.
 */
#include "bit_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvx {

BitReader::BitReader(std::FILE* file, std::uint32_t size) {
    // Allocating at least one byte keeps a zero size apart from a failed allocation, which
    // status() reports.
    buffer_.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!buffer_) {
        return;
    }
    size_ = size;
    const std::size_t got = size == 0 ? 0 : std::fread(buffer_.get(), 1, size, file);
    // A short read leaves the tail filled with 0xFF, matching the bits read past the buffer.
    std::memset(buffer_.get() + got, 0xFF, size_ - got);
}

BitReader::BitReader(const std::uint8_t* data, std::size_t size)
    : size_(size), buffer_(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]) {
    if (!buffer_) {
        size_ = 0;
        return;
    }
    if (size != 0) {
        std::memcpy(buffer_.get(), data, size);
    }
}

std::uint8_t BitReader::getByte() {
    std::uint8_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (getBit() != 0) {
            value = static_cast<std::uint8_t>(value | kMasks[i]);
        }
    }
    return value;
}

void BitReader::getBytes(std::uint8_t* dest, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        dest[i] = getByte();
    }
}

}  // namespace kvx
