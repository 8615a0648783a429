// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), held in its final,
// inverted form: 0 is the CRC-32 of no bytes, and updating the CRC-32 of a
// sequence with more bytes gives the CRC-32 of the longer sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "opened_file.h"

namespace kvx {

// One byte; only the low 8 bits of `byte` count. This is the definition that
// every faster path below must agree with.
std::uint32_t crc32Update(int byte, std::uint32_t crc);

// CRC-32 of a NUL-terminated text, without its NUL.
std::uint32_t crc32String(const char* text);

// The CRC-32 of a whole file, or why it could not be taken: 0 is a CRC-32
// like any other (that of no bytes), so a failure is told apart from it.
struct FileCrc : Status {
    std::uint32_t value = 0;
};

// CRC-32 of a whole regular file; anything else is refused unread
// (openRegularFile).
FileCrc crc32File(const char* name);

// The same values as crc32Update applied to every byte in turn: folded 64
// bytes at a time with carry-less multiplication where the processor has
// it, else crc32BlockSliced.
std::uint32_t crc32Block(const void* data, std::size_t length, std::uint32_t crc);

// Eight bytes per step through eight tables (slicing-by-8).
std::uint32_t crc32BlockSliced(const void* data, std::size_t length, std::uint32_t crc);

// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and B's
// length: two parts of a block can be summed up apart (on two processors)
// and joined. Costs two 32-step products per bit of the length, not a pass
// over B.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

// Byte-at-a-time reference for a block, kept for tests and benchmarks.
std::uint32_t crc32BlockBytewise(const void* data, std::size_t length, std::uint32_t crc);

}  // namespace kvx
