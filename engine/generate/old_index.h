// An exact index over OLD that answers "the leftmost occurrence of this
// chunk between here and there" without scanning the region.
//
// A full index files every OLD offset a Found chunk can code (0 to
// 16,777,215) at which a whole chunkLength-byte string starts under a hash
// of that string. A sampled index files only every stride-th offset, under
// a hash of the chunkLength - stride + 1 bytes there: a match at any offset
// q covers the first sampled offset at or after q, q + d (0 <= d < stride),
// and there OLD holds the chunk's bytes from d on. A query therefore looks
// for each of the chunk's stride shifts d and takes the lowest match; it
// costs stride times as many lookups as with a full index, which costs
// stride times as much to build.
//
// The index is cut into segments of 2^20 offsets of OLD (2^20 / stride
// samples); within a segment each hash group holds its entries in ascending
// order. A query finds, in
// each segment of its region, the first entry of its group at or after the
// region's start and verifies candidates byte for byte in ascending order,
// so the lowest one that matches is the leftmost match, exactly as the scan
// of searchRegion reports it (among codable offsets). Each entry carries 8
// bits of its hash beside the offset, which turn most candidates away
// without reading OLD.
//
// A filtered index (a sampled one, as the finder uses it) also keeps for
// each segment a filter over the whole chunks at all its offsets: a word
// per four offsets, in which each of them sets four bits chosen by the
// chunk's hash. A query first looks at the filters of the segments its
// region reaches; where none has all the chunk's bits set, no offset there
// holds it and the answer is "none" at the cost of one look per segment,
// without the stride's lookups. Otherwise the region shrinks to the
// segments from the first to the last whose filters pass it (no match
// starts outside them) and the sampled lookups answer as before. A filter
// lets through about one in three hundred looks for chunks that OLD lacks;
// the filters cost a pass over every offset to build.
//
// A segment is built the first time a query needs it, by partitions whose
// tables fit in the processor's caches. A helper thread started by
// buildAhead() builds the segments no query has reached yet, in ascending
// order, while the encoder goes on; a query that needs a segment nobody has
// started builds it itself, and one that needs a segment the helper is
// building builds later segments nobody has started meanwhile, then waits
// for it. Which thread built a segment changes nothing in it.
//
// A full index may be given a NewChunkFilter (`admitted`): it then files
// only the offsets whose chunk the filter may hold, hashing each offset
// once, and answers only for chunks the filter holds (kNotCovered for the
// others, which the caller searches another way).
//
// Memory: 4 bytes per indexed offset plus about 2 for the group tables, and
// 8 MiB of scratch space for each of the two builders: at most 112 MiB
// whatever OLD's size for a full index; a sampled one needs the offsets' part
// divided by its stride. Filters add 2 bytes per offset (up to 4 in a short
// last segment). An admitting index needs 4 bytes per offset filed and
// about half a byte for the group tables, and a word of bits per 128
// offsets.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

#include "kvx_header.h"
#include "large_array.h"
#include "new_chunk_filter.h"
#include "side_task.h"

namespace korvex {

class OldIndex {
public:
    // stride 1 is a full index; larger strides sample (rounded down to a
    // power of two, at most samplingStride()).
    // A filtered index also keeps, for each segment, a filter over the
    // whole chunks at all its offsets, which tells most searches for a chunk
    // that OLD lacks there "none" in one look, without the stride's lookups.
    // `admitted` (a full index only; it must outlive the index): file only
    // the offsets whose chunk it may hold.
    OldIndex(const std::uint8_t* old, std::uint64_t oldSize, std::size_t chunkLength,
             std::size_t stride = 1, bool filtered = false, const NewChunkFilter* admitted = nullptr);
    ~OldIndex();
    OldIndex(const OldIndex&) = delete;
    OldIndex& operator=(const OldIndex&) = delete;

    // Starts the helper thread; without one (it cannot be started, or this
    // is never called) every segment is built by the query that needs it.
    void buildAhead();

    enum class Result { kFound, kNone, kNoMemory, kNotCovered };

    // The lowest codable offset in [first, last] at which the chunk of
    // exactly chunkLength bytes occurs in OLD. kNoMemory when a segment the
    // query needs cannot be built, kNotCovered when the index files only
    // the offsets of admitted chunks and this is none; the caller then
    // scans.
    Result find(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                std::uint64_t& match);

    // Asks the processor to start fetching what find() will read for this
    // chunk and region: first the group tables, then (groupsFetched) the
    // groups' entries; a filtered index fetches its filters' words first,
    // and nothing then. Changes nothing; segments not built yet are skipped.
    void prefetch(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                  bool groupsFetched) const;

    // The memory of the segments built so far.
    std::size_t memoryBytes() const;

    std::size_t stride() const { return stride_; }
    bool filtered() const { return filtered_; }
    bool admitting() const { return admitted_ != nullptr; }

    // Searches of a filtered index so far, and those of them that its
    // filters let through to the lookups.
    std::uint64_t searches() const { return searches_; }
    std::uint64_t searchesPassed() const { return searchesPassed_; }

