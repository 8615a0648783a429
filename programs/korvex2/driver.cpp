#include "driver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "console_report.h"
#include "file_handle.h"
#include "opened_file.h"
#include "kvx/kvx.hpp"
#include "generation_exit.h"
#include "messages.h"

namespace korvex {
namespace {

void printBanner(std::FILE* out) {
    std::fprintf(out, kBannerFormat, kProgramDigit, kProgramVersion);
    std::fprintf(out, "%s\n", kCreditLine1);
    std::fprintf(out, "%s\n", kCreditLine2);
}

void printUsage(std::FILE* out, const Switches& settings) {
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
    printUsage(out, Switches{});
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

// With --quiet, console is the null device: only a failure's lines show.
struct Outputs {
    std::FILE* console;  // banner, echo, settings, progress, closing message
    std::FILE* failure;  // a failure's message
    std::FILE* errors;
};

// The failure's message on the console; then, when the system gave a
// reason, one more line with the file and that reason on the error stream.
int failWith(const Outputs& out, const kvx::GenerateResult& result) {
    const Exit exit = exitFor(result.code);
    std::fprintf(out.failure, "%s\n", exit.message);
    if (result.systemError != 0) {
        std::fflush(out.failure);
        std::fprintf(out.errors, kReasonFormat, result.path.c_str(), std::strerror(result.systemError));
    }
    return exit.code;
}

// The names as the program shows them: files are opened by the names as
// typed; the echo line shows them upper-cased (the library stores them so),
// and the default delta name is created as shown.
struct RunNames {
    FileNames files;
    std::string oldShown;
    std::string newShown;
};

RunNames namesOf(FileNames files) {
    if (files.kvxName.empty()) {
        files.kvxName = upperCased(splitPath(files.newName).name + ".KVX");
    }
    return {files, upperCased(files.oldName), upperCased(files.newName)};
}

// The switches as the library takes them: with -O and no -C the chunk
// length is chosen for the pair.
kvx::GenerateSettings librarySettings(const Switches& switches) {
    kvx::GenerateSettings given;
    given.chunkLength = switches.optimize && !switches.chunkLengthGiven ? 0 : switches.chunkLength;
    given.resyncRange = switches.resyncRange;
    given.forceResync = switches.forceResync;
    given.optimize = switches.optimize;
    given.compress = switches.compressionLevel >= 0;
    given.compressionLevel = given.compress ? switches.compressionLevel : 0;
    return given;
}

// What korvex2 shows while the delta is written. With -O the chunk length
// may be chosen for the pair: its settings line comes once it is known.
kvx::GenerateEvents consoleEvents(std::FILE* console, std::FILE* failure, const Switches& switches) {
    kvx::GenerateEvents events;
    if (switches.optimize) {
        events.chunkLengthKnown = [console, range = switches.resyncRange](int chunkLength) {
            std::fprintf(console, kSettingsFormat, chunkLength, range);
        };
    }
    events.encodingStarts = [console] { printWorking(console); };
    events.progress = [console](const kvx::GenerateProgress& progress) {
        printProgress(console, progress);
        return true;
    };
    // The progress line is still open: the message gets a line of its own.
    events.encodingStopped = [console, failure] { std::fputc('\n', console == failure ? console : failure); };
    events.encoded = [console, shown = switches.showStatistics](const kvx::GenerateProgress& end,
                                                                     const kvx::GenerateStatistics& statistics) {
        printFinished(console, end, statistics, shown);
    };
    return events;
}

// The echo and settings lines, then the generation.
int generate(const Outputs& out, const Switches& switches, const RunNames& names) {
    std::FILE* console = out.console;
    std::fprintf(console, kEchoFormat, names.oldShown.c_str(), names.newShown.c_str(),
                 upperCased(names.files.kvxName).c_str());
    if (!switches.optimize) {
        std::fprintf(console, kSettingsFormat, switches.chunkLength, switches.resyncRange);
    }
    std::fprintf(console, "%s\n", kReadingOld);
    const kvx::GenerateFiles files{names.files.oldName, names.files.newName, names.files.kvxName};
    const kvx::GenerateResult result =
        kvx::generate(files, librarySettings(switches), consoleEvents(console, out.failure, switches));
    if (!result.ok()) {
        return failWith(out, result);
    }
    if (switches.compressionLevel >= 0) {
        const kvx::GenerateStatistics& made = result.statistics;
        const std::uint64_t percent = made.deltaSize == 0 ? 100 : made.compressedSize * 100 / made.deltaSize;
        std::fprintf(console, kCompressedFormat, static_cast<unsigned long long>(made.compressedSize),
                     static_cast<int>(percent));
    }
    std::fprintf(console, "%s\n", kDone);
    return kExitOk;
}

}  // namespace

int runGenerator(int argc, const char* const* argv, std::FILE* console, std::FILE* errors) {
    if (answeredConventionalSwitch(argc, argv, console)) {
        return kExitOk;
    }
    // --quiet, ours, wherever it stands; the rest as they are.
    std::vector<const char*> kept(argv, argv + argc);
    const auto quietAt = std::remove_if(kept.begin() + 1, kept.end(),
                                        [](const char* arg) { return std::strcmp(arg, kQuietSwitch) == 0; });
    const bool quiet = quietAt != kept.end();
    kept.erase(quietAt, kept.end());
    argc = static_cast<int>(kept.size());
    argv = kept.data();
    kvx::FileHandle nowhere(quiet ? kvx::openNullDevice() : nullptr);
    const Outputs out{nowhere ? nowhere.get() : console, console, errors};
    console = out.console;
    printBanner(console);
    // Our own switches come on top of the six arguments the usage allows.
    int counted = argc;
    for (int i = 1; i < argc; ++i) {
        counted -= isOwnSwitch(argv[i]) ? 1 : 0;
    }
    if (counted < 3 || counted > 7) {
        printUsage(out.failure, Switches{});
        return kExitOk;
    }
    ParsedArguments parsed = parseArguments(argc, argv);
    if (parsed.exitCode != 0) {
        std::fputs(parsed.message.c_str(), out.failure);
        return parsed.exitCode;
    }
    const RunNames names = namesOf(std::move(parsed.names));
    return generate(out, parsed.switches, names);
}

}  // namespace korvex
