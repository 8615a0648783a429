#include <cstdio>

#include "cli.h"
#include "opened_file.h"
#include "program_arguments.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    kvx::useBinaryStandardStreams();
    // Progress shows at once on a terminal; elsewhere output is fully buffered.
    if (kvx::isTerminal(stdout)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
    kvx::ProgramArguments arguments(argc, argv);
    return korply::runApplier(arguments.count(), arguments.values(), stdout);
}
