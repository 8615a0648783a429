/*
 * Reduces a path to its last component, after any drive prefix, and uppercases only ASCII a to z,
 * leaving other bytes as they are.
 */
#include "stored_name.h"

namespace korvex {

std::string storedNameOf(const std::string& path) {
    std::size_t at = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        at = 2;
    }
    const std::size_t slash = path.find_last_of("/\\");
    // E.g. "c:\dir\a.txt": the last backslash is at 6, giving "A.TXT".
    if (slash != std::string::npos && slash >= at) {
        at = slash + 1;
    }
    std::string name = path.substr(at);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

}  // namespace korvex
