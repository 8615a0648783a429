#include <cstdio>

#include "cli.h"
#include "file_util.h"

int main(int argc, char** argv) {
    // Progress shows at once on a terminal; elsewhere output is fully buffered.
    if (kvx::isTerminal(stdout)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
    return korply::runApplier(argc, argv, stdout);
}
