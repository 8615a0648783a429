/*
 * Builds the filter's table, about one 64-bit word per four chunks; each chunk's hash times kMix
 * picks a word by its high bits and sets two bits in it, which mayHold later tests.
 */
#include "new_chunk_filter.h"

#include <algorithm>
#include <bit>

namespace korvex {

bool NewChunkFilter::build(std::span<const std::uint8_t> chunks, std::size_t chunkLength,
                           std::uint64_t (*hash)(const std::uint8_t*, std::size_t)) {
    const std::size_t count = chunks.size() / chunkLength;
    // 16 to 32 bits a chunk.
    wordCount_ = std::max<std::size_t>(64, std::bit_ceil(count / 4));
    // mixed >> shift_ keeps log2(wordCount_) bits, so it is always below wordCount_; 655,360
    // chunks give 2^18 words and shift 46.
    shift_ = 64 - static_cast<unsigned>(std::bit_width(wordCount_) - 1);
    words_ = kvx::LargeArray<std::uint64_t>(wordCount_);
    if (!words_.status().ok()) {
        wordCount_ = 0;
        return false;
    }
    std::uint64_t* words = words_.get();
    const auto add = [&](const std::uint8_t* chunk) {
        const std::uint64_t mixed = hash(chunk, chunkLength) * kMix;
        words[mixed >> shift_] |= bitsOf(mixed);
    };
    // Subtracting rather than adding cannot overflow, and it leaves out a short rest.
    for (std::size_t at = 0; chunks.size() - at >= chunkLength; at += chunkLength) {
        add(chunks.data() + at);
    }
    return true;
}

}  // namespace korvex
