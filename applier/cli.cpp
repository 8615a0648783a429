#include "cli.h"

#include <string>

#include "apply_job.h"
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

}  // namespace

int runApplier(int argc, char** argv, std::FILE* console) {
    printBanner(console);
    if (argc < 2 || argc > 4) {
        printUsage(console);
        return 0;
    }
    // Non-empty arguments fill the delta name, OLD's and NEW's in turn; an
    // empty one takes no place.
    std::string names[3];
    for (int i = 1; i < argc; ++i) {
        for (std::string& name : names) {
            if (name.empty()) {
                name = argv[i];
                break;
            }
        }
    }
    ApplyJob job(console);
    const std::int16_t code = job.run(names[0], names[1], names[2]);
    std::fprintf(console, "%s\n", code == kOk ? kDone : job.errorMessage());
    return code;
}

}  // namespace korply
