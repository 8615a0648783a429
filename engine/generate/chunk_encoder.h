// Codes NEW, chunk by chunk, against OLD in memory.
#pragma once

#include "generator_settings.h"

namespace korvex {

enum class EncodeResult { kOk, kReadError, kWriteError, kOutOfMemory, kCancelled };

// Writes the control stream through state.writer and appends the literal
// area to the delta file; sets newCrc, chunkCount and literalOffset in
// state.header and state.statistics. A small OLD narrows the near search
// and drops the wide one (the statistics say how they ran). Reports its
// progress to state.progress; prints nothing.
EncodeResult encodeChunks(GeneratorState& state, const GeneratorSettings& settings);

}  // namespace korvex
