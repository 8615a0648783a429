#include "driver.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "chunk_encoder.h"
#include "console_report.h"
#include "chunk_planner.h"
#include "match_finder.h"
#include "planned_encoder.h"
#include "command_line.h"
#include "crc32.h"
#include "fat_time.h"
#include "file_handle.h"
#include "file_util.h"
#include "messages.h"
#include "pending_file.h"

namespace korvex {
namespace {

constexpr std::uint64_t kMaxFileSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxStoredText = 255;

void printBanner(std::FILE* out) {
    std::fprintf(out, kBannerFormat, kProgramDigit, kProgramVersion);
    std::fprintf(out, "%s\n", kCreditLine1);
    std::fprintf(out, "%s\n", kCreditLine2);
}

void printUsage(std::FILE* out, const GeneratorSettings& settings) {
    // The formatted rows take, in turn: the largest chunk length, the current
    // one, the largest range, the current one.
    const int values[] = {kMaxChunkSwitch, settings.chunkLength, kMaxResyncSwitch,
                          settings.resyncRange};
    std::size_t next = 0;
    for (const UsageRow& row : kUsageRows) {
        if (row.formatted) {
            std::fprintf(out, row.text, values[next++]);
        } else {
            std::fprintf(out, "%s\n", row.text);
        }
    }
}

void printHelp(std::FILE* out) {
    printUsage(out, GeneratorSettings{});
    for (const char* line : kHelpExtraLines) {
        std::fprintf(out, "%s\n", line);
    }
}

// --help or --version anywhere on the command line; true when one was
// answered.
bool answeredConventionalSwitch(int argc, const char* const* argv, std::FILE* out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            printHelp(out);
            return true;
        }
        if (arg == "--version") {
            std::fprintf(out, "%s\n%s\n", kVersionLine, kLicenceLine);
            return true;
        }
    }
    return false;
}

// Where a failure came from: the file and the errno that explain it.
struct Reason {
    std::string path;
    int error = 0;
};

struct Outputs {
    std::FILE* console;
    std::FILE* errors;
};

// The failure's message on the console; then, when the system gave a
// reason, one more line with the file and that reason on the error stream.
int failWith(const Outputs& out, int code, const char* message, const Reason& reason = {}) {
    std::fprintf(out.console, "%s\n", message);
    if (reason.error != 0) {
        std::fflush(out.console);
        std::fprintf(out.errors, kReasonFormat, reason.path.c_str(), std::strerror(reason.error));
    }
    return code;
}

// errno when the stream had an error, else 0.
int streamError(std::FILE* file) { return file != nullptr && std::ferror(file) != 0 ? errno : 0; }

struct StatResult {
    kvx::FileId id;
    std::uint64_t size = 0;
};

// Only regular files can be read whole and measured.
std::optional<StatResult> statRegular(std::FILE* file) {
    const auto size = kvx::regularFileSize(file);
    const auto id = kvx::fileIdOf(file);
    if (!size || !id) {
        return std::nullopt;
    }
    return StatResult{*id, *size};
}

std::uint32_t lastWriteOf(std::FILE* file) {
    const auto time = kvx::lastWriteTime(file);
    return time ? kvx::packFatTime(*time) : 0;
}

