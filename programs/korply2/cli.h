#pragma once

#include <cstdio>

namespace korply {

// The whole program: banner, arguments, one rebuild, the closing message.
// Returns the exit status: 0 after "<Done!>", the usage screen, --help or
// --version, else the error code. The line that names a failed file and the
// system's reason goes to `errors`.
int runApplier(int argc, char** argv, std::FILE* console, std::FILE* errors = stderr);

}  // namespace korply
