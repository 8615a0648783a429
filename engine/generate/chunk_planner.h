// The smallest-delta planner: chooses the code of every chunk of NEW by what
// it costs in the delta file, over what follows, instead of by the first
// rule that applies.
//
// Each code's cost in bits is exact: Follow 2; Partial 2 + n + 8 per byte
// that differs; Found 26; NotFound 2 + 8n. What a chunk may cost depends on
// where the OLD cursor stands, and the cursor depends on the codes before
// it, so the planner keeps a few cursor states at once, each with the
// cheapest cost of reaching it: from every state a chunk can follow OLD
// there (Follow or Partial, the cursor moves on by n) or be stored (NotFound,
// the cursor stays); from the cheapest state it can jump to any copy of the
// chunk that the match finder saw, or that the seed index finds for the
// chunk alone, preferring the copies after which OLD agrees longest (Found). States whose cost lags the best
// by more than a Found and a Follow are dropped, since a Found from the best
// one reaches their place for less wherever the chunk is whole there; a
// cursor past the reach of Found offsets is kept longer, for as long as it
// might still win back what it lags, since nothing else can lead back to it.
//
// Whatever it decides is a valid delta for every applier: the planner only
// chooses among the four codes as the format defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "chunk_code.h"
#include "match_finder.h"

namespace korvex {

using kvx::ChunkCode;

// Called for every chunk in order, the closing empty one excluded; offset
// is the OLD offset of a Found chunk.
using PlanEmitter = std::function<void(ChunkCode code, std::uint32_t offset)>;

// The rule-by-rule encoder's search for the chunk of NEW at newPos: true
// and the offset it would code when it finds one.
using RuleSearch =
    std::function<bool(const std::uint8_t* chunk, std::size_t n, std::uint64_t newPos, std::uint64_t& offset)>;

struct PlanInput {
    std::span<const std::uint8_t> oldData;
    std::span<const std::uint8_t> newData;
    std::span<const MatchSegment> segments;  // from findMatches
    // Where a chunk that follows no state lies elsewhere in OLD; none: only
    // the segments' copies are offered.
    const SeedIndex* index = nullptr;
    // With it the plan keeps the rule-by-rule encoder's way among its states
    // and never costs more than that encoder's delta for the same length.
    const RuleSearch* ruleSearch = nullptr;
};

// Plans NEW's chunks of chunkLength bytes from offset `from` (a multiple of
// chunkLength) up to `to` (a multiple of it, or NEW's end), starting with
// the OLD cursor at `cursor`, and hands each decision to emit when it is
// given. Returns the control and literal bits the chunks cost. With
// input.ruleSearch the start is on the rule-by-rule encoder's way.
std::uint64_t planChunks(const PlanInput& input, std::size_t chunkLength, const PlanEmitter* emit,
                         std::uint64_t from, std::uint64_t to, std::uint64_t cursor);

// The chunk length (4 to 256) whose plan costs the least, estimated on
// NEW whole when it is small and on slices spread over it otherwise.
std::size_t chooseChunkLength(const PlanInput& input);

// What the rule-by-rule encoder does with one chunk: its code, the OLD
// offset of a Found chunk, where the cursor goes and what the chunk costs.
struct RuleStep {
    ChunkCode code;
    std::uint64_t offset;
    std::uint64_t cursor;
    std::uint64_t bits;
};
RuleStep ruleStep(std::span<const std::uint8_t> oldData, const std::uint8_t* chunk, std::size_t n,
                  std::uint64_t newPos, std::uint64_t cursor, const RuleSearch& search);

// The bits of the rule-by-rule encoder's chunks of NEW up to `to` (a
// multiple of chunkLength, or NEW's end), and where it leaves the cursor;
// the walk ends early once the bits pass `enough`.
struct RuleWalk {
    std::uint64_t bits = 0;
    std::uint64_t cursor = 0;
};
RuleWalk walkRules(const PlanInput& input, std::size_t chunkLength, const RuleSearch& search, std::uint64_t to,
                   std::uint64_t enough = ~std::uint64_t{0});

// One decision a chunk: the code in the top byte, a Found chunk's OLD
// offset below it.
struct Plan {
    std::vector<std::uint32_t> decisions;
    std::uint64_t bits = 0;  // of all chunks but the closing empty one
};

inline ChunkCode codeOf(std::uint32_t decision) { return static_cast<ChunkCode>(decision >> 24); }
inline std::uint32_t offsetOf(std::uint32_t decision) { return decision & 0xFFFFFF; }

// All of NEW planned at chunkLength, the rule-by-rule way kept among the
// states (input.ruleSearch must be given), so the plan never costs more
// than that encoder's delta at the same length.
//
// A NEW of kSplitFrom bytes or more is also planned from its middle on a
// second thread (with secondSearch, a search of its own), from the cursor
// the rule-by-rule encoder has there. Once the first thread's plan has
// narrowed down to a single state after a chunk where the second's did too,
// at the same cursor, the two plans go on alike from there: the first
// takes the second's decisions over instead of making them itself. So the
// plan is the one a single thread makes, on any number of processors.
inline constexpr std::uint64_t kSplitFrom = std::uint64_t{2} << 20;
Plan planAll(const PlanInput& input, std::size_t chunkLength, const RuleSearch* secondSearch);

}  // namespace korvex
