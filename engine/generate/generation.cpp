/*
 * Runs one delta generation as separate steps that share one Generation and each return a Failure
 * or nothing. The steps are meant to run in order: OLD is read whole with its CRC, NEW is opened
 * or copied, an optional plan is built over both in memory, and the delta file is created. That
 * last step compares against the inputs' ids and so comes after both. writeDelta then writes a
 * provisional header and the texts and runs an encoder. finishDeltaFile or finishDeltaInMemory
 * rewrites the header complete, compresses from the scratch copy when a level is set, and then
 * either renames the pending file into place or reads the result back.
 */
#include "generation.h"

#include <cerrno>
#include <limits>
#include <new>

#include "chunk_encoder.h"
#include "byte_sink.h"
#include "chunk_planner.h"
#include "compressed_delta.h"
#include "crc32.h"
#include "fat_time.h"
#include "names.h"
#include "planned_encoder.h"
#include "scratch_file.h"

namespace korvex {
namespace {

// NEW's size is written into a 32-bit header field, and both inputs are capped at what such a
// field holds.
constexpr std::uint64_t kMaxFileSize = std::numeric_limits<std::uint32_t>::max();
// Each text's length goes into a one-byte header field (producerLength, oldNameLength,
// newNameLength), hence 255.
constexpr std::size_t kMaxStoredText = 255;

// errno when the stream had an error, else 0.
int streamError(std::FILE* file) { return file != nullptr && std::ferror(file) != 0 ? errno : 0; }

// Seeks to offset 0 and overwrites the provisional header with the completed one; the stream is
// left just after it.
bool writeHeaderAgain(std::FILE* file, const kvx::KvxHeader& header) {
    const kvx::HeaderBytes bytes = kvx::serializeHeader(header);
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

void putText(kvx::BitWriter& writer, const std::string& text) {
    writer.putBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Step allocateOld(Generation& run, std::uint64_t size) {
    // Checked before allocating, so an oversized OLD fails as too large rather than as out of
    // memory.
    if (size > kMaxFileSize) {
        return Failure{GenerationProblem::kOldTooLarge};
    }
    GeneratorState& state = run.state;
    state.oldSize = size;
    // An empty OLD still gets one byte, so a null pointer only ever means the nothrow allocation
    // failed.
    state.oldImage.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!state.oldImage) {
        return Failure{GenerationProblem::kOutOfMemory};
    }
    return std::nullopt;
}

// The delta file's stream, buffered for the writer's blocks.
void useDeltaStream(Generation& run, std::FILE* stream, std::string directory) {
    run.state.kvxFile = stream;
    std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    run.state.kvxDirectory = std::move(directory);
}

}  // namespace

Step checkStoredTexts(const Generation& run) {
    if (run.storedOld.size() > kMaxStoredText || run.storedNew.size() > kMaxStoredText ||
        run.state.producer.size() > kMaxStoredText) {
        return Failure{GenerationProblem::kNameTooLong};
    }
    return std::nullopt;
}

// A FIFO or a device is refused before anything is read from it.
Step readOldFile(Generation& run, const std::string& path) {
    const kvx::FileHandle oldFile = kvx::openRegularFile(path).file;
    const auto size = kvx::regularFileSize(oldFile.get());
    const auto id = kvx::fileIdOf(oldFile.get());
    // Either value missing fails the step, with the error taken from the path rather than from
    // errno.
    if (!size || !id) {
        return Failure{GenerationProblem::kCantOpenOld, path, kvx::openErrorOf(path)};
    }
    // Kept so that createDeltaFile can refuse a delta path that is OLD itself.
    run.oldId = *id;
    if (Step failed = allocateOld(run, *size)) {
        return failed;
    }
    const auto bytes = static_cast<std::size_t>(*size);
    // A short read, such as from a file that shrank after its size was taken, fails the step.
    if (std::fread(run.state.oldImage.get(), 1, bytes, oldFile.get()) != bytes) {
        return Failure{GenerationProblem::kCantReadOld, path, streamError(oldFile.get())};
    }
    // Seeded with 0 over all of OLD; the value travels in the header written later by writeDelta.
    run.state.header.oldCrc = kvx::crc32Block(run.state.oldImage.get(), bytes, 0);
    return std::nullopt;
}

Step takeOld(Generation& run, std::span<const std::uint8_t> old) {
    if (Step failed = allocateOld(run, old.size())) {
        return failed;
    }
    std::copy(old.begin(), old.end(), run.state.oldImage.get());
    run.state.header.oldCrc = kvx::crc32Block(old.data(), old.size(), 0);
    return std::nullopt;
}

Step openNewFile(Generation& run, const std::string& path) {
    run.newName = path;
    // The handle is kept in run because the encoder reads NEW through state.newFile long after
    // this step returns.
    run.newFile = kvx::openRegularFile(path).file;
    const auto size = kvx::regularFileSize(run.newFile.get());
    run.newId = kvx::fileIdOf(run.newFile.get());
    if (!size || !run.newId) {
        return Failure{GenerationProblem::kCantOpenNew, path, kvx::openErrorOf(path)};
    }
    if (*size > kMaxFileSize) {
        return Failure{GenerationProblem::kNewTooLarge};
    }
    run.state.newFile = run.newFile.get();
    run.state.newSize = *size;
    const auto time = kvx::lastWriteTime(run.newFile.get());
    // Without a last-write time the header's timestamp is 0.
    run.newTimestamp = time ? kvx::packFatTime(*time) : 0;
    return std::nullopt;
}

// NEW is copied into newImage and exposed as a memory stream, so the encoders read it like a file
// and planOptimized finds it already in memory. newId stays empty, so createDeltaFile compares
// only against OLD.
Step takeNew(Generation& run, std::span<const std::uint8_t> neu) {
    if (neu.size() > kMaxFileSize) {
        return Failure{GenerationProblem::kNewTooLarge};
    }
    // An empty NEW still gets one byte, so the null check only catches a failed allocation.
    run.newImage.reset(new (std::nothrow) std::uint8_t[neu.empty() ? 1 : neu.size()]);
    if (!run.newImage) {
        return Failure{GenerationProblem::kOutOfMemory};
    }
    std::copy(neu.begin(), neu.end(), run.newImage.get());
    run.newFile.reset(kvx::openMemoryReader(run.newImage.get(), neu.size()));
    if (!run.newFile) {
        return Failure{GenerationProblem::kOutOfMemory};
    }
    run.state.newFile = run.newFile.get();
    run.state.newSize = neu.size();
    return std::nullopt;
}

Step planOptimized(Generation& run) {
    const auto newBytes = static_cast<std::size_t>(run.state.newSize);
    // A NEW opened from a file is read whole here; one taken from memory is already in newImage.
    if (!run.newImage) {
        run.newImage.reset(new (std::nothrow) std::uint8_t[newBytes == 0 ? 1 : newBytes]);
        if (!run.newImage) {
            return Failure{GenerationProblem::kOutOfMemory};
        }
        // This read leaves NEW's stream at its end, which is why the fallback below has to rewind
        // it.
        if (std::fread(run.newImage.get(), 1, newBytes, run.newFile.get()) != newBytes) {
            return Failure{GenerationProblem::kCantReadNew, run.newName, streamError(run.newFile.get())};
        }
    }
    // The index lives in run because the plan input holds a raw pointer to it.
    run.seeds = std::make_unique<SeedIndex>(run.oldData());
    run.segments = findMatches(run.oldData(), run.newData(), *run.seeds);
    const PlanInput input{run.oldData(), run.newData(), run.segments, run.seeds.get()};
    // Without a length asked for, the delta must still be no larger than
    // the rule-by-rule encoder's at the default length.
    const auto ruleLength = static_cast<std::size_t>(run.settings.chunkLength);
    if (!run.chunkLengthGiven) {
        run.settings.chunkLength = static_cast<std::int16_t>(chooseChunkLength(input));
    }
    PlannedDelta planned = planDelta(run.state, run.settings, input, ruleLength);
    // When rulesSmaller is set, the run falls back to the rule-by-rule encoder at ruleLength,
    // reading NEW again from its start. Otherwise the plan's per-chunk decisions are kept for
    // encodePlanned.
    if (planned.rulesSmaller) {
        run.settings.chunkLength = static_cast<std::int16_t>(ruleLength);
        run.optimize = false;
        if (std::fseek(run.newFile.get(), 0, SEEK_SET) != 0) {
            return Failure{GenerationProblem::kCantReadNew, run.newName, errno};
        }
    } else {
        run.plan = std::move(planned.plan.decisions);
    }
    return std::nullopt;
}

// Written beside its name and moved into place when complete: a failed run
// leaves a delta file that was there before as it was. Whether it can be
// put in place is known before any work is done. The delta file must never
// replace its own input.
Step createDeltaFile(Generation& run, const std::string& path) {
    run.kvxName = path;
    const auto kvxId = kvx::fileIdOf(path);
    // A file already at the path with OLD's or NEW's id would be an input overwritten. A path with
    // no file yields no id and passes.
    if (kvxId && (*kvxId == run.oldId || (run.newId && *kvxId == *run.newId))) {
        return Failure{GenerationProblem::kKvxIsInput};
    }
    kvx::PendingFile& delta = run.delta.emplace(path, ".korvex2");
    if (!delta.status().ok()) {
        // failedPath is reported instead of path, since the pending file can fail on a name other
        // than the one given.
        return Failure{GenerationProblem::kCantCreateKvx, delta.failedPath(), delta.status().error};
    }
    // A compressed delta is first written whole beside it, unnamed: its
    // header is completed last, and compression reads it from the start.
    const std::string directory = kvx::directoryOf(path);
    if (run.compressionLevel > 0) {
        run.scratchDelta.reset(kvx::openScratchFile(directory));
        if (!run.scratchDelta) {
            // An empty directory means the path named none, so the current one is reported.
            return Failure{GenerationProblem::kCantCreateKvx, directory.empty() ? "." : directory, errno};
        }
    }
    // With compression, encoding goes to the scratch file; the pending file receives only the
    // compressed bytes, in finishDeltaFile.
    useDeltaStream(run, run.scratchDelta ? run.scratchDelta.get() : delta.stream(), directory);
    return std::nullopt;
}

// run.delta stays empty here, so such a run must end in finishDeltaInMemory; finishDeltaFile
// dereferences run.delta.
Step createDeltaInMemory(Generation& run) {
    const std::string directory = kvx::temporaryDirectory();
    run.scratchDelta.reset(kvx::openScratchFile(directory));
    if (!run.scratchDelta) {
        return Failure{GenerationProblem::kCantCreateKvx, directory, errno};
    }
    useDeltaStream(run, run.scratchDelta.get(), directory);
    return std::nullopt;
}

Step writeDelta(Generation& run, const GenerationEvents& events) {
    GeneratorState& state = run.state;
    kvx::KvxHeader& header = state.header;
    // These one-byte casts rely on checkStoredTexts having passed first; a longer text would wrap
    // its length.
    header.producerLength = static_cast<std::uint8_t>(state.producer.size());
    header.oldNameLength = static_cast<std::uint8_t>(run.storedOld.size());
    header.newNameLength = static_cast<std::uint8_t>(run.storedNew.size());
    header.newTimestamp = run.newTimestamp;
    header.newSize = static_cast<std::uint32_t>(state.newSize);
    header.chunkLength = static_cast<std::uint16_t>(run.settings.chunkLength);
    state.writer.attach(state.kvxFile);
    // This first copy only reserves the header's place. The encoder later sets literalOffset,
    // chunkCount and newCrc, and completeHeader sets controlLength and writes the header again at
    // offset 0.
    const kvx::HeaderBytes first = kvx::serializeHeader(header);
    state.writer.putBytes(first.data(), first.size());
    putText(state.writer, state.producer);
    putText(state.writer, run.storedOld);
    putText(state.writer, run.storedNew);

    state.progress = events.progress;
    if (events.encodingStarts) {
        events.encodingStarts();
    }
    // Cleared so that the errno captured after encoding comes from this encoding and not from an
    // earlier call.
    errno = 0;
    const EncodeResult encoded =
        run.optimize ? encodePlanned(state, run.settings, run.oldData(), run.newData(), run.plan)
                     : encodeChunks(state, run.settings);
    const int encodeError = errno;
    // Called before the Failure is returned, so the caller can close its progress display first.
    if (encoded != EncodeResult::kOk && events.encodingFailed) {
        events.encodingFailed();
    }
    switch (encoded) {
        case EncodeResult::kOk:
            return std::nullopt;
        case EncodeResult::kReadError:
            return Failure{GenerationProblem::kCantReadNew, run.newName,
                           streamError(state.newFile) != 0 ? encodeError : 0};
        case EncodeResult::kWriteError:
            return Failure{GenerationProblem::kCantWriteKvx, run.kvxName, encodeError};
        case EncodeResult::kOutOfMemory:
            return Failure{GenerationProblem::kOutOfMemory};
        case EncodeResult::kCancelled:
            return Failure{GenerationProblem::kCancelled};
    }
    return std::nullopt;
}

namespace {

// The header written again, complete; the file's size then known.
Step completeHeader(Generation& run, const std::string& failedPath) {
    GeneratorState& state = run.state;
    // This is the writer's count, header and texts included. It leaves out the literal bytes,
    // which were appended to the stream directly.
    state.header.controlLength = static_cast<std::uint32_t>(state.writer.byteCount());
    // The encoder has flushed the writer; from here on the stream is closed
    // under it.
    state.writer.attach(nullptr);
    std::FILE* file = state.kvxFile;
    // The offset of the end is the file's full size, literal area included, and is kept in
    // writtenSize for compression or read-back.
    if (!writeHeaderAgain(file, state.header) || std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0) {
        return Failure{GenerationProblem::kCantWriteKvx, failedPath, errno};
    }
    const long size = std::ftell(file);
    // ftell gives -1 on failure; checking it keeps a negative value from becoming a huge size.
    if (size < 0) {
        return Failure{GenerationProblem::kCantWriteKvx, failedPath, errno};
    }
    run.writtenSize = static_cast<std::uint64_t>(size);
    return std::nullopt;
}

Step compress(Generation& run, korply::ByteSink& to, const std::string& failedPath) {
    errno = 0;
    // Compresses writtenSize bytes of the scratch copy from its start into the sink. errno is
    // cleared first so the one reported below is this call's.
    const kvx::PackOutcome packed = kvx::compressDelta(run.scratchDelta.get(), run.writtenSize, to, run.compressionLevel);
    switch (packed) {
        case kvx::PackOutcome::kOk:
            return std::nullopt;
        case kvx::PackOutcome::kOutOfMemory:
            return Failure{GenerationProblem::kOutOfMemory};
        // An unsupported level and the read and write failures all become a write failure on
        // failedPath, with whatever errno compressDelta left.
        case kvx::PackOutcome::kUnsupported:  // refused with the settings

        case kvx::PackOutcome::kReadError:
        case kvx::PackOutcome::kWriteError:
            break;
    }
    return Failure{GenerationProblem::kCantWriteKvx, failedPath, errno};
}

}  // namespace

Step finishDeltaFile(Generation& run) {
    if (Step failed = completeHeader(run, run.kvxName)) {
        return failed;
    }
    kvx::PendingFile& delta = *run.delta;
    if (run.compressionLevel > 0) {
        // The complete uncompressed delta in the scratch file is compressed into the pending
        // file's stream. writtenSize then becomes the compressed size.
        korply::StreamSink sink(delta.stream());
        if (Step failed = compress(run, sink, run.kvxName)) {
            return failed;
        }
        const long size = std::ftell(delta.stream());
        // A failed ftell leaves 0 rather than a wrapped value.
        run.writtenSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    }
    if (!delta.finish(std::nullopt)) {
        return Failure{GenerationProblem::kCantWriteKvx, run.kvxName, delta.status().error};
    }
    // Only the rename is left; it was checked to be possible up front.
    if (!delta.commit()) {
        return Failure{GenerationProblem::kCantCreateKvx, run.kvxName, delta.status().error};
    }
    return std::nullopt;
}

Step finishDeltaInMemory(Generation& run, std::vector<std::uint8_t>& delta) {
    // An empty path, because a delta held in memory has no file to name in a failure.
    if (Step failed = completeHeader(run, {})) {
        return failed;
    }
    if (run.compressionLevel > 0) {
        korply::VectorSink sink;
        Step failed = compress(run, sink, {});
        // The sink's own allocation failure is checked before compress's result, so a vector that
        // could not grow is reported as out of memory, not as a write error.
        if (sink.failed()) {
            return Failure{GenerationProblem::kOutOfMemory};
        }
        if (failed) {
            return failed;
        }
        delta = std::move(sink.bytes());
        run.writtenSize = delta.size();
        return std::nullopt;
    }
    std::FILE* file = run.state.kvxFile;
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        return Failure{GenerationProblem::kCantWriteKvx, {}, errno};
    }
    // Uncompressed, the scratch file is read back from its start; writtenSize from completeHeader
    // is its exact length.
    delta.resize(static_cast<std::size_t>(run.writtenSize));
    if (std::fread(delta.data(), 1, delta.size(), file) != delta.size()) {
        return Failure{GenerationProblem::kCantWriteKvx, {}, streamError(file)};
    }
    return std::nullopt;
}

}  // namespace korvex