    // Lookups, entries looked at and 16-byte steps of the chunks compared
    // by the searches of a sampled index so far (of a filtered one, by
    // those its filters let through): short strings shared by much of OLD
    // (runs of one byte, say) make it read many entries per search, where
    // a full index would not.
    std::uint64_t work() const { return work_; }

    // The stride of a sampled index for this chunk length: large enough to
    // pay, small enough that each shift still hashes at least 8 bytes; 1 when
    // chunks are too short to sample.
    static std::size_t samplingStride(std::size_t chunkLength);

    // A segment spans this many offsets of OLD, whatever the stride: a
    // query builds only the segments its region reaches.
    static constexpr std::uint64_t kSegmentOffsets = std::uint64_t{1} << 20;

    // The hash a full index files an offset under (of the chunkLength
    // bytes there); a sampled one hashes fewer bytes.
    static std::uint64_t hashOf(const std::uint8_t* bytes, std::size_t n);

    static constexpr unsigned kOffsetBits = 24;
    static constexpr std::uint32_t kOffsetMask = (1u << kOffsetBits) - 1;

private:
    static constexpr unsigned kSegmentBits = std::bit_width(kSegmentOffsets) - 1;
    static constexpr std::size_t kMaxStride = 8;
    // Spreads a hash over the high bits, where groups, tags and filter
    // words are taken from.
    static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
    // Each shift of a query looks into each segment its region spans.
    static constexpr std::size_t maxProbes() {
        std::size_t most = 0;
        for (std::size_t stride = 1; stride <= kMaxStride; stride *= 2) {
            const std::size_t samples = (kvx::kMaxFoundOffset + stride - 1) / stride + 1;
            const unsigned bits = kSegmentBits - static_cast<unsigned>(std::bit_width(stride) - 1);
            const std::size_t segments = (samples + (std::size_t{1} << bits) - 1) >> bits;
            most = std::max(most, stride * segments);
        }
        return most;
    }
    static constexpr std::size_t kMaxProbes = 136;
    static constexpr std::size_t kMaxSegments = std::size_t{1} << (kOffsetBits - kSegmentBits);
    static constexpr unsigned kPartitionGroupBits = 11;
    static constexpr unsigned kRadixMinBits = 14;
    // An admitting segment that files at most this many offsets (a
    // sixteenth of its offsets) sets their bits in keptBits_.
    static constexpr std::size_t kMaxKeptForBits = kSegmentOffsets / 16;
    // What keptBits_ takes of a hash: the high half of hash * kMix, which an
    // admitting build keeps beside each offset.
    static std::uint32_t keptKeyOf(std::uint64_t hash) { return static_cast<std::uint32_t>((hash * kMix) >> 32); }
    // Two bits of one word for each offset: the word from the high bits of
    // key * kKeptMix, the bits from lower ones.
    static constexpr std::uint64_t kKeptMix = 0xBF58476D1CE4E5B9ull;
    std::size_t keptWord(std::uint32_t key) const {
        return static_cast<std::size_t>((key * kKeptMix) >> keptShift_);
    }
    static std::uint64_t keptBits(std::uint32_t key) {
        const std::uint64_t mixed = key * kKeptMix;
        return std::uint64_t{1} << ((mixed >> 20) & 63) | std::uint64_t{1} << ((mixed >> 26) & 63);
    }
    // Whether a segment with keptInBits may file the chunk of this hash.
    bool mayBeKept(std::uint64_t hash) const;
    // Every segment is built, and all keep their bits: a chunk whose bits
    // are clear is filed nowhere, whatever the region.
    bool allInBits() const;

    enum SegmentState : int { kUnbuilt, kBuilding, kReady, kFailed };

    struct GroupSpan {
        const std::uint32_t* begin;
        const std::uint32_t* end;
    };

    struct Segment {
        // Set to kReady (release) once the fields below are final; read
        // (acquire) before them.
        std::atomic<int> state{kUnbuilt};
        unsigned shift = 0;  // 64 - log2(group count)
        std::size_t groups = 0;
        std::size_t entries = 0;
        kvx::LargeArray<std::uint32_t> groupEnd;  // one past each group's last entry
        kvx::LargeArray<std::uint32_t> offsets;   // the segment's entries, grouped
        // A filtered index's filter: one word per few offsets, in which each
        // whole chunk at an offset sets a few bits chosen by its hash. A
        // chunk whose bits are not all set occurs at none of them. Empty
        // when the segment holds no offset at which a whole chunk starts.
        kvx::LargeArray<std::uint64_t> filter;
        unsigned filterShift = 0;  // 64 - log2(word count)
        std::size_t filterWord(std::uint64_t hash) const {
            return static_cast<std::size_t>((hash * kMix) >> filterShift);
        }
        bool mayHold(std::uint64_t hash) const {
            if (!filter.status().ok()) {
                return false;
            }
            const std::uint64_t bits = filterBits(hash);
            return (filter[filterWord(hash)] & bits) == bits;
        }
        // An admitting index's segment that files few offsets sets their
        // bits in keptBits_ (see there).
        bool keptInBits = false;
        std::size_t groupOf(std::uint64_t hash) const {
            return static_cast<std::size_t>((hash * kMix) >> shift);
        }
        // An entry: the offset (in a sampled index, the sample's number) in
        // the low 24 bits, and above it 8 more bits of its hash.
        std::uint32_t entryOf(std::uint64_t offset, std::uint64_t hash) const {
            const auto tag = static_cast<std::uint32_t>((hash * kMix) >> (shift - 8)) & 0xFFu;
            return static_cast<std::uint32_t>(offset) | tag << kOffsetBits;
        }
        GroupSpan spanOfGroup(std::size_t group) const {
            const std::uint32_t* base = offsets.get();
            return {base + (group == 0 ? 0 : groupEnd[group - 1]), base + groupEnd[group]};
        }
        GroupSpan span(std::uint64_t hash) const { return spanOfGroup(groupOf(hash)); }
    };

