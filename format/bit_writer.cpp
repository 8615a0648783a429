#include "bit_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvx {

// Without its block the writer hands every byte to the stream at once.
BitWriter::BitWriter() : block_(new (std::nothrow) std::uint8_t[kBlock]) {}

BitWriter::BitWriter(std::FILE* file) : BitWriter() { attach(file); }

void BitWriter::drain() {
    if (blockUsed_ > 0 && file_ != nullptr) {
        std::fwrite(block_.get(), 1, blockUsed_, file_);
    }
    blockUsed_ = 0;
}

void BitWriter::attach(std::FILE* file) {
    blockUsed_ = 0;
    file_ = file;
    byteCount_ = 0;
    bitCount_ = 0;
    current_ = 0;
    bitPos_ = 0;
}

void BitWriter::putBit(std::uint8_t bit) {
    if (bitPos_ > 7) {
        flushByte();
    }
    if (bit != 0) {
        current_ = static_cast<std::uint8_t>(current_ | kMasks[bitPos_]);
    }
    ++bitPos_;
    ++bitCount_;
}

// Eight putBit calls in two steps: the low bits finish the pending byte,
// the high bits start the next one.
void BitWriter::putByte(std::uint8_t value) {
    if (bitPos_ > 7) {
        flushByte();
    }
    const unsigned used = bitPos_;
    if (used == 0) {
        current_ = value;
    } else {
        current_ = static_cast<std::uint8_t>(current_ | (value << used));
        flushByte();
        current_ = static_cast<std::uint8_t>(value >> (8 - used));
    }
    bitPos_ = static_cast<std::uint8_t>(used == 0 ? 8 : used);
    bitCount_ += 8;
}

void BitWriter::putBits(std::uint32_t value, unsigned count) {
    while (count > 0) {
        if (bitPos_ > 7) {
            flushByte();
        }
        const unsigned take = std::min(count, 8u - bitPos_);
        const auto bits = static_cast<std::uint8_t>(value & ((1u << take) - 1u));
        current_ = static_cast<std::uint8_t>(current_ | (bits << bitPos_));
        bitPos_ = static_cast<std::uint8_t>(bitPos_ + take);
        bitCount_ += take;
        value >>= take;
        count -= take;
    }
}

void BitWriter::putBytes(const std::uint8_t* data, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (bitPos_ == 8) {
        flushByte();
    }
    if (bitPos_ != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            putByte(data[i]);
        }
        return;
    }
    // From a byte boundary the bytes pass unchanged: write all but the last
    // in one block and keep the last pending, exactly as putByte would.
    const std::size_t whole = count - 1;
    if (block_ && whole <= kBlock - blockUsed_) {
        std::memcpy(block_.get() + blockUsed_, data, whole);
        blockUsed_ += whole;
    } else if (whole > 0) {
        drain();
        if (file_ != nullptr) {
            std::fwrite(data, 1, whole, file_);
        }
    }
    byteCount_ += count - 1;
    bitCount_ += 8 * (count - 1);
    current_ = data[count - 1];
    bitPos_ = 8;
    bitCount_ += 8;
}

void BitWriter::flushByte() {
    if (!block_) {
        if (file_ != nullptr) {
            std::fputc(current_, file_);
        }
    } else {
        if (blockUsed_ == kBlock) {
            drain();
        }
        block_[blockUsed_++] = current_;
    }
    current_ = 0;
    bitPos_ = 0;
    ++byteCount_;
}

void BitWriter::flush() {
    if (bitPos_ > 0) {
        flushByte();
    }
    drain();
}

}  // namespace kvx
