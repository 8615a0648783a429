#include "driver.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "chunk_encoder.h"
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

}  // namespace

int runGenerator(int argc, const char* const* argv, std::FILE* console, std::FILE* errors) {
    const Outputs out{console, errors};
    GeneratorSettings settings;
    GeneratorState state;
    state.console = console;

    if (answeredConventionalSwitch(argc, argv, console)) {
        return kExitOk;
    }
    printBanner(console);
    if (argc < 3 || argc > 7) {
        printUsage(console, settings);
        return kExitOk;
    }
    ParsedArguments parsed = parseArguments(argc, argv, settings);
    if (parsed.exitCode != 0) {
        std::fputs(parsed.message.c_str(), console);
        return parsed.exitCode;
    }
    state.producer = kProducerText;

    // Files are opened by the names as typed; the echo line and the stored
    // names show them upper-cased. The default delta name is created as shown.
    FileNames& names = parsed.names;
    if (names.kvxName.empty()) {
        names.kvxName = upperCased(splitPath(names.newName).name + ".KVX");
    }
    const std::string oldShown = upperCased(names.oldName);
    const std::string newShown = upperCased(names.newName);
    const PathParts oldParts = splitPath(oldShown);
    const PathParts newParts = splitPath(newShown);
    const std::string storedOld = oldParts.name + oldParts.extension;
    const std::string storedNew = newParts.name + newParts.extension;

    std::fprintf(console, kEchoFormat, oldShown.c_str(), newShown.c_str(),
                 upperCased(names.kvxName).c_str());
    // With -O the chunk length may be chosen for the pair: its line comes
    // once it is known.
    if (!parsed.optimize) {
        std::fprintf(console, kSettingsFormat, settings.chunkLength, settings.resyncRange);
    }
    std::fprintf(console, "%s\n", kReadingOld);

    if (storedOld.size() > kMaxStoredText || storedNew.size() > kMaxStoredText ||
        state.producer.size() > kMaxStoredText) {
        return failWith(out, kExitNameTooLong, kNameTooLong);
    }

    // OLD, whole, with its CRC-32.
    kvx::FileId oldId;
    {
        // A FIFO or a device is refused before anything is read from it.
        kvx::FileHandle oldFile = kvx::openRegularFile(names.oldName).file;
        const auto oldStat = oldFile ? statRegular(oldFile.get()) : std::nullopt;
        if (!oldStat) {
            return failWith(out, kExitCantOpenOld, kCantOpenOld, {names.oldName, kvx::openErrorOf(names.oldName)});
        }
        if (oldStat->size > kMaxFileSize) {
            return failWith(out, kExitTooLarge, kOldTooLarge);
        }
        oldId = oldStat->id;
        state.oldSize = oldStat->size;
        state.oldImage.reset(new (std::nothrow) std::uint8_t[state.oldSize == 0 ? 1 : state.oldSize]);
        if (!state.oldImage) {
            return failWith(out, kExitOutOfMemory, kOutOfMemory);
        }
        const std::size_t size = static_cast<std::size_t>(state.oldSize);
        if (std::fread(state.oldImage.get(), 1, size, oldFile.get()) != size) {
            return failWith(out, kExitIoError, kCantReadOld, {names.oldName, streamError(oldFile.get())});
        }
        state.header.oldCrc = kvx::crc32Block(state.oldImage.get(), size, 0);
    }

    kvx::FileHandle newFile = kvx::openRegularFile(names.newName).file;
    const auto newStat = newFile ? statRegular(newFile.get()) : std::nullopt;
    if (!newStat) {
        return failWith(out, kExitCantOpenNew, kCantOpenNew, {names.newName, kvx::openErrorOf(names.newName)});
    }
    if (newStat->size > kMaxFileSize) {
        return failWith(out, kExitTooLarge, kNewTooLarge);
    }
    state.newFile = newFile.get();
    state.newSize = newStat->size;

    // -O plans over NEW whole, in memory.
    std::unique_ptr<std::uint8_t[]> newImage;
    std::vector<MatchSegment> segments;
    std::unique_ptr<SeedIndex> seeds;
    if (parsed.optimize) {
        const auto newBytes = static_cast<std::size_t>(state.newSize);
        newImage.reset(new (std::nothrow) std::uint8_t[newBytes == 0 ? 1 : newBytes]);
        if (!newImage) {
            return failWith(out, kExitOutOfMemory, kOutOfMemory);
        }
        if (std::fread(newImage.get(), 1, newBytes, newFile.get()) != newBytes) {
            return failWith(out, kExitIoError, kCantReadNew, {names.newName, streamError(newFile.get())});
        }
        const std::span<const std::uint8_t> oldData{state.oldImage.get(), static_cast<std::size_t>(state.oldSize)};
        seeds = std::make_unique<SeedIndex>(oldData);
        segments = findMatches(oldData, {newImage.get(), newBytes}, *seeds);
        if (!parsed.chunkLengthGiven) {
            settings.chunkLength = static_cast<std::int16_t>(
                chooseChunkLength({oldData, {newImage.get(), newBytes}, segments, seeds.get()}));
        }
        std::fprintf(console, kSettingsFormat, settings.chunkLength, settings.resyncRange);
    }

    // The delta file must never replace its own input.
    const auto kvxId = kvx::fileIdOf(names.kvxName);
    if (kvxId && (*kvxId == oldId || *kvxId == newStat->id)) {
        return failWith(out, kExitKvxIsInput, kKvxIsInput);
    }

    // Written beside its name and moved into place when complete: a failed
    // run leaves a delta file that was there before as it was. Whether it
    // can be put in place is known before any work is done.
    kvx::PendingFile delta(names.kvxName, ".korvex2");
    if (!delta.isOpen()) {
        return failWith(out, kExitCantCreateKvx, kCantCreateKvx, {delta.failedPath(), delta.error()});
    }
    state.kvxFile = delta.stream();
    std::setvbuf(state.kvxFile, nullptr, _IOFBF, 1 << 16);
    state.kvxDirectory = kvx::directoryOf(names.kvxName);

    kvx::KvxHeader& header = state.header;
    header.producerLength = static_cast<std::uint8_t>(state.producer.size());
    header.oldNameLength = static_cast<std::uint8_t>(storedOld.size());
    header.newNameLength = static_cast<std::uint8_t>(storedNew.size());
    header.newTimestamp = lastWriteOf(newFile.get());
    header.newSize = static_cast<std::uint32_t>(state.newSize);
    header.chunkLength = static_cast<std::uint16_t>(settings.chunkLength);

    state.writer.attach(state.kvxFile);
    // On an early return the delta stream closes before the writer dies;
    // detaching first keeps the writer's last flush away from it.
    struct Detach {
        kvx::BitWriter& writer;
        ~Detach() { writer.attach(nullptr); }
    } detach{state.writer};
    const kvx::HeaderBytes first = kvx::serializeHeader(header);
    state.writer.putBytes(first.data(), first.size());
    putText(state.writer, state.producer);
    putText(state.writer, storedOld);
    putText(state.writer, storedNew);

    errno = 0;
    const EncodeResult encoded =
        parsed.optimize
            ? encodePlanned(state, settings,
                            {{state.oldImage.get(), static_cast<std::size_t>(state.oldSize)},
                             {newImage.get(), static_cast<std::size_t>(state.newSize)},
                             segments, seeds.get()},
                            parsed.chunkLengthGiven)
            : encodeChunks(state, settings);
    const int encodeError = errno;
    if (encoded != EncodeResult::kOk) {
        // The progress line is still open: the message gets a line of its own.
        std::fputc('\n', console);
    }
    switch (encoded) {
        case EncodeResult::kOk:
            break;
        case EncodeResult::kReadError:
            return failWith(out, kExitIoError, kCantReadNew, {names.newName, streamError(state.newFile) != 0 ? encodeError : 0});
        case EncodeResult::kWriteError:
            return failWith(out, kExitIoError, kCantWriteKvx, {names.kvxName, encodeError});
        case EncodeResult::kOutOfMemory:
            return failWith(out, kExitOutOfMemory, kOutOfMemory);
    }
    header.controlLength = static_cast<std::uint32_t>(state.writer.byteCount());

    if (!writeHeaderAgain(state.kvxFile, header)) {
        return failWith(out, kExitIoError, kCantWriteKvx, {names.kvxName, errno});
    }
    if (!delta.finish(std::nullopt)) {
        return failWith(out, kExitIoError, kCantWriteKvx, {names.kvxName, delta.error()});
    }
    // Only the rename is left; it was checked to be possible up front.
    if (!delta.commit()) {
        return failWith(out, kExitCantCreateKvx, kCantCreateKvx, {names.kvxName, delta.error()});
    }
    std::fprintf(console, "%s\n", kDone);
    return kExitOk;
}

}  // namespace korvex
