// One generation of a delta file, in steps that each own one job, for
// korvex2 and for the library's callers alike. Nothing here prints: the
// caller learns how far it got through GenerationEvents and how it ended
// through the Failure a step returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_handle.h"
#include "opened_file.h"
#include "generator_settings.h"
#include "match_finder.h"
#include "pending_file.h"

namespace korvex {

// Written into every delta file; the applier shows it as the producer.
inline constexpr char kProducerText[] = "korvex2 1.21";

// Why a generation stopped, one value for each of korvex2's messages.
enum class GenerationProblem {
    kCantOpenOld,
    kCantOpenNew,
    kCantCreateKvx,
    kNameTooLong,
    kCantReadOld,
    kCantReadNew,
    kCantWriteKvx,
    kKvxIsInput,
    kOldTooLarge,
    kNewTooLarge,
    kOutOfMemory,
    kCancelled,
};

struct Failure {
    GenerationProblem problem;
    std::string path{};  // the file a system error concerns
    int error = 0;       // that error, 0 for none
};
using Step = std::optional<Failure>;

struct GenerationEvents {
    // The chunk length is known (with -O and no -C, once chosen).
    std::function<void(const GeneratorSettings&)> settingsKnown;
    std::function<void()> encodingStarts;
    // Encoding stopped early: the progress display is still open.
    std::function<void()> encodingFailed;
    EncodeProgressCallback progress;
};

// Everything one generation holds. The delta file comes first so that it
// goes last: the state's writer may still flush into it on the way out.
struct Generation {
    std::optional<kvx::PendingFile> delta;
    kvx::FileHandle scratchDelta;  // the delta file in memory, or before compression
    int compressionLevel = 0;      // zstd's level (1 to 19) to compress at; 0: written as it is
    std::uint64_t writtenSize = 0;  // bytes of the finished delta file (compressed, when it is)
    GeneratorSettings settings;
    bool optimize = false;
    bool chunkLengthGiven = false;  // with optimize: else the length is chosen
    std::string storedOld;
    std::string storedNew;
    std::string kvxName;  // the delta file's path, for failures
    std::string newName;  // NEW's path, for failures
    GeneratorState state;
    kvx::FileId oldId;
    std::optional<kvx::FileId> newId;
    kvx::FileHandle newFile;
    std::uint32_t newTimestamp = 0;  // FAT date and time
    std::unique_ptr<std::uint8_t[]> newImage;  // -O plans over NEW whole, in memory
    std::vector<MatchSegment> segments;
    std::unique_ptr<SeedIndex> seeds;
    std::vector<std::uint32_t> plan;  // -O's decision for each chunk

    std::span<const std::uint8_t> oldData() const {
        return {state.oldImage.get(), static_cast<std::size_t>(state.oldSize)};
    }
    std::span<const std::uint8_t> newData() const {
        return {newImage.get(), static_cast<std::size_t>(state.newSize)};
    }
};

// The stored texts fit the format.
Step checkStoredTexts(const Generation& run);
// OLD, whole, with its CRC-32, from a regular file or from memory.
Step readOldFile(Generation& run, const std::string& path);
Step takeOld(Generation& run, std::span<const std::uint8_t> old);
// NEW opened for reading, from a regular file or from memory.
Step openNewFile(Generation& run, const std::string& path);
Step takeNew(Generation& run, std::span<const std::uint8_t> neu);
// With optimize: NEW whole in memory, OLD's copies of it, and the chunk
// length unless one was given.
Step planOptimized(Generation& run);
// The delta file created beside its path (checked to be replaceable and no
// input), or an anonymous one in the temporary directory for memory.
Step createDeltaFile(Generation& run, const std::string& path);
Step createDeltaInMemory(Generation& run);
// Header, texts, NEW coded and the literal area appended.
Step writeDelta(Generation& run, const GenerationEvents& events);
// The header completed and the file put in place, or read back; compressed
// first when asked for.
Step finishDeltaFile(Generation& run);
Step finishDeltaInMemory(Generation& run, std::vector<std::uint8_t>& delta);

}  // namespace korvex
