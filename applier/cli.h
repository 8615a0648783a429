#pragma once

#include <cstdio>

namespace korply {

// The whole program: banner, arguments, one rebuild, the closing message.
// Returns the exit status: 0 after "<Done!>" or the usage screen, else the
// error code.
int runApplier(int argc, char** argv, std::FILE* console);

}  // namespace korply
