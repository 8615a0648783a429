/*
 * Shows a path's directory for messages and compares names with only the ASCII letters folded to
 * upper case.
 */
#include "names.h"

namespace kvx {

std::string directoryShown(const std::string& path) {
    const std::string directory = directoryOf(path);
    return directory.empty() ? "." : directory;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Other bytes, such as the bytes of UTF-8 letters, must match exactly.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace kvx
