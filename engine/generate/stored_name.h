// How a file's name is stored in the delta file.
#pragma once

#include <string>

namespace korvex {

// The path's last component (after a drive letter and colon and the last
// slash or backslash), with the letters a to z made A to Z.
std::string storedNameOf(const std::string& path);

}  // namespace korvex
