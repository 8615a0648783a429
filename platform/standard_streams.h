// Standard output and standard error as the programs write them.
#pragma once

#include <cstdio>

#include "opened_file.h"

namespace kvx {

// Makes both streams pass bytes as written: on Windows the C runtime would
// otherwise turn each '\n' into "\r\n", and the programs' lines would not
// be the same bytes as on other systems. Elsewhere there is nothing to do.
void useBinaryStandardStreams();

// Both streams as the programs start: bytes as written, and standard
// output shown at once on a terminal (progress) and fully buffered
// elsewhere.
inline void setUpStandardStreams() {
    useBinaryStandardStreams();
    if (isTerminal(stdout)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
}

}  // namespace kvx
