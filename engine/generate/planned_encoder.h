// korvex2 -O: NEW coded by the smallest-delta planner, written through the
// same writers, progress reports and statistics as the rule-by-rule encoder.
#pragma once

#include <cstdint>
#include <span>

#include "chunk_encoder.h"
#include "chunk_finder.h"
#include "chunk_planner.h"
#include "generator_settings.h"

namespace korvex {

// The rule-by-rule encoder's search at one chunk length, with its settings
// lowered as that encoder lowers them: the planner keeps its way among its
// states. One for each thread that plans (its index grows as it is used).
// NEW is all in memory: the finder is handed whatever part of it it asks
// for, for the index behind NEW's chunks.
class RuleWay {
public:
    RuleWay(const GeneratorState& state, const GeneratorSettings& settings, std::size_t chunkLength,
            std::span<const std::uint8_t> newData);
    RuleWay(const RuleWay&) = delete;
    RuleWay& operator=(const RuleWay&) = delete;

    const RuleSearch& search() const { return search_; }

private:
    ChunkFinder finder_;
    std::span<const std::uint8_t> new_;
    std::uint64_t windowSize_;
    std::uint64_t wideWindow_;
    bool wide_;
    RuleSearch search_;
};

// The plan of NEW for settings.chunkLength, and whether the rule-by-rule
// encoder's delta at ruleLength (the default length when none was asked
// for) would be smaller: then that encoder should write the delta instead.
struct PlannedDelta {
    Plan plan;
    bool rulesSmaller = false;
};
PlannedDelta planDelta(const GeneratorState& state, const GeneratorSettings& settings, const PlanInput& input,
                       std::size_t ruleLength);

// Writes the control stream of NEW (all of it in newData) through
// state.writer with the plan's decisions for settings.chunkLength, and
// appends the literal area, as encodeChunks does.
EncodeResult encodePlanned(GeneratorState& state, const GeneratorSettings& settings,
                           std::span<const std::uint8_t> oldData, std::span<const std::uint8_t> newData,
                           std::span<const std::uint32_t> decisions);

}  // namespace korvex
