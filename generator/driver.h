#pragma once

#include <cstdio>

namespace korvex {

// The whole program: returns its exit code.
int runGenerator(int argc, const char* const* argv, std::FILE* console);

}  // namespace korvex
