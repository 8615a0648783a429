#include "old_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvx_header.h"

namespace korvex {
namespace {

// Polynomial hash over the chunk, rolled one byte at a time while building.
constexpr std::uint64_t kBase = 0x100000001B3ull;

std::uint64_t power(std::uint64_t base, std::size_t exponent) {
    std::uint64_t result = 1;
    for (std::size_t i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

// Calls ahead(group) for every offset below count in ascending order, and
// visit(offset, group) for the same offset a few offsets later, so that the
// caller can prefetch what visit will touch: the group table is far larger
// than the caches, and overlapping its misses is most of the build's speed.
template <typename Group, typename Ahead, typename Visit>
void rollGroups(const std::uint8_t* old, std::size_t length, std::uint64_t count, Group groupOf,
                Ahead ahead, Visit visit) {
    constexpr std::uint64_t kLag = 16;
    std::size_t ring[kLag] = {};
    const std::uint64_t top = power(kBase, length - 1);
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < length; ++i) {
        hash = hash * kBase + old[i];
    }
    for (std::uint64_t p = 0; p < count + kLag; ++p) {
        if (p >= kLag) {
            visit(p - kLag, ring[(p - kLag) % kLag]);
        }
        if (p < count) {
            const std::size_t group = groupOf(hash);
            ahead(group);
            ring[p % kLag] = group;
            if (p + 1 < count) {
                hash = (hash - old[p] * top) * kBase + old[p + length];
            }
        }
    }
}

}  // namespace

std::unique_ptr<OldIndex> OldIndex::build(const std::uint8_t* old, std::uint64_t oldSize,
                                          std::size_t chunkLength) {
    std::unique_ptr<OldIndex> index(new (std::nothrow) OldIndex());
    if (!index || chunkLength == 0) {
        return nullptr;
    }
    index->old_ = old;
    index->chunkLength_ = chunkLength;
    if (oldSize >= chunkLength) {
        index->positions_ =
            std::min<std::uint64_t>(oldSize - chunkLength, kvx::kMaxFoundOffset) + 1;
    }
    // About two offsets per group.
    unsigned bits = 10;
    while (bits < 23 && (std::uint64_t{1} << bits) * 2 < index->positions_) {
        ++bits;
    }
    index->groups_ = std::size_t{1} << bits;
    index->shift_ = 64 - bits;
    index->groupEnd_.reset(new (std::nothrow) std::uint32_t[index->groups_]());
    index->offsets_.reset(new (std::nothrow) std::uint32_t[index->positions_ + 1]);
    if (!index->groupEnd_ || !index->offsets_) {
        return nullptr;
    }

    // Counting sort by group: count, turn the counts into each group's first
    // slot, then fill in ascending offset order, which keeps every group
    // sorted and leaves each entry at its group's end.
    std::uint32_t* groupEnd = index->groupEnd_.get();
    const OldIndex& self = *index;
    auto groupOf = [&self](std::uint64_t hash) { return self.groupOf(hash); };
    auto prefetch = [groupEnd](std::size_t group) { __builtin_prefetch(groupEnd + group, 1); };
    rollGroups(old, chunkLength, index->positions_, groupOf, prefetch,
               [groupEnd](std::uint64_t, std::size_t group) { ++groupEnd[group]; });
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < index->groups_; ++g) {
        const std::uint32_t count = groupEnd[g];
        groupEnd[g] = sum;
        sum += count;
    }
    std::uint32_t* offsets = index->offsets_.get();
    rollGroups(old, chunkLength, index->positions_, groupOf, prefetch,
               [groupEnd, offsets](std::uint64_t p, std::size_t group) {
                   offsets[groupEnd[group]++] = static_cast<std::uint32_t>(p);
               });
    return index;
}

std::uint64_t OldIndex::hashOf(const std::uint8_t* bytes) const {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < chunkLength_; ++i) {
        hash = hash * kBase + bytes[i];
    }
    return hash;
}

std::optional<std::uint64_t> OldIndex::find(const std::uint8_t* chunk, std::uint64_t first,
                                            std::uint64_t last) const {
    if (first >= positions_ || first > last) {
        return std::nullopt;
    }
    const std::size_t group = groupOf(hashOf(chunk));
    const std::uint32_t* begin = offsets_.get() + (group == 0 ? 0 : groupEnd_[group - 1]);
    const std::uint32_t* end = offsets_.get() + groupEnd_[group];
    for (const std::uint32_t* it = std::lower_bound(begin, end, first); it != end && *it <= last; ++it) {
        if (std::memcmp(old_ + *it, chunk, chunkLength_) == 0) {
            return *it;
        }
    }
    return std::nullopt;
}

std::size_t OldIndex::memoryBytes() const {
    return (groups_ + positions_ + 1) * sizeof(std::uint32_t);
}

}  // namespace korvex
