#pragma once

#include <cstdio>

namespace korvex {

// The whole program: returns its exit code. The line that names a failed
// file and the system's reason goes to `errors`.
int runGenerator(int argc, const char* const* argv, std::FILE* console, std::FILE* errors = stderr);

}  // namespace korvex
