/*
 * Prepares the standard streams, takes the program's arguments, and runs korply2 with stdout as
 * console.
 */
#include <cstdio>

#include "cli.h"
#include "program_arguments.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    kvx::setUpStandardStreams();
    kvx::ProgramArguments arguments(argc, argv);
    return korply::runApplier(arguments.count(), arguments.values(), stdout);
}