bool writeHeaderAgain(std::FILE* file, const kvx::KvxHeader& header) {
    const kvx::HeaderBytes bytes = kvx::serializeHeader(header);
    return std::fseek(file, 0, SEEK_SET) == 0 &&
           std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

void putText(kvx::BitWriter& writer, const std::string& text) {
    writer.putBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A failure of one step: the exit code, its message and the reason.
struct Failure {
    int code;
    const char* message;
    Reason reason{};
};
using Step = std::optional<Failure>;

// The names of one run: files are opened by the names as typed; the echo
// line and the stored names show them upper-cased, and the default delta
// name is created as shown.
struct RunNames {
    FileNames files;
    std::string oldShown;
    std::string newShown;
    std::string storedOld;
    std::string storedNew;
};

RunNames namesOf(FileNames files) {
    if (files.kvxName.empty()) {
        files.kvxName = upperCased(splitPath(files.newName).name + ".KVX");
    }
    RunNames names{files, upperCased(files.oldName), upperCased(files.newName), {}, {}};
    const PathParts oldParts = splitPath(names.oldShown);
    const PathParts newParts = splitPath(names.newShown);
    names.storedOld = oldParts.name + oldParts.extension;
    names.storedNew = newParts.name + newParts.extension;
    return names;
}

// Everything one run holds. The delta file comes first so that it goes
// last: the state's writer may still flush into it on the way out.
struct Run {
    std::optional<kvx::PendingFile> delta;
    GeneratorSettings settings;
    bool optimize = false;
    bool chunkLengthGiven = false;
    RunNames names;
    GeneratorState state;
    kvx::FileId oldId;
    kvx::FileHandle newFile;
    StatResult newStat;
    // -O plans over NEW whole, in memory.
    std::unique_ptr<std::uint8_t[]> newImage;
    std::vector<MatchSegment> segments;
    std::unique_ptr<SeedIndex> seeds;

    std::span<const std::uint8_t> oldData() const {
        return {state.oldImage.get(), static_cast<std::size_t>(state.oldSize)};
    }
    std::span<const std::uint8_t> newData() const {
        return {newImage.get(), static_cast<std::size_t>(state.newSize)};
    }
};

// OLD, whole, with its CRC-32. A FIFO or a device is refused before
// anything is read from it.
Step readOld(Run& run) {
    const std::string& name = run.names.files.oldName;
    const kvx::FileHandle oldFile = kvx::openRegularFile(name).file;
    const auto oldStat = oldFile ? statRegular(oldFile.get()) : std::nullopt;
    if (!oldStat) {
        return Failure{kExitCantOpenOld, kCantOpenOld, {name, kvx::openErrorOf(name)}};
    }
    if (oldStat->size > kMaxFileSize) {
        return Failure{kExitTooLarge, kOldTooLarge};
    }
    GeneratorState& state = run.state;
    run.oldId = oldStat->id;
    state.oldSize = oldStat->size;
    state.oldImage.reset(new (std::nothrow) std::uint8_t[state.oldSize == 0 ? 1 : state.oldSize]);
    if (!state.oldImage) {
        return Failure{kExitOutOfMemory, kOutOfMemory};
    }
    const auto size = static_cast<std::size_t>(state.oldSize);
    if (std::fread(state.oldImage.get(), 1, size, oldFile.get()) != size) {
        return Failure{kExitIoError, kCantReadOld, {name, streamError(oldFile.get())}};
    }
    state.header.oldCrc = kvx::crc32Block(state.oldImage.get(), size, 0);
    return std::nullopt;
}

Step openNew(Run& run) {
    const std::string& name = run.names.files.newName;
    run.newFile = kvx::openRegularFile(name).file;
    const auto newStat = run.newFile ? statRegular(run.newFile.get()) : std::nullopt;
    if (!newStat) {
        return Failure{kExitCantOpenNew, kCantOpenNew, {name, kvx::openErrorOf(name)}};
    }
    if (newStat->size > kMaxFileSize) {
        return Failure{kExitTooLarge, kNewTooLarge};
    }
    run.newStat = *newStat;
    run.state.newFile = run.newFile.get();
    run.state.newSize = newStat->size;
    return std::nullopt;
}

// -O: NEW read whole, OLD's copies of it found, and the chunk length chosen
// for the pair unless one was given; its settings line comes now.
Step planOptimized(Run& run, std::FILE* console) {
    const auto newBytes = static_cast<std::size_t>(run.state.newSize);
    run.newImage.reset(new (std::nothrow) std::uint8_t[newBytes == 0 ? 1 : newBytes]);
    if (!run.newImage) {
        return Failure{kExitOutOfMemory, kOutOfMemory};
    }
    if (std::fread(run.newImage.get(), 1, newBytes, run.newFile.get()) != newBytes) {
        return Failure{kExitIoError, kCantReadNew, {run.names.files.newName, streamError(run.newFile.get())}};
    }
    run.seeds = std::make_unique<SeedIndex>(run.oldData());
    run.segments = findMatches(run.oldData(), run.newData(), *run.seeds);
    if (!run.chunkLengthGiven) {
        run.settings.chunkLength =
            static_cast<std::int16_t>(chooseChunkLength({run.oldData(), run.newData(), run.segments, run.seeds.get()}));
    }
    std::fprintf(console, kSettingsFormat, run.settings.chunkLength, run.settings.resyncRange);
    return std::nullopt;
}

// Written beside its name and moved into place when complete: a failed
// run leaves a delta file that was there before as it was. Whether it can
// be put in place is known before any work is done. The delta file must
// never replace its own input.
Step createDelta(Run& run) {
    const std::string& name = run.names.files.kvxName;
    const auto kvxId = kvx::fileIdOf(name);
    if (kvxId && (*kvxId == run.oldId || *kvxId == run.newStat.id)) {
        return Failure{kExitKvxIsInput, kKvxIsInput};
    }
    kvx::PendingFile& delta = run.delta.emplace(name, ".korvex2");
    if (!delta.isOpen()) {
        return Failure{kExitCantCreateKvx, kCantCreateKvx, {delta.failedPath(), delta.error()}};
    }
    run.state.kvxFile = delta.stream();
    std::setvbuf(run.state.kvxFile, nullptr, _IOFBF, 1 << 16);
    run.state.kvxDirectory = kvx::directoryOf(name);
    return std::nullopt;
}

// The header as far as it is known, then the producer and the names.
void startDelta(Run& run) {
    GeneratorState& state = run.state;
    kvx::KvxHeader& header = state.header;
    header.producerLength = static_cast<std::uint8_t>(state.producer.size());
    header.oldNameLength = static_cast<std::uint8_t>(run.names.storedOld.size());
    header.newNameLength = static_cast<std::uint8_t>(run.names.storedNew.size());
    header.newTimestamp = lastWriteOf(run.newFile.get());
    header.newSize = static_cast<std::uint32_t>(state.newSize);
    header.chunkLength = static_cast<std::uint16_t>(run.settings.chunkLength);

    state.writer.attach(state.kvxFile);
    const kvx::HeaderBytes first = kvx::serializeHeader(header);
    state.writer.putBytes(first.data(), first.size());
    putText(state.writer, state.producer);
    putText(state.writer, run.names.storedOld);
    putText(state.writer, run.names.storedNew);
}

// NEW coded by the encoder the switches ask for, with its progress line and
// statistics drawn here.
Step encode(Run& run, std::FILE* console) {
    GeneratorState& state = run.state;
    state.progress = [console](const EncodeProgress& progress) { printProgress(console, progress); };
    printWorking(console);
    errno = 0;
    const EncodeResult encoded =
        run.optimize ? encodePlanned(state, run.settings, {run.oldData(), run.newData(), run.segments, run.seeds.get()},
                                     run.chunkLengthGiven)
                     : encodeChunks(state, run.settings);
    const int encodeError = errno;
    if (encoded != EncodeResult::kOk) {
        // The progress line is still open: the message gets a line of its own.
        std::fputc('\n', console);
    }
    switch (encoded) {
        case EncodeResult::kOk:
            break;
        case EncodeResult::kReadError:
            return Failure{kExitIoError, kCantReadNew,
                           {run.names.files.newName, streamError(state.newFile) != 0 ? encodeError : 0}};
        case EncodeResult::kWriteError:
            return Failure{kExitIoError, kCantWriteKvx, {run.names.files.kvxName, encodeError}};
        case EncodeResult::kOutOfMemory:
            return Failure{kExitOutOfMemory, kOutOfMemory};
    }
    printFinished(console, state.statistics, run.settings.showStatistics == 1);
    return std::nullopt;
}

// The header completed, the file closed and put in place.
Step finishDelta(Run& run) {
    GeneratorState& state = run.state;
    const std::string& name = run.names.files.kvxName;
    state.header.controlLength = static_cast<std::uint32_t>(state.writer.byteCount());
    // The encoder has flushed the writer; from here on the stream is closed
    // under it.
    state.writer.attach(nullptr);
    if (!writeHeaderAgain(state.kvxFile, state.header)) {
        return Failure{kExitIoError, kCantWriteKvx, {name, errno}};
    }
    kvx::PendingFile& delta = *run.delta;
    if (!delta.finish(std::nullopt)) {
        return Failure{kExitIoError, kCantWriteKvx, {name, delta.error()}};
    }
    // Only the rename is left; it was checked to be possible up front.
    if (!delta.commit()) {
        return Failure{kExitCantCreateKvx, kCantCreateKvx, {name, delta.error()}};
    }
    return std::nullopt;
}

// The echo and settings lines, then each step in turn until one fails.
int generate(const Outputs& out, Run& run) {
    std::FILE* console = out.console;
    const RunNames& names = run.names;
    std::fprintf(console, kEchoFormat, names.oldShown.c_str(), names.newShown.c_str(),
                 upperCased(names.files.kvxName).c_str());
    // With -O the chunk length may be chosen for the pair: its line comes
    // once it is known.
    if (!run.optimize) {
        std::fprintf(console, kSettingsFormat, run.settings.chunkLength, run.settings.resyncRange);
    }
    std::fprintf(console, "%s\n", kReadingOld);
    if (names.storedOld.size() > kMaxStoredText || names.storedNew.size() > kMaxStoredText ||
        run.state.producer.size() > kMaxStoredText) {
        return failWith(out, kExitNameTooLong, kNameTooLong);
    }
    Step failed = readOld(run);
    failed = failed ? failed : openNew(run);
    failed = failed || !run.optimize ? failed : planOptimized(run, console);
    failed = failed ? failed : createDelta(run);
    if (!failed) {
        startDelta(run);
        failed = encode(run, console);
    }
    failed = failed ? failed : finishDelta(run);
    if (failed) {
        return failWith(out, failed->code, failed->message, failed->reason);
    }
    std::fprintf(console, "%s\n", kDone);
    return kExitOk;
}

}  // namespace

int runGenerator(int argc, const char* const* argv, std::FILE* console, std::FILE* errors) {
    if (answeredConventionalSwitch(argc, argv, console)) {
        return kExitOk;
    }
    printBanner(console);
    Run run;
    if (argc < 3 || argc > 7) {
        printUsage(console, run.settings);
        return kExitOk;
    }
    ParsedArguments parsed = parseArguments(argc, argv, run.settings);
    if (parsed.exitCode != 0) {
        std::fputs(parsed.message.c_str(), console);
        return parsed.exitCode;
    }
    run.optimize = parsed.optimize;
    run.chunkLengthGiven = parsed.chunkLengthGiven;
    run.names = namesOf(std::move(parsed.names));
    run.state.producer = kProducerText;
    return generate({console, errors}, run);
}

}  // namespace korvex
