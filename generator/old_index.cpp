#include "old_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "kvx_header.h"
#include "two_way.h"

namespace korvex {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

static_assert(kvx::kMaxFoundOffset <= OldIndex::kOffsetMask, "every indexed offset fits an entry");

OldIndex::OldIndex(const std::uint8_t* old, std::uint64_t oldSize, std::size_t chunkLength)
    : old_(old), chunkLength_(chunkLength) {
    if (chunkLength > 0 && oldSize >= chunkLength) {
        positions_ = std::min<std::uint64_t>(oldSize - chunkLength, kvx::kMaxFoundOffset) + 1;
    static_assert(kvx::kMaxFoundOffset <= kOffsetMask, "every indexed offset fits an entry");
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
    seg.groupEnd = LargeArray<std::uint32_t>(seg.groups);
    seg.offsets = LargeArray<std::uint32_t>(static_cast<std::size_t>(count));
    if (seg.groupEnd.empty() || seg.offsets.empty()) {
        seg.groupEnd = {};
        seg.offsets = {};
        return false;
    }
    std::uint32_t* groupEnd = seg.groupEnd.get();
    std::uint32_t* offsets = seg.offsets.get();
    if (bits >= kRadixMinBits) {
        // One staging area serves every segment: fresh memory costs the
        // kernel's clearing each time.
        if (staging_.empty()) {
            staging_ = LargeArray<std::uint64_t>(std::size_t{1} << kSegmentBits);
        }
        if (!staging_.empty()) {
            buildPartitioned(seg, from, to, bits, staging_.get());
            return true;
        }
    }
    // Counting sort by group: count, turn the counts into each group's first
    // slot, then fill in ascending offset order, which keeps every group
    // sorted and leaves each entry at its group's end.
    for (std::uint64_t p = from; p < to; ++p) {
        ++groupEnd[seg.groupOf(hashOf(old_ + p))];
    }
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < seg.groups; ++g) {
        const std::uint32_t n = groupEnd[g];
        groupEnd[g] = sum;
        sum += n;
    }
    for (std::uint64_t p = from; p < to; ++p) {
        const std::uint64_t hash = hashOf(old_ + p);
        offsets[groupEnd[seg.groupOf(hash)]++] = seg.entryOf(p, hash);
    }
    return true;
}

// The same counting sort in two cache-sized steps: the offsets are first
// spread, in ascending order, over 256 partitions by the top bits of their
// group (256 sequential streams), then each partition, whose groups and
// entries fit in the cache, is counted and filled on its own. Scattering
// straight into tables of megabytes misses the cache on nearly every entry.
// Both steps are split between two threads: the first by halves of the
// offsets (the lower half's entries go first in every partition, so each
// stays ascending), the second by halves of the partitions.
void OldIndex::buildPartitioned(Segment& seg, std::uint64_t from, std::uint64_t to, unsigned bits,
                                std::uint64_t* staging) const {
    static_assert(kSegmentBits - 1 - kPartitionGroupBits <= kMaxPartitionBits);
    const unsigned partitionShift = kPartitionGroupBits;
    const std::size_t partitions = std::size_t{1} << (bits - partitionShift);
    using Counts = std::array<std::uint32_t, (std::size_t{1} << kMaxPartitionBits) + 1>;
    const std::uint64_t middle = from + (to - from) / 2;

    Counts lowCount{};
    Counts highCount{};
    const auto countPartitions = [&](std::uint64_t begin, std::uint64_t end, Counts& count) {
        for (std::uint64_t p = begin; p < end; ++p) {
            ++count[seg.groupOf(hashOf(old_ + p)) >> partitionShift];
        }
    };
    runTwoWay([&] { countPartitions(from, middle, lowCount); },
              [&] { countPartitions(middle, to, highCount); });

    Counts partitionStart{};
    Counts lowCursor{};
    Counts highCursor{};
    for (std::size_t b = 0; b < partitions; ++b) {
        lowCursor[b] = partitionStart[b];
        highCursor[b] = partitionStart[b] + lowCount[b];
        partitionStart[b + 1] = highCursor[b] + highCount[b];
    }
    const auto spread = [&](std::uint64_t begin, std::uint64_t end, Counts& cursor) {
        for (std::uint64_t p = begin; p < end; ++p) {
            const std::uint64_t hash = hashOf(old_ + p);
            const std::uint64_t group = seg.groupOf(hash);
            staging[cursor[group >> partitionShift]++] = group << 32 | seg.entryOf(p, hash);
        }
    };
    runTwoWay([&] { spread(from, middle, lowCursor); }, [&] { spread(middle, to, highCursor); });

    std::uint32_t* groupEnd = seg.groupEnd.get();
    std::uint32_t* offsets = seg.offsets.get();
    const std::size_t groupsPerPartition = std::size_t{1} << partitionShift;
    const auto sortPartitions = [&](std::size_t firstPartition, std::size_t endPartition) {
        for (std::size_t b = firstPartition; b < endPartition; ++b) {
            const std::uint64_t* first = staging + partitionStart[b];
            const std::uint64_t* last = staging + partitionStart[b + 1];
            for (const std::uint64_t* e = first; e != last; ++e) {
                ++groupEnd[*e >> 32];
            }
            std::uint32_t sum = partitionStart[b];
            for (std::size_t g = b * groupsPerPartition; g < (b + 1) * groupsPerPartition; ++g) {
                const std::uint32_t n = groupEnd[g];
                groupEnd[g] = sum;
                sum += n;
            }
            for (const std::uint64_t* e = first; e != last; ++e) {
                offsets[groupEnd[*e >> 32]++] = static_cast<std::uint32_t>(*e);
            }
        }
    };
    runTwoWay([&] { sortPartitions(0, partitions / 2); },
              [&] { sortPartitions(partitions / 2, partitions); });
}

std::uint64_t OldIndex::hashOf(const std::uint8_t* bytes) const {
    const std::size_t n = chunkLength_;
    if (n < 8) {
        return (std::uint64_t{load32(bytes)} << 32 | load32(bytes + n - 4)) * 0xC2B2AE3D27D4EB4Full;
    }
    std::uint64_t h = (load64(bytes) * 0xC2B2AE3D27D4EB4Full) ^ load64(bytes + n - 8);
    if (n > 16) {
        h = (h * 0x165667B19E3779F9ull) ^ load64(bytes + n / 2 - 4);
    }
    return h;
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
    const auto firstSegment = static_cast<std::size_t>(first >> kSegmentBits);
    const auto lastSegment = static_cast<std::size_t>(last >> kSegmentBits);
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        if (segments_[s].offsets.empty() && !build(s)) {
            return Result::kNoMemory;
        }
    }
    // The group of every segment is looked up before any is scanned, so that
    // the processor fetches them all at once instead of one after another.
    std::array<GroupSpan, kMaxSegments> spans;
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        const Segment& seg = segments_[s];
        const std::size_t group = seg.groupOf(hash);
        const std::uint32_t* offsets = seg.offsets.get();
        spans[s - firstSegment] = {offsets + (group == 0 ? 0 : seg.groupEnd[group - 1]),
                                   offsets + seg.groupEnd[group]};
    }
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        __builtin_prefetch(spans[s - firstSegment].begin);
    }
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        const GroupSpan span = spans[s - firstSegment];
        // Segments differ in group count, and so in which hash bits the tag holds.
        const std::uint32_t want = segments_[s].entryOf(0, hash);
        const std::uint32_t* it =
            std::lower_bound(span.begin, span.end, first, [](std::uint32_t entry, std::uint64_t value) {
                return (entry & kOffsetMask) < value;
            });
        for (; it != span.end && (*it & kOffsetMask) <= last; ++it) {
            if ((*it & ~kOffsetMask) != want) {
                continue;
            }
            const std::uint32_t offset = *it & kOffsetMask;
            std::uint32_t candidate = 0;
            std::memcpy(&candidate, old_ + offset, sizeof candidate);
            if (candidate == head && std::memcmp(old_ + offset, chunk, chunkLength_) == 0) {
                match = offset;
                return Result::kFound;
            }
        }
    }
    return Result::kNone;
}

void OldIndex::prefetch(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                        bool groupsFetched) const {
    if (first >= positions_ || first > last) {
        return;
    }
    last = std::min(last, positions_ - 1);
    const std::uint64_t hash = hashOf(chunk);
    for (std::size_t s = static_cast<std::size_t>(first >> kSegmentBits);
         s <= static_cast<std::size_t>(last >> kSegmentBits); ++s) {
        const Segment& seg = segments_[s];
        if (seg.offsets.empty()) {
            continue;
        }
        const std::size_t group = seg.groupOf(hash);
        if (groupsFetched) {
            __builtin_prefetch(seg.offsets.get() + (group == 0 ? 0 : seg.groupEnd[group - 1]));
        } else {
            __builtin_prefetch(seg.groupEnd.get() + group);
        }
    }
}

std::size_t OldIndex::memoryBytes() const {
    std::size_t bytes = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        if (!segments_[s].offsets.empty()) {
            const std::uint64_t from = std::uint64_t{s} << kSegmentBits;
            const std::uint64_t count = std::min(positions_ - from, std::uint64_t{1} << kSegmentBits);
            bytes += (segments_[s].groups + count) * sizeof(std::uint32_t);
        }
    }
    return bytes;
}

}  // namespace korvex
