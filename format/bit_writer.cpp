#include "bit_writer.h"

namespace kvx {

void BitWriter::attach(std::FILE* file) {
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

void BitWriter::putByte(std::uint8_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        putBit(static_cast<std::uint8_t>(value & kMasks[i]));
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
    if (count > 1 && file_ != nullptr) {
        std::fwrite(data, 1, count - 1, file_);
    }
    byteCount_ += count - 1;
    bitCount_ += 8 * (count - 1);
    current_ = data[count - 1];
    bitPos_ = 8;
    bitCount_ += 8;
}

void BitWriter::flushByte() {
    if (file_ != nullptr) {
        std::fputc(current_, file_);
    }
    current_ = 0;
    bitPos_ = 0;
    ++byteCount_;
}

void BitWriter::flush() {
    if (bitPos_ > 0) {
        flushByte();
    }
}

}  // namespace kvx
