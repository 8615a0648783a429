// korvex2 -O: NEW coded by the smallest-delta planner, written through the
// same writers, progress reports and statistics as the rule-by-rule encoder.
#pragma once

#include <cstdint>
#include <span>

#include "chunk_encoder.h"
#include "chunk_planner.h"
#include "generator_settings.h"

namespace korvex {

// Writes the control stream of NEW (all of it in input.newData) through
// state.writer and appends the literal area, as encodeChunks does, with
// the chunk codes the planner chooses for settings.chunkLength. With
// keepRuleWay the rule-by-rule encoder's way stays among the planner's, so
// the delta is never larger than that encoder's for the same chunk length.
EncodeResult encodePlanned(GeneratorState& state, const GeneratorSettings& settings,
                           const PlanInput& input, bool keepRuleWay);

}  // namespace korvex
