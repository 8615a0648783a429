#include "cli.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "file_handle.h"
#include "info_report.h"
#include "kvx/kvx.hpp"
#include "messages.h"
#include "opened_file.h"
#include "terminal_text.h"

namespace korply {
namespace {

void printBanner(std::FILE* out) {
    std::fprintf(out, kBannerFormat, kProgramDigit, kProgramVersion);
    std::fprintf(out, "%s\n", kCreditLine1);
    std::fprintf(out, "%s\n\n", kCreditLine2);
}

void printUsage(std::FILE* out) {
    for (const char* line : kUsageLines) {
        std::fprintf(out, "%s\n", line);
    }
}

void printHelp(std::FILE* out) {
    printUsage(out);
    for (const char* line : kHelpExtraLines) {
        std::fprintf(out, "%s\n", line);
    }
}

// Our own switches, wherever they stand: "--help", "--version",
// "--in-place", "--test", "--stdout", "--info", "--json" and "--quiet" are
// never file names (write ./--help for a file of that name). The other
// arguments, in order.
struct Arguments {
    bool help = false;
    bool version = false;
    bool inPlace = false;
    bool test = false;
    bool toStdout = false;
    bool info = false;
    bool json = false;
    bool quiet = false;
    std::vector<std::string> rest;
};

Arguments readArguments(int argc, char** argv) {
    Arguments args;
    const std::pair<const char*, bool Arguments::*> switches[] = {
        {"--help", &Arguments::help},   {"--version", &Arguments::version}, {"--in-place", &Arguments::inPlace},
        {"--test", &Arguments::test},   {"--stdout", &Arguments::toStdout}, {"--info", &Arguments::info},
        {"--json", &Arguments::json},   {"--quiet", &Arguments::quiet},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool taken = false;
        for (const auto& [name, flag] : switches) {
            if (arg == name) {
                args.*flag = true;
                taken = true;
            }
        }
        if (!taken) {
            args.rest.push_back(arg);
        }
    }
    return args;
}

// The line for switches given with what they don't go with, or null.
const char* misuseOf(const Arguments& args, std::size_t names) {
    const int ways = (args.inPlace ? 1 : 0) + (args.test ? 1 : 0) + (args.toStdout ? 1 : 0) + (args.info ? 1 : 0);
    if (ways > 1) {
        return kOneWayLine;
    }
    if (args.json && !args.info) {
        return kJsonWithoutInfoLine;
    }
    if (args.info && names != 1) {
        return kInfoTakesOneNameLine;
    }
    if ((args.test || args.toStdout) && names == 3) {
        return kNoNewNameLine;
    }
    if (args.inPlace && names == 3) {
        return kInPlaceWithNewNameLine;
    }
    return nullptr;
}

// The producer line and the progress bar, drawn from what the library
// reports: the bar at the decoding's start, a mark before each step's
// chunks, the line's end when decoding ends.
kvx::ApplyEvents consoleEvents(std::FILE* out) {
    kvx::ApplyEvents events;
    events.producerRead = [out](const std::string& producer) {
        std::fprintf(out, kProducerFormat, printable(producer).c_str());
    };
    events.decodingStarts = [out] {
        std::fprintf(out, kProgressBar);
        std::fprintf(out, kProgressStart);
    };
    events.step = [out](std::uint64_t, std::uint64_t) {
        std::fputc(kProgressMark, out);
        return true;
    };
    events.decodingEnds = [out] { std::fputc('\n', out); };
    return events;
}

// korply2's exit code for each outcome; its message is kErrorMessages'.
int exitCodeOf(kvx::ApplyCode code) {
    switch (code) {
        case kvx::ApplyCode::kOk:
            return kExitOk;
        case kvx::ApplyCode::kOutOfMemory:
            return kExitOutOfMemory;
        case kvx::ApplyCode::kCantOpenKvx:
            return kExitCantOpenKvx;
        case kvx::ApplyCode::kInvalidKvx:
            return kExitInvalidKvx;
        case kvx::ApplyCode::kVersionMismatch:
            return kExitVersionMismatch;
        case kvx::ApplyCode::kBadOldFile:
            return kExitBadOldFile;
        case kvx::ApplyCode::kCantOpenOld:
            return kExitCantOpenOld;
        case kvx::ApplyCode::kCantCreateNew:
            return kExitCantCreateNew;
        case kvx::ApplyCode::kNewCorrupted:
        case kvx::ApplyCode::kCancelled:  // korply2 never stops a run
            return kExitNewCorrupted;
        case kvx::ApplyCode::kSameFile:
            return kExitSameFile;
    }
    return kExitNewCorrupted;
}

const char* messageFor(int code) {
    if (code == kExitOk) {
        return kDone;
    }
    const auto index = static_cast<std::size_t>(code);
    return index < kErrorMessages.size() ? kErrorMessages[index] : "";
}

// The lines on standard error after a failure's message: the file and
// the system's reason, or what was wrong with the delta file; a hint for
// a delta file made from two versions of one file.
void printReasons(const kvx::ApplyResult& result, const std::string& delta, std::FILE* errors) {
    const std::string shownDelta = printableName(delta);
    if (result.systemError != 0) {
        std::fprintf(errors, kReasonFormat, printableName(result.path).c_str(), std::strerror(result.systemError));
    } else if (result.compressedProblem != kvx::CompressedProblem::kNone) {
        std::fprintf(errors, kReasonFormat, shownDelta.c_str(), kvx::compressedProblemText(result.compressedProblem));
    } else if (result.headerProblem != kvx::HeaderProblem::kNone) {
        std::fprintf(errors, kReasonFormat, shownDelta.c_str(), kvx::headerProblemText(result.headerProblem));
    } else if (result.deltaProblem == kvx::DeltaProblem::kNewCrcDiffers) {
        std::fprintf(errors, kCrcDiffersFormat, shownDelta.c_str(), static_cast<unsigned long>(result.rebuiltCrc),
                     static_cast<unsigned long>(result.recordedCrc));
    } else if (result.deltaProblem != kvx::DeltaProblem::kNone) {
        std::fprintf(errors, kReasonFormat, shownDelta.c_str(), kvx::deltaProblemText(result.deltaProblem));
    }
    if (result.code == kvx::ApplyCode::kSameFile && result.sameStoredNames) {
        std::fputs(kInPlaceHint, errors);
    }
}

// With --quiet everything but a failure's lines goes nowhere.
struct Consoles {
    std::FILE* shown;    // banner, producer, progress, closing message
    std::FILE* failure;  // a failure's message
};

}  // namespace

int runApplier(int argc, char** argv, std::FILE* console, std::FILE* errors) {
    const Arguments args = readArguments(argc, argv);
    if (args.help) {
        printHelp(console);
        return 0;
    }
    if (args.version) {
        std::fprintf(console, "%s\n%s\n", kVersionLine, kLicenceLine);
        return 0;
    }
    // Non-empty arguments fill the delta name, OLD's and NEW's in turn; an
    // empty one takes no place.
    std::string names[3];
    std::size_t filled = 0;
    for (const std::string& arg : args.rest) {
        if (!arg.empty() && filled < 3) {
            names[filled++] = arg;
        }
    }
    const bool usable = !args.rest.empty() && args.rest.size() <= 3;
    const char* misuse = usable ? misuseOf(args, filled) : nullptr;
    if (args.info && usable && misuse == nullptr) {
        return printInfo(names[0], args.json, console, errors);
    }
    // NEW on standard output: everything else goes to standard error.
    std::FILE* const out = args.toStdout ? errors : console;
    kvx::FileHandle nowhere(args.quiet ? kvx::openNullDevice() : nullptr);
    const Consoles consoles{nowhere ? nowhere.get() : out, out};
    printBanner(consoles.shown);
    if (!usable) {
        printUsage(consoles.failure);
        return 0;
    }
    if (misuse != nullptr) {
        printUsage(consoles.failure);
        std::fflush(consoles.failure);
        std::fputs(misuse, errors);
        return kInPlaceWithNewName;
    }
    kvx::ApplyFiles files{names[0], names[1], names[2], args.inPlace};
    files.checkOnly = args.test;
    files.newStream = args.toStdout ? console : nullptr;
    const kvx::ApplyResult result = kvx::apply(files, consoleEvents(consoles.shown), kProgressSteps);
    const int code = exitCodeOf(result.code);
    std::fprintf(code == kExitOk ? consoles.shown : consoles.failure, "%s\n", messageFor(code));
    if (code != kExitOk) {
        std::fflush(consoles.failure);
        printReasons(result, names[0], errors);
    }
    return code;
}

}  // namespace korply
