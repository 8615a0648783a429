// Standard output and standard error as the programs write them.
#pragma once

namespace kvx {

// Makes both streams pass bytes as written: on Windows the C runtime would
// otherwise turn each '\n' into "\r\n", and the programs' lines would not
// be the same bytes as on other systems. Elsewhere there is nothing to do.
void useBinaryStandardStreams();

}  // namespace kvx
