/*
 * Runs one rebuild from the command line. The arguments are split into switches and the rest, help
 * and version are answered first, then the banner is printed, and the remaining names are packed
 * into the delta, OLD and NEW slots. A ConsoleJob does the work. Its result code becomes the exit
 * status, and its message goes to the console, with an errno reason on the error stream.
 */
#include "cli.h"

#include <cstring>
#include <string>
#include <vector>

#include "apply_job.h"
#include "console_job.h"
#include "messages.h"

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

}  // namespace

int runApplier(int argc, char** argv, std::FILE* console, std::FILE* errors) {
    const Arguments args = readArguments(argc, argv);
    // Help wins over version when both are given; neither prints the banner, and both exit with 0.
    if (args.help) {
        printHelp(console);
        return 0;
    }
    if (args.version) {
        std::fprintf(console, "%s\n%s\n", kVersionLine, kLicenceLine);
        return 0;
    }
    printBanner(console);
    // The count includes empty arguments. With four arguments, one of them empty, the usage screen
    // still shows.
    if (args.rest.empty() || args.rest.size() > 3) {
        printUsage(console);
        return 0;
    }
    // Non-empty arguments fill the delta name, OLD's and NEW's in turn; an
    // empty one takes no place.
    std::string names[3];
    std::size_t filled = 0;
    for (const std::string& arg : args.rest) {
        // Empty arguments shift later names forward. For example, "d.kvx", "", "n" gives the names
        // d.kvx, n and an empty third, so "n" is taken as OLD.
        if (!arg.empty() && filled < 3) {
            names[filled++] = arg;
        }
    }
    // The console is flushed before the error stream gets its line, so the usage text comes first
    // when both streams reach one terminal.
    if (args.inPlace && filled == 3) {
        printUsage(console);
        std::fflush(console);
        std::fputs(kInPlaceWithNewNameLine, errors);
        return kInPlaceWithNewName;
    }
    ConsoleJob job(console);
    job.setInPlace(args.inPlace);
    const std::int16_t code = job.run(names[0], names[1], names[2]);
    std::fprintf(console, "%s\n", code == kOk ? kDone : job.errorMessage());
    // A reason line appears only when the job recorded an errno together with the path that
    // failed.
    if (code != kOk && job.failedErrno() != 0) {
        std::fflush(console);
        std::fprintf(errors, kReasonFormat, job.failedPath().c_str(), std::strerror(job.failedErrno()));
    }
    return code;
}

}  // namespace korply
