// The four chunk codes of the control stream, and how they are written and
// read there.
//
// Every chunk starts with its code's two bits, the high bit first: Follow
// 00, Partial 01, Found 10, NotFound 11. BitWriter::putBits and
// BitReader::getBits take the first bit in bit 0, so the two bits of a code
// travel swapped.
#pragma once

#include <cstdint>

#include "bit_reader.h"
#include "bit_writer.h"

namespace kvx {

enum class ChunkCode : std::uint8_t { kFollow = 0, kPartial = 1, kFound = 2, kNotFound = 3 };

inline constexpr unsigned kChunkCodeBits = 2;

// The code as two stream bits, first bit in bit 0 (its own swap undoes it).
constexpr std::uint32_t chunkCodeStreamBits(ChunkCode code) {
    const auto number = static_cast<std::uint32_t>(code);
    return ((number & 1u) << 1) | (number >> 1);
}

// The code that two stream bits, first bit in bit 0, stand for.
constexpr ChunkCode chunkCodeFromStreamBits(std::uint32_t bits) {
    return static_cast<ChunkCode>(((bits & 1u) << 1) | ((bits >> 1) & 1u));
}

inline void putChunkCode(BitWriter& writer, ChunkCode code) {
    writer.putBits(chunkCodeStreamBits(code), kChunkCodeBits);
}

inline ChunkCode getChunkCode(BitReader& reader) {
    return chunkCodeFromStreamBits(reader.getBits(kChunkCodeBits));
}

}  // namespace kvx
