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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "large_array.h"

namespace korvex {

// OLD's offsets below the largest codable Found offset, every kOldStep-th,
// filed under their next kSeed bytes, in ascending order within a bucket.
class SeedIndex {
public:
    static constexpr std::size_t kSeed = 8;
    static constexpr std::uint64_t kOldStep = 4;

    explicit SeedIndex(std::span<const std::uint8_t> oldData);
    SeedIndex(const SeedIndex&) = delete;
    SeedIndex& operator=(const SeedIndex&) = delete;

    // Out of memory when the memory could not be had; the index is then
    // empty.
    kvx::Status status() const { return ok_ ? kvx::Status{} : kvx::kOutOfMemoryStatus; }

    // The key of the kSeed bytes at `bytes`.
    static std::uint64_t key(const std::uint8_t* bytes);

    // Hands visit(offset) the indexed offsets that may hold key (the
    // entries of its bucket that carry its tag): up to `nearest` of them
    // nearest `centre`, alternately above and below, then up to `lowest`
    // more from the bottom. Stops early when visit returns false. At most
    // kMaxScan entries are looked at.
    template <typename Visit>
    void visitNear(std::uint64_t key, std::uint64_t centre, std::size_t nearest, std::size_t lowest,
                   Visit&& visit) const {
        if (!mayHold(key)) {
            return;
        }
        const std::span<const std::uint32_t> entries = bucket(key);
        const std::uint32_t tag = tagOf(key);
        const auto near = entries.begin() + static_cast<std::ptrdiff_t>(firstAtOrAbove(entries, centre));
        auto up = near;
        auto down = near;
        std::size_t scanned = 0;
        std::size_t handed = 0;
        while (handed < nearest && scanned < kMaxScan && (up != entries.end() || down != entries.begin())) {
            const bool takeUp = up != entries.end() && (down == entries.begin() || scanned % 2 == 0);
            const std::uint32_t e = takeUp ? *up++ : *--down;
            ++scanned;
            if ((e >> kOffsetBits) == tag) {
                ++handed;
                if (!visit(static_cast<std::uint64_t>(e & kOffsetMask))) {
                    return;
                }
            }
        }
        handed = 0;
        for (auto low = entries.begin(); low < down && handed < lowest && scanned < 2 * kMaxScan; ++low) {
            ++scanned;
            if ((*low >> kOffsetBits) == tag) {
                ++handed;
                if (!visit(static_cast<std::uint64_t>(*low & kOffsetMask))) {
                    return;
                }
            }
        }
    }

    // False when no indexed offset can hold key: a bit for every bucket and
    // the first kFilterTagBits of the tag, set where an entry has them. It
    // is a few bits a bucket, so it stays in the cache where the buckets
    // don't: most bytes of NEW that OLD's first 16 MiB don't hold cost one
    // look at it.
    bool mayHold(std::uint64_t key) const {
        const std::size_t bit = filterBitOf(key);
        return entries_ != 0 && (filter_[bit / 64] >> (bit % 64) & 1) != 0;
    }

    // Starts loading where key's bucket begins, for a lookup soon after.
    void prefetch(std::uint64_t key) const {
        if (entries_ != 0 && mayHold(key)) {
            const std::size_t b = bucketOf(key);
            __builtin_prefetch(bound_.get() + (b == 0 ? 0 : b - 1));
        }
    }

private:
    static constexpr unsigned kOffsetBits = 24;
    static constexpr std::uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
    static constexpr std::size_t kMaxScan = 256;

    // Where centre would stand among the entries (ascending by offset):
    // the offsets of a large bucket spread about evenly over OLD, so a
    // guess by proportion and a gallop from it take a few reads where a
    // binary search would take a cache miss per halving.
    static std::size_t firstAtOrAbove(std::span<const std::uint32_t> entries, std::uint64_t centre);

    // The entries of key's bucket: an offset in the low 24 bits, 8 bits of
    // its key's hash above them, ascending by offset.
    std::span<const std::uint32_t> bucket(std::uint64_t key) const;
    std::size_t bucketOf(std::uint64_t key) const;
    std::uint32_t tagOf(std::uint64_t key) const;
    static constexpr unsigned kFilterTagBits = 2;
    std::size_t filterBitOf(std::uint64_t key) const {
        return static_cast<std::size_t>((key * kHashMultiplier) >> (64 - bits_ - kFilterTagBits));
    }
    static constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;

    const std::uint8_t* old_;
    std::size_t entries_ = 0;
    unsigned bits_ = 10;
    kvx::LargeArray<std::uint32_t> bound_;
    kvx::LargeArray<std::uint32_t> offsets_;
    kvx::LargeArray<std::uint64_t> filter_;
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
