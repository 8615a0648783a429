// What both chunk encoders share on the way out: the staged literal area,
// the progress reports, and the finish (literal area appended, the
// statistics, the header's fields). Nothing here prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bit_writer.h"
#include "chunk_encoder.h"
#include "file_handle.h"
#include "generator_settings.h"

namespace korvex {

// The literal bytes are staged in an anonymous file beside the delta file:
// nothing else can open it, and it vanishes on every exit path.
kvx::FileHandle createSpillFile(const std::string& directory);

// Reports the state after the chunks coded so far to state.progress; false
// when it asks to stop.
bool reportProgress(const GeneratorState& state, const kvx::BitWriter& spillWriter,
                    std::uint64_t newPos);

// Flushes both writers, appends the staged literal bytes to the delta file,
// sets the header's literalOffset, chunkCount and newCrc, and the
// statistics (with the searches as they ran).
EncodeResult finishEncoding(GeneratorState& state, const GeneratorSettings& ran,
                            std::FILE* spillFile, kvx::BitWriter& spillWriter,
                            const ChunkCounts& counts, std::uint32_t newCrc);

}  // namespace korvex
