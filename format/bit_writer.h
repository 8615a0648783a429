// Bit stream writer for the delta file's control stream and the literal spill.
//
// Bit order: bits fill each byte from bit 0 (value 1) to bit 7 (value 128);
// the first bit put is bit 0 of the first byte. A byte put from a byte
// boundary therefore reaches the stream unchanged. The last partly filled
// byte is padded with zero bits by flush().
//
// A full byte stays pending in `current` until the next bit arrives or
// flush() is called, so byteCount() never includes the pending byte. Bytes
// written out are collected in a block and handed to the stream when it
// fills and at every flush(), so the stream holds all bytes counted once
// flush() returns. The writer does not detect output errors: its owner
// checks the stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace kvx {

class BitWriter {
public:
    BitWriter();
    explicit BitWriter(std::FILE* file);
    ~BitWriter() { flush(); }

    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // Binds the writer to an open stream and resets every count.
    void attach(std::FILE* file);

    void putBit(std::uint8_t bit);
    void putByte(std::uint8_t value);
    // The low `count` bits of value (at most 32), bit 0 first: the same as
    // `count` putBit calls.
    void putBits(std::uint32_t value, unsigned count);
    void putBytes(const std::uint8_t* data, std::size_t count);
    void flushByte();
    void flush();

    std::uint64_t byteCount() const { return byteCount_; }
    std::uint64_t bitCount() const { return bitCount_; }

private:
    static constexpr std::array<std::uint8_t, 8> kMasks = {1, 2, 4, 8, 16, 32, 64, 128};

    std::uint64_t byteCount_ = 0;
    std::uint64_t bitCount_ = 0;
    std::uint8_t current_ = 0;
    std::uint8_t bitPos_ = 0;
    std::FILE* file_ = nullptr;  // not owned

    void drain();
    static constexpr std::size_t kBlock = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t blockUsed_ = 0;
};

}  // namespace kvx
