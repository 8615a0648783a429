// The parts of a path and upper-casing, as korvex2 names its delta file and
// echoes the names (the library stores names by the same rule).
#pragma once

#include <string>

namespace korvex {

// The four parts of a path: a drive is a letter and a colon at the start;
// the directory runs to the last slash or backslash; the extension starts at
// the last full stop of what remains.
struct PathParts {
    std::string drive;
    std::string directory;
    std::string name;
    std::string extension;
};
PathParts splitPath(const std::string& path);

// The letters a to z become A to Z; every other byte stays.
std::string upperCased(std::string text);

}  // namespace korvex
