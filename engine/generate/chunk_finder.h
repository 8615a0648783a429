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
//
// Where it would build the full or the filtered index, a finder whose
// caller reads NEW ahead for it (as the encoder does) asks for the chunks
// of NEW still to come and puts a NewChunkFilter over them in front of a
// full index instead: the index then hashes each OLD offset once and files
// only those where one of NEW's chunks may start, a few per cent of OLD's
// offsets for unrelated files and under half for JavaScript re-indented.
// A search for a chunk the filter does not hold (one from beyond the part
// of NEW read ahead, or none of NEW's) is made by the plain scan, with the
// same answer. Until the caller hands NEW's part over, the index in hand
// (or the scan) answers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "generator_settings.h"
#include "new_chunk_filter.h"
#include "old_index.h"

namespace korvex {

class ChunkFinder {
public:
    // Searches in `old`, for the chunks of a NEW of newSize bytes (the rate
    // of searches so far, against what is left of NEW, decides the index).
    // With readsAhead the caller hands over, when asked after a search
    // (aheadBytes()), the part of NEW that follows the chunk searched for,
    // whose offset the search's centre is (as the encoder has it).
    ChunkFinder(std::span<const std::uint8_t> old, std::uint64_t newSize, std::size_t chunkLength,
                IndexPolicy policy = IndexPolicy::kWhenItPays, bool readsAhead = false);

    // The part of NEW the finder asks for: aheadBytes() bytes (0: none
    // asked) from offset aheadFrom() on.
    std::uint64_t aheadBytes() const { return aheadBytes_; }
    std::uint64_t aheadFrom() const { return aheadFrom_; }
    // Those bytes, fewer at NEW's end or none when they cannot be had (the
    // full index then); the finder files the OLD offsets of their chunks.
    void takeAhead(std::span<const std::uint8_t> ahead);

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
    // A full index behind a filter of NEW's chunks in hand, how many such
    // filters have been built, and where in NEW the chunks they hold end.
    bool indexAdmitting() const { return index_ && index_->admitting(); }
    std::size_t admittedBuilds() const { return admittedBuilds_; }
    std::uint64_t admittedEnd() const { return admittedEnd_; }

    // The most of NEW that one filter holds the chunks of: 32 MiB, and no
    // more than 2^21 chunks (the bytes read ahead are held in memory
    // meanwhile, the filter takes up to 4 bytes a chunk); tests set less.
    static constexpr std::uint64_t kMaxNewAhead = std::uint64_t{32} << 20;
    static constexpr std::uint64_t kMaxChunksAhead = std::uint64_t{1} << 21;
    void setMaxNewAhead(std::uint64_t bytes) { maxNewAhead_ = bytes; }

private:
    // Builds, or trades up, the index when the policy says so; called with
    // the centre (the chunk's offset in NEW) of each whole-chunk search.
    void chooseIndex(std::uint64_t centre);
    void makeIndex(std::size_t stride, bool filtered);
    // Asks for the part of NEW after the chunk at centre, for the full
    // index behind a filter of its chunks. Refused where it cannot be had,
    // or where NEW is too long for it; none asked at NEW's end.
    enum class Ask { kAsked, kNothingAhead, kRefused };
    Ask askAhead(std::uint64_t centre);
    // The full index, behind a filter of NEW's chunks where they can be had.
    void makeFull(std::uint64_t centre);
    // Answers a whole chunk's search in [first, last] from the index into
    // found and position (as search()); false when the plain scan must.
    bool searchIndex(const std::uint8_t* chunk, std::int16_t length, std::uint64_t first, std::uint64_t last,
                     std::uint64_t& position, std::int16_t& found);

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
    // Before index_, whose helper thread may read it: it goes after it.
    std::unique_ptr<NewChunkFilter> admitted_;
    std::unique_ptr<OldIndex> index_;
    bool readsAhead_;
    std::uint64_t maxNewAhead_;
    std::uint64_t aheadFrom_ = 0;
    std::uint64_t aheadBytes_ = 0;  // asked for, not handed over yet
    std::uint64_t admittedEnd_ = 0;  // NEW's chunks before this are held
    std::size_t admittedBuilds_ = 0;
    bool admittedFailed_ = false;
};

}  // namespace korvex
