#include "encoder_output.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unistd.h>

#include "file_util.h"
#include "messages.h"

namespace korvex {
namespace {

// Copies the count staged literal bytes to the end of the delta file: by
// the kernel where it can (the bytes need not pass through this process),
// the rest through a buffer.
bool appendSpill(std::FILE* spill, std::uint64_t count, std::FILE* out) {
    if (std::fflush(spill) != 0 || std::fflush(out) != 0) {
        return false;
    }
    const off_t start = ::ftello(out);
    if (start < 0) {
        return false;
    }
    off_t from = 0;
    off_t to = start;
    while (count > 0) {
        constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
        const ssize_t copied = ::copy_file_range(::fileno(spill), &from, ::fileno(out), &to,
                                                 static_cast<std::size_t>(std::min(count, kStep)), 0);
        if (copied <= 0) {
            break;  // not on this kernel or file system: the buffer below does the rest
        }
        count -= static_cast<std::uint64_t>(copied);
    }
    if (::fseeko(spill, from, SEEK_SET) != 0 || ::fseeko(out, to, SEEK_SET) != 0) {
        return false;
    }
    std::array<std::uint8_t, 1 << 16> block;
    while (count > 0) {
        const std::size_t want = count < block.size() ? static_cast<std::size_t>(count) : block.size();
        if (std::fread(block.data(), 1, want, spill) != want ||
            std::fwrite(block.data(), 1, want, out) != want) {
            return false;
        }
        count -= want;
    }
    return true;
}

}  // namespace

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
    const std::uint64_t size = state.writer.byteCount() + spillWriter.byteCount();
    std::fprintf(state.console, kProgressFormat, percent(newPos, state.newSize),
                 static_cast<unsigned long>(size), percent(size, newPos));
}

EncodeResult finishEncoding(GeneratorState& state, const GeneratorSettings& settings,
                            std::FILE* spillFile, kvx::BitWriter& spillWriter,
                            const ChunkCounts& counts, std::uint32_t newCrc) {
    kvx::BitWriter& writer = state.writer;
    spillWriter.flush();
    writer.flush();
    const std::uint64_t controlBytes = writer.byteCount();
    if (controlBytes > std::numeric_limits<std::uint32_t>::max() || std::ferror(spillFile) != 0 ||
        !appendSpill(spillFile, spillWriter.byteCount(), state.kvxFile)) {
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
    state.header.chunkCount = static_cast<std::uint32_t>(counts.total);
    state.header.newCrc = newCrc;
    return EncodeResult::kOk;
}

}  // namespace korvex
