/*
 * Gives both chunk encoders their shared exit: a spill file for the literal bytes, progress
 * reports that count the control and literal bytes together, and the finish that appends the
 * literal area after the control stream and fills the header's literal offset, chunk count and
 * CRC.
 */
#include "encoder_output.h"

#include <limits>

#include "scratch_file.h"

namespace korvex {
// Opened through the directory, so a delta file's path of any length the
// system accepts leaves room for it.
kvx::FileHandle createSpillFile(const std::string& directory) {
    return kvx::FileHandle(kvx::openScratchFile(directory));
}

bool reportProgress(const GeneratorState& state, const kvx::BitWriter& spillWriter,
                    std::uint64_t newPos) {
    // A missing callback means go on. The delta size reported adds both writers' counts, so staged
    // literal bytes count before they reach the delta file.
    return !state.progress || state.progress({newPos, state.newSize, state.writer.byteCount() + spillWriter.byteCount()});
}

EncodeResult finishEncoding(GeneratorState& state, const GeneratorSettings& ran,
                            std::FILE* spillFile, kvx::BitWriter& spillWriter,
                            const ChunkCounts& counts, std::uint32_t newCrc) {
    kvx::BitWriter& writer = state.writer;
    spillWriter.flush();
    writer.flush();
    const std::uint64_t controlBytes = writer.byteCount();
    // literalOffset is a 32-bit header field, so a longer control stream fails as a write error.
    // An error flag on the spill stream fails here too.
    if (controlBytes > std::numeric_limits<std::uint32_t>::max() || std::ferror(spillFile) != 0 ||
        !kvx::appendFileContents(spillFile, spillWriter.byteCount(), state.kvxFile)) {
        return EncodeResult::kWriteError;
    }
    state.header.literalOffset = static_cast<std::uint32_t>(controlBytes);
    state.header.chunkCount = static_cast<std::uint32_t>(counts.total);
    state.header.newCrc = newCrc;
    state.statistics = {counts, writer.byteCount() + spillWriter.byteCount(), state.newSize, ran.windowSize,
                        ran.forceResync};
    return EncodeResult::kOk;
}

}  // namespace korvex
