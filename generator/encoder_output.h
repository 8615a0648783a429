// What both chunk encoders share on the way out: the staged literal area,
// the progress line, and the finish (literal area appended, the last
// progress line, the statistics, the header's fields).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bit_writer.h"
#include "chunk_encoder.h"
#include "file_handle.h"
#include "generator_settings.h"

namespace korvex {

struct ChunkCounts {
    long notFound = 0;
    long found = 0;
    long follow = 0;
    long partial = 0;
    long total = 0;
};

// The literal bytes are staged in an anonymous file beside the delta file:
// nothing else can open it, and it vanishes on every exit path.
kvx::FileHandle createSpillFile(const std::string& directory);

// Percentages of the progress lines: the quotient first, then times 100,
// truncated toward zero; 0 where the divisor is 0.
int percent(std::uint64_t part, std::uint64_t whole);

// The progress line for the state after the chunks coded so far.
void printProgress(const GeneratorState& state, const kvx::BitWriter& spillWriter,
                   std::uint64_t newPos);

// Flushes both writers, appends the staged literal bytes to the delta file,
// prints the last progress line and the statistics when asked, and sets
// the header's literalOffset, chunkCount and newCrc.
EncodeResult finishEncoding(GeneratorState& state, const GeneratorSettings& settings,
                            std::FILE* spillFile, kvx::BitWriter& spillWriter,
                            const ChunkCounts& counts, std::uint32_t newCrc);

}  // namespace korvex