    // A builder's scratch space for the partitioned build.
    struct Scratch {
        kvx::LargeArray<std::uint64_t> staging;
    };

    // One lookup of a query in a sampled index: the chunk's bytes from
    // `shift` on, in one segment, for the samples first .. last.
    struct Probe {
        std::size_t segment;
        std::uint64_t hash;
        std::uint64_t first;
        std::uint64_t last;
        std::size_t shift;
        std::size_t group;
    };

    // Makes segment `index` ready, building it here or waiting for the
    // helper (and building later segments meanwhile); false when it cannot
    // be built.
    bool ready(std::size_t index);
    // Builds a segment this thread has claimed and publishes the outcome.
    void buildClaimed(std::size_t index, Scratch& scratch);
    bool build(Segment& seg, std::size_t index, Scratch& scratch) const;
    void buildPartitioned(Segment& seg, std::uint64_t from, std::uint64_t to, unsigned bits,
                          std::uint64_t* staging) const;
    bool buildAdmitted(Segment& seg, std::size_t index, Scratch& scratch) const;
    // Group table and entries for `count` entries, about perGroup a group.
    static bool allocate(Segment& seg, std::uint64_t count, std::uint64_t perGroup);
    // The filter bits of a whole chunk's hash: four of a word's 64.
    static std::uint64_t filterBits(std::uint64_t hash) {
        const std::uint64_t y = (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ull;
        return std::uint64_t{1} << (y >> 58) | std::uint64_t{1} << ((y >> 52) & 63) |
               std::uint64_t{1} << ((y >> 46) & 63) | std::uint64_t{1} << ((y >> 40) & 63);
    }
    bool buildFilter(Segment& seg, std::size_t index) const;
    // Narrows [first, last] to the segments whose filters may hold the
    // chunk; false when none may.
    bool passFilters(std::uint64_t hash, std::uint64_t& first, std::uint64_t& last) const;
    Result findFull(const std::uint8_t* chunk, std::uint64_t hash, std::uint64_t first, std::uint64_t last,
                    std::uint64_t& match);
    Result findSampled(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                       std::uint64_t& match);
    static const std::uint32_t* firstAtOrAfter(GroupSpan span, std::uint64_t first);
    std::size_t plan(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                     std::array<Probe, kMaxProbes>& probes) const;
    void helperLoop();

    const std::uint8_t* old_;
    std::size_t chunkLength_;
    unsigned strideShift_;
    std::size_t stride_;           // 1 << strideShift_
    std::size_t hashLength_;       // chunkLength_ - stride_ + 1
    unsigned segmentBits_;         // samples per segment: 2^segmentBits_
    std::uint64_t positions_ = 0;  // offsets 0 .. positions_ - 1 can match
    std::uint64_t samples_ = 0;    // offsets 0, stride_, .. (samples_ - 1) * stride_ are indexed
    bool filtered_;
    const NewChunkFilter* admitted_;
    // An admitting index's bits, one table for all segments, of the offsets
    // filed in the segments that file few (keptInBits): a chunk whose bit
    // is clear is filed in none of them, and their groups need not be read.
    // Where NEW is unlike OLD most searches end here, at one look into a
    // table of a word per 128 offsets. Both builders set bits in it;
    // a segment's bits are all set before it is published.
    kvx::LargeArray<std::uint64_t> keptBits_;
    unsigned keptShift_ = 64;  // 64 - log2(word count)
    // Some segment has been built without keptInBits: its groups are worth
    // fetching ahead. Only a hint for prefetch().
    mutable std::atomic<bool> groupsRead_{false};
    std::atomic<std::size_t> segmentsReady_{0};
    std::uint64_t work_ = 0;
    std::uint64_t searches_ = 0;
    std::uint64_t searchesPassed_ = 0;
    std::size_t segmentCount_ = 0;
    std::unique_ptr<Segment[]> segments_;
    Scratch mainScratch_;
    Scratch helperScratch_;
    std::atomic<bool> stopHelper_{false};
    kvx::StateSignal built_;  // a segment left kBuilding
    kvx::Thread helper_;  // last: joined before the rest goes
};

}  // namespace korvex
