/*
 * Splits a path into drive, directory, name and extension, and upper-cases ASCII letters. The
 * driver uses both to derive the default delta name and the names it echoes.
 */
#include "name_parts.h"

namespace korvex {

PathParts splitPath(const std::string& path) {
    PathParts parts;
    std::size_t at = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        parts.drive = path.substr(0, 2);
        at = 2;
    }
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash >= at) {
        parts.directory = path.substr(at, slash + 1 - at);
        at = slash + 1;
    }
    const std::string rest = path.substr(at);
    // Only the last full stop counts. For example, "C:\dir\a.b.txt" gives drive C:, directory
    // \dir\, name a.b and extension .txt. A name like ".cfg" gives an empty name and ".cfg" as the
    // extension.
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos) {
        parts.name = rest;
    } else {
        parts.name = rest.substr(0, dot);
        parts.extension = rest.substr(dot);
    }
    return parts;
}

std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace korvex
