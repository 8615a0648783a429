#include "cli.h"

#include <cstring>
#include <string>
#include <vector>

#include "kvx/kvx.hpp"
#include "messages.h"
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

// Our own switches, wherever they stand: "--help", "--version" and
// "--in-place" are never file names (write ./--help for a file of that
// name). The other arguments, in order.
struct Arguments {
    bool help = false;
    bool version = false;
    bool inPlace = false;
    std::vector<std::string> rest;
};

Arguments readArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            args.help = true;
        } else if (arg == "--version") {
            args.version = true;
        } else if (arg == "--in-place") {
            args.inPlace = true;
        } else {
            args.rest.push_back(arg);
        }
    }
    return args;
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
    printBanner(console);
    if (args.rest.empty() || args.rest.size() > 3) {
        printUsage(console);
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
    if (args.inPlace && filled == 3) {
        printUsage(console);
        std::fflush(console);
        std::fputs(kInPlaceWithNewNameLine, errors);
        return kInPlaceWithNewName;
    }
    const kvx::ApplyResult result =
        kvx::apply({names[0], names[1], names[2], args.inPlace}, consoleEvents(console), kProgressSteps);
    const int code = exitCodeOf(result.code);
    std::fprintf(console, "%s\n", messageFor(code));
    if (code != kExitOk && result.systemError != 0) {
        std::fflush(console);
        std::fprintf(errors, kReasonFormat, result.path.c_str(), std::strerror(result.systemError));
    } else if (result.compressedProblem != kvx::CompressedProblem::kNone) {
        std::fflush(console);
        std::fprintf(errors, kReasonFormat, result.path.c_str(), kvx::compressedProblemText(result.compressedProblem));
    }
    return code;
}

}  // namespace korply
