// An exact index over OLD that answers "the leftmost occurrence of this
// chunk between here and there" without scanning the region.
//
// Every OLD offset a Found chunk can code (0 to 16,777,215) at which a
// whole chunkLength-byte string starts is filed under a hash of that string.
// The offsets are cut into segments of 2^20; within a segment each hash
// group holds its offsets in ascending order. A query visits the segments
// of its region in ascending order, hashes the chunk, finds the first
// offset of its group at or after the region's start and verifies
// candidates byte for byte, so the first one that matches is the leftmost
// match, exactly as the scan of searchRegion reports it (among codable
// offsets). Each entry carries 8 bits of its hash beside the offset, which
// turn most candidates away without reading OLD.
//
// A segment is built the first time a query needs it, by partitions whose
// tables fit in the processor's caches. A helper thread started by
// buildAhead() builds the segments no query has reached yet, in ascending
// order, while the encoder goes on; a query that needs a segment nobody has
// started builds it itself, and one that needs a segment the helper is
// building builds later segments nobody has started meanwhile, then waits
// for it. Which thread built a segment changes nothing in it.
//
// Memory: 4 bytes per indexed offset plus about 2 for the group tables, and
// 8 MiB of scratch space for each of the two builders: at most 112 MiB
// whatever OLD's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>

#include "large_array.h"

namespace korvex {

class OldIndex {
public:
    OldIndex(const std::uint8_t* old, std::uint64_t oldSize, std::size_t chunkLength);
    ~OldIndex();
    OldIndex(const OldIndex&) = delete;
    OldIndex& operator=(const OldIndex&) = delete;

    // Starts the helper thread; without one (it cannot be started, or this
    // is never called) every segment is built by the query that needs it.
    void buildAhead();

    enum class Result { kFound, kNone, kNoMemory };

    // The lowest codable offset in [first, last] at which the chunk of
    // exactly chunkLength bytes occurs in OLD. kNoMemory when a segment the
    // query needs cannot be built; the caller then scans.
    Result find(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                std::uint64_t& match);

    // Asks the processor to start fetching what find() will read for this
    // chunk and region: first the group tables, then (groupsFetched) the
    // groups' entries. Changes nothing; segments not built yet are skipped.
    void prefetch(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                  bool groupsFetched) const;

    // The memory of the segments built so far.
    std::size_t memoryBytes() const;

    static constexpr unsigned kOffsetBits = 24;
    static constexpr std::uint32_t kOffsetMask = (1u << kOffsetBits) - 1;

private:
    enum SegmentState : int { kUnbuilt, kBuilding, kReady, kFailed };

    struct Segment {
        // Set to kReady (release) once the fields below are final; read
        // (acquire) before them.
        std::atomic<int> state{kUnbuilt};
        unsigned shift = 0;  // 64 - log2(group count)
        std::size_t groups = 0;
        LargeArray<std::uint32_t> groupEnd;  // one past each group's last entry
        LargeArray<std::uint32_t> offsets;   // the segment's entries, grouped
        std::size_t groupOf(std::uint64_t hash) const {
            return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift);
        }
        // An entry: the offset in the low 24 bits, and above it 8 more bits
        // of its hash.
        std::uint32_t entryOf(std::uint64_t offset, std::uint64_t hash) const {
            const auto tag = static_cast<std::uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> (shift - 8)) & 0xFFu;
            return static_cast<std::uint32_t>(offset) | tag << kOffsetBits;
        }
    };

    // A builder's scratch space for the partitioned build.
    struct Scratch {
        LargeArray<std::uint64_t> staging;
    };

    struct GroupSpan {
        const std::uint32_t* begin;
        const std::uint32_t* end;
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
    std::uint64_t hashOf(const std::uint8_t* bytes) const;
    void helperLoop();

    static constexpr unsigned kSegmentBits = 20;
    static constexpr std::size_t kMaxSegments = std::size_t{1} << (kOffsetBits - kSegmentBits);
    static constexpr unsigned kPartitionGroupBits = 11;
    static constexpr unsigned kRadixMinBits = 14;
    const std::uint8_t* old_;
    std::size_t chunkLength_;
    std::uint64_t positions_ = 0;  // offsets 0 .. positions_ - 1 are indexed
    std::size_t segmentCount_ = 0;
    std::unique_ptr<Segment[]> segments_;
    Scratch mainScratch_;
    Scratch helperScratch_;
    pthread_t helper_{};
    bool helperRunning_ = false;
    std::atomic<bool> stopHelper_{false};
};

}  // namespace korvex
