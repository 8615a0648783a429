// A filter over the chunks of NEW that the encoder will search for: given
// a chunk's hash, "perhaps one of them" or "certainly none".
//
// A full index behind it (OldIndex with `admitted`) files only the OLD
// offsets whose chunk the filter may hold. An offset where a chunk occurs
// has that chunk's hash, so for every chunk the filter holds, all its
// occurrences are filed and the index answers exactly as the plain scan
// does; for a chunk it does not hold the index has no answer, and the
// search is made another way. Where nearly every chunk of NEW is searched,
// those are the OLD offsets that matter: most of OLD's offsets are hashed
// once, looked up here and dropped, instead of being filed.
//
// Each chunk sets two bits of one 64-bit word, in a table of 16 to 32 bits
// a chunk: the filter of a 10 MB NEW (655,360 chunks of 16 bytes) is
// 2 MiB, and lets through about one in a hundred hashes of chunks it does
// not hold. A test is a multiplication, a few shifts and one word read:
// the index tests every offset of OLD with it.
#pragma once

#include <cstdint>
#include <span>

#include "large_array.h"

namespace korvex {

class NewChunkFilter {
public:
    // Holds the whole chunks of `chunks` (chunkLength bytes each, one after
    // another; a short rest is left out), hashed by `hash`. False when the
    // memory cannot be had.
    bool build(std::span<const std::uint8_t> chunks, std::size_t chunkLength,
               std::uint64_t (*hash)(const std::uint8_t*, std::size_t));

    bool mayHold(std::uint64_t hash) const {
        const std::uint64_t mixed = hash * kMix;
        const std::uint64_t bits = bitsOf(mixed);
        return (words_[mixed >> shift_] & bits) == bits;
    }

    void prefetch(std::uint64_t hash) const { __builtin_prefetch(words_.get() + ((hash * kMix) >> shift_)); }

    std::size_t memoryBytes() const { return wordCount_ * sizeof(std::uint64_t); }

private:
    // The word from the high bits of hash * kMix (the index's groups take
    // theirs from another product), two bits in it from lower ones.
    static constexpr std::uint64_t kMix = 0xD6E8FEB86659FD93ull;
    static std::uint64_t bitsOf(std::uint64_t mixed) {
        return std::uint64_t{1} << ((mixed >> 20) & 63) | std::uint64_t{1} << ((mixed >> 26) & 63);
    }

    kvx::LargeArray<std::uint64_t> words_;
    std::size_t wordCount_ = 0;
    unsigned shift_ = 63;
};

}  // namespace korvex
