// The encoder's search: searchWindow's answer, with a match that the 24-bit
// Found offset cannot hold counted as no match, answered from an OldIndex
// once the plain scans have cost more than building the index would.
//
// Where few chunks need a search (small edits), a sampled index is cheaper
// in all: an eighth of the build for chunks of 15 bytes or more (a half or a
// quarter for 9 to 14; shorter chunks are never sampled), a lookup per shift
// of the chunk in each search. Where many do, a full one is, unless nearly
// all of them find nothing (unrelated files, long runs of new data): then a
// sampled index behind filters answers most searches with one look, for
// about half the full build. The finder guesses from the rate of searches
// so far, and the share of them that found a match, which it will be, and
// trades up (none, sampled, filtered, full) as soon as the rates say the
// next one pays.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "generator_settings.h"
#include "old_index.h"

namespace korvex {

class ChunkFinder {
public:
    // Searches in `old`, for the chunks of a NEW of newSize bytes (the rate
    // of searches so far, against what is left of NEW, decides the index).
    ChunkFinder(std::span<const std::uint8_t> old, std::uint64_t newSize, std::size_t chunkLength,
                IndexPolicy policy = IndexPolicy::kWhenItPays);

    // As searchWindow: returns length and sets position to the match, or
    // returns 0 and leaves position alone.
    std::int16_t search(const std::uint8_t* chunk, std::int16_t length, std::uint64_t& position,
                        std::uint64_t halfWidth);

    // A hint that search() may soon be asked for this chunk: starts loading
    // what the index will read for it (as OldIndex::prefetch).
    void prefetch(const std::uint8_t* chunk, std::uint64_t position, std::uint64_t halfWidth,
                  bool groupsFetched) const;

    bool indexed() const { return index_ != nullptr; }
    // 1 for a full index, more for a sampled one, 0 for none.
    std::size_t indexStride() const { return index_ ? index_->stride() : 0; }
    bool indexFiltered() const { return index_ && index_->filtered(); }

private:
    // Builds, or trades up, the index when the policy says so; called with
    // the centre (the chunk's offset in NEW) of each whole-chunk search.
    void chooseIndex(std::uint64_t centre);
    void makeIndex(std::size_t stride, bool filtered);

    std::span<const std::uint8_t> old_;
    std::uint64_t newSize_;
    std::size_t chunkLength_;
    IndexPolicy policy_;
    std::uint64_t scanned_ = 0;  // region bytes the plain search has covered
    std::uint64_t searches_ = 0;     // whole-chunk searches so far
    std::uint64_t found_ = 0;        // those that found a match
    std::uint64_t regionBytes_ = 0;  // the length of their regions, summed
    std::uint64_t widestHalf_ = 0;   // their largest half-width
    bool sampledTried_ = false;
    bool filteredTried_ = false;
    bool fullTried_ = false;
    std::unique_ptr<OldIndex> index_;
};

}  // namespace korvex
