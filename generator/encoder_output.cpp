/*
 * Turns the two bit writers into the delta file's tail. The control stream goes through
 * state.writer. The literal bytes staged in the spill file are appended after the control stream,
 * and the control stream's byte count becomes the header's literalOffset. Progress and finish
 * lines report control and literal bytes together.
 */
#include "encoder_output.h"

#include <limits>

#include "file_util.h"
#include "messages.h"

namespace korvex {
// Opened through the directory, so a delta file's path of any length the
// system accepts leaves room for it.
kvx::FileHandle createSpillFile(const std::string& directory) {
    return kvx::FileHandle(kvx::openScratchFile(directory));
}

int percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0;
    }
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

void printProgress(const GeneratorState& state, const kvx::BitWriter& spillWriter,
                   std::uint64_t newPos) {
    // For example, newPos 500 of newSize 1000 with 40 control and 10 literal bytes prints 50% of
    // NEW, 50 bytes, and 10% of what has been read.
    const std::uint64_t size = state.writer.byteCount() + spillWriter.byteCount();
    std::fprintf(state.console, kProgressFormat, percent(newPos, state.newSize),
                 static_cast<unsigned long>(size), percent(size, newPos));
}

EncodeResult finishEncoding(GeneratorState& state, const GeneratorSettings& settings,
                            std::FILE* spillFile, kvx::BitWriter& spillWriter,
                            const ChunkCounts& counts, std::uint32_t newCrc) {
    kvx::BitWriter& writer = state.writer;
    // Both flushes must come before any byte count is read, so that the counts and the appended
    // length include what the writers still held.
    spillWriter.flush();
    writer.flush();
    const std::uint64_t controlBytes = writer.byteCount();
    // literalOffset is 32 bits wide. A larger control stream, an error already on the spill
    // stream, or a failed append all end as a write error, and the header is left untouched.
    if (controlBytes > std::numeric_limits<std::uint32_t>::max() || std::ferror(spillFile) != 0 ||
        !kvx::appendFileContents(spillFile, spillWriter.byteCount(), state.kvxFile)) {
        return EncodeResult::kWriteError;
    }
    state.header.literalOffset = static_cast<std::uint32_t>(controlBytes);

    const std::uint64_t size = writer.byteCount() + spillWriter.byteCount();
    std::fprintf(state.console, kFinishedFormat, static_cast<unsigned long>(size),
                 percent(size, state.newSize));
    if (settings.showStatistics == 1) {
        std::fprintf(state.console, kStatNotFound, counts.notFound);
        std::fprintf(state.console, kStatFound, counts.found);
        std::fprintf(state.console, kStatFollow, counts.follow);
        std::fprintf(state.console, kStatPartial, counts.partial);
        std::fprintf(state.console, kStatTotal, counts.total);
    }
    // counts.total is narrowed to the header's 32-bit field.
    state.header.chunkCount = static_cast<std::uint32_t>(counts.total);
    state.header.newCrc = newCrc;
    return EncodeResult::kOk;
}

}  // namespace korvex
