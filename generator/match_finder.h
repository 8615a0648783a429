// Finds the stretches of NEW that OLD holds byte for byte, for the
// smallest-delta planner: where a chunk of NEW lies inside such a stretch,
// a Found chunk can point at its copy in OLD, and the chunks after it can
// follow that copy for as long as the stretch runs.
//
// OLD is indexed at every 4th offset below the largest codable Found
// offset, under its next 8 bytes; NEW is looked up at every byte where no
// stretch covers it yet, and every candidate is extended both ways. So a
// common stretch of 11 bytes or more that starts below that offset is
// always seen (it holds an indexed offset with 8 bytes after it). Among
// the copies, the one that agrees longest wins: a copy at the place the
// previous stretch pointed to is tried first, since edited files keep
// their order, then the others in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "large_array.h"

namespace korvex {

// OLD's offsets below the largest codable Found offset, every step-th,
// filed under their next keyBytes bytes, in ascending order within a
// bucket. The match finder's index takes every kOldStep-th offset under
// kSeed bytes; short chunks need every offset under as few bytes as they
// have (kShortKey).
class SeedIndex {
public:
    static constexpr std::size_t kSeed = 8;
    static constexpr std::uint64_t kOldStep = 4;
    static constexpr std::size_t kShortKey = 4;

    explicit SeedIndex(std::span<const std::uint8_t> oldData, std::uint64_t step = kOldStep,
                       std::size_t keyBytes = kSeed);
    SeedIndex(const SeedIndex&) = delete;
    SeedIndex& operator=(const SeedIndex&) = delete;

    // False when the memory could not be had; the index is then empty.
    bool ok() const { return ok_; }

    // The key of the keyBytes bytes at `bytes`.
    std::uint64_t key(const std::uint8_t* bytes) const;
    std::uint64_t step() const { return step_; }
    std::size_t keyBytes() const { return keyBytes_; }

    // The indexed offsets whose key hashes as this one's (a superset of
    // those holding it), ascending.
    std::span<const std::uint32_t> bucket(std::uint64_t key) const;

private:
    std::size_t bucketOf(std::uint64_t key) const;

    const std::uint8_t* old_;
    std::uint64_t step_;
    std::size_t keyBytes_;
    std::size_t entries_ = 0;
    unsigned bits_ = 10;
    LargeArray<std::uint32_t> bound_;
    LargeArray<std::uint32_t> offsets_;
    bool ok_ = true;
};

// NEW[newStart, newEnd) equals OLD[oldStart, oldStart + newEnd - newStart).
struct MatchSegment {
    std::uint64_t newStart = 0;
    std::uint64_t newEnd = 0;
    std::uint64_t oldStart = 0;
};

// The stretches in ascending order of newStart. Consecutive ones may
// overlap by a little (each is extended backwards across the end of the one
// before it by up to kMaxOverlap bytes), so that a chunk across the seam
// of two edits can still be found whole. Empty when memory is short.
std::vector<MatchSegment> findMatches(std::span<const std::uint8_t> oldData,
                                      std::span<const std::uint8_t> newData, const SeedIndex& index);

inline constexpr std::size_t kMaxOverlap = 256;

// How many bytes from the start of a and b are equal, up to limit.
std::size_t commonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit);

// How many of the n bytes of a and b are equal.
std::size_t equalBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace korvex
