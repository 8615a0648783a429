// Codes NEW, chunk by chunk, against OLD in memory.
#pragma once

#include "generator_settings.h"

namespace korvex {

enum class EncodeResult { kOk, kReadError, kWriteError, kOutOfMemory };

// Writes the control stream through state.writer and appends the literal
// area to the delta file; sets newCrc, chunkCount and literalOffset in
// state.header. May lower settings.windowSize and clear forceResync for a
// small OLD. Prints the progress line and, when asked, the statistics.
EncodeResult encodeChunks(GeneratorState& state, GeneratorSettings& settings);

}  // namespace korvex
