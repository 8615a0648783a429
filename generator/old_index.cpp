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

// Calls visit(offset, hash) for every offset in [from, to), ascending.
template <typename Visit>
void rollHashes(const std::uint8_t* old, std::size_t length, std::uint64_t from, std::uint64_t to,
                Visit visit) {
    const std::uint64_t top = power(kBase, length - 1);
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < length; ++i) {
        hash = hash * kBase + old[from + i];
    }
    for (std::uint64_t p = from; p < to; ++p) {
        visit(p, hash);
        if (p + 1 < to) {
            hash = (hash - old[p] * top) * kBase + old[p + length];
        }
    }
}

}  // namespace

OldIndex::OldIndex(const std::uint8_t* old, std::uint64_t oldSize, std::size_t chunkLength)
    : old_(old), chunkLength_(chunkLength) {
    if (chunkLength > 0 && oldSize >= chunkLength) {
        positions_ = std::min<std::uint64_t>(oldSize - chunkLength, kvx::kMaxFoundOffset) + 1;
    }
    segments_.resize(static_cast<std::size_t>((positions_ + (1u << kSegmentBits) - 1) >> kSegmentBits));
}

bool OldIndex::build(std::size_t index) {
    Segment& seg = segments_[index];
    const std::uint64_t from = std::uint64_t{index} << kSegmentBits;
    const std::uint64_t to = std::min(positions_, from + (std::uint64_t{1} << kSegmentBits));
    const std::uint64_t count = to - from;
    // About two offsets per group.
    unsigned bits = 4;
    while (bits < kSegmentBits - 1 && (std::uint64_t{1} << bits) * 2 < count) {
        ++bits;
    }
    seg.groups = std::size_t{1} << bits;
    seg.shift = 64 - bits;
    seg.groupEnd.reset(new (std::nothrow) std::uint32_t[seg.groups]());
    seg.offsets.reset(new (std::nothrow) std::uint32_t[count]);
    if (!seg.groupEnd || !seg.offsets) {
        seg.groupEnd.reset();
        seg.offsets.reset();
        return false;
    }
    // Counting sort by group: count, turn the counts into each group's first
    // slot, then fill in ascending offset order, which keeps every group
    // sorted and leaves each entry at its group's end.
    std::uint32_t* groupEnd = seg.groupEnd.get();
    rollHashes(old_, chunkLength_, from, to,
               [&](std::uint64_t, std::uint64_t hash) { ++groupEnd[seg.groupOf(hash)]; });
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < seg.groups; ++g) {
        const std::uint32_t n = groupEnd[g];
        groupEnd[g] = sum;
        sum += n;
    }
    std::uint32_t* offsets = seg.offsets.get();
    rollHashes(old_, chunkLength_, from, to, [&](std::uint64_t p, std::uint64_t hash) {
        offsets[groupEnd[seg.groupOf(hash)]++] = static_cast<std::uint32_t>(p);
    });
    return true;
}

std::uint64_t OldIndex::hashOf(const std::uint8_t* bytes) const {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < chunkLength_; ++i) {
        hash = hash * kBase + bytes[i];
    }
    return hash;
}

OldIndex::Result OldIndex::find(const std::uint8_t* chunk, std::uint64_t first,
                                std::uint64_t last, std::uint64_t& match) {
    if (first >= positions_ || first > last) {
        return Result::kNone;
    }
    last = std::min(last, positions_ - 1);
    const std::uint64_t hash = hashOf(chunk);
    // Chunks are at least 4 bytes long: compare those first, without a call.
    std::uint32_t head = 0;
    std::memcpy(&head, chunk, sizeof head);
    for (std::size_t s = static_cast<std::size_t>(first >> kSegmentBits);
         s <= static_cast<std::size_t>(last >> kSegmentBits); ++s) {
        Segment& seg = segments_[s];
        if (!seg.offsets && !build(s)) {
            return Result::kNoMemory;
        }
        const std::size_t group = seg.groupOf(hash);
        const std::uint32_t* begin = seg.offsets.get() + (group == 0 ? 0 : seg.groupEnd[group - 1]);
        const std::uint32_t* end = seg.offsets.get() + seg.groupEnd[group];
        for (const std::uint32_t* it = std::lower_bound(begin, end, first); it != end && *it <= last;
             ++it) {
            std::uint32_t candidate = 0;
            std::memcpy(&candidate, old_ + *it, sizeof candidate);
            if (candidate == head && std::memcmp(old_ + *it, chunk, chunkLength_) == 0) {
                match = *it;
                return Result::kFound;
            }
        }
    }
    return Result::kNone;
}

std::size_t OldIndex::memoryBytes() const {
    std::size_t bytes = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        if (segments_[s].offsets) {
            const std::uint64_t from = std::uint64_t{s} << kSegmentBits;
            const std::uint64_t count = std::min(positions_ - from, std::uint64_t{1} << kSegmentBits);
            bytes += (segments_[s].groups + count) * sizeof(std::uint32_t);
        }
    }
    return bytes;
}

}  // namespace korvex
