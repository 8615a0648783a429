#include "driver.h"

#include <cstring>
#include <string>

#include "command_line.h"
#include "console_report.h"
#include "generation.h"
#include "generation_exit.h"
#include "messages.h"

namespace korvex {
namespace {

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

struct Outputs {
    std::FILE* console;
    std::FILE* errors;
};

// The failure's message on the console; then, when the system gave a
// reason, one more line with the file and that reason on the error stream.
int failWith(const Outputs& out, const Failure& failure) {
    const Exit exit = exitFor(failure.problem);
    std::fprintf(out.console, "%s\n", exit.message);
    if (failure.error != 0) {
        std::fflush(out.console);
        std::fprintf(out.errors, kReasonFormat, failure.path.c_str(), std::strerror(failure.error));
    }
    return exit.code;
}

// The names as the program shows and stores them: files are opened by the
// names as typed; the echo line and the stored names show them upper-cased,
// and the default delta name is created as shown.
struct RunNames {
    FileNames files;
    std::string oldShown;
    std::string newShown;
};

RunNames namesOf(FileNames files, Generation& run) {
    if (files.kvxName.empty()) {
        files.kvxName = upperCased(splitPath(files.newName).name + ".KVX");
    }
    RunNames names{files, upperCased(files.oldName), upperCased(files.newName)};
    const PathParts oldParts = splitPath(names.oldShown);
    const PathParts newParts = splitPath(names.newShown);
    run.storedOld = oldParts.name + oldParts.extension;
    run.storedNew = newParts.name + newParts.extension;
    return names;
}

// What korvex2 shows while the delta is written.
GenerationEvents consoleEvents(std::FILE* console) {
    GenerationEvents events;
    events.encodingStarts = [console] { printWorking(console); };
    // The progress line is still open: the message gets a line of its own.
    events.encodingFailed = [console] { std::fputc('\n', console); };
    events.progress = [console](const EncodeProgress& progress) {
        printProgress(console, progress);
        return true;
    };
    return events;
}

// The echo and settings lines, then each step in turn until one fails.
int generate(const Outputs& out, Generation& run, const RunNames& names) {
    std::FILE* console = out.console;
    std::fprintf(console, kEchoFormat, names.oldShown.c_str(), names.newShown.c_str(),
                 upperCased(names.files.kvxName).c_str());
    // With -O the chunk length may be chosen for the pair: its line comes
    // once it is known.
    if (!run.optimize) {
        std::fprintf(console, kSettingsFormat, run.settings.chunkLength, run.settings.resyncRange);
    }
    std::fprintf(console, "%s\n", kReadingOld);
    Step failed = checkStoredTexts(run);
    failed = failed ? failed : readOldFile(run, names.files.oldName);
    failed = failed ? failed : openNewFile(run, names.files.newName);
    if (!failed && run.optimize) {
        failed = planOptimized(run);
        if (!failed) {
            std::fprintf(console, kSettingsFormat, run.settings.chunkLength, run.settings.resyncRange);
        }
    }
    failed = failed ? failed : createDeltaFile(run, names.files.kvxName);
    failed = failed ? failed : writeDelta(run, consoleEvents(console));
    if (!failed) {
        printFinished(console, run.state.statistics, run.settings.showStatistics == 1);
        failed = finishDeltaFile(run);
    }
    if (failed) {
        return failWith(out, *failed);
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
    Generation run;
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
    const RunNames names = namesOf(std::move(parsed.names), run);
    run.state.producer = kProducerText;
    return generate({console, errors}, run, names);
}

}  // namespace korvex
