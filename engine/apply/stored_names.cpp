/*
 * Checks and resolves file names read from a delta file. isPlainFileName refuses names that could
 * reach outside the current directory. resolveIgnoringCase and newNameFor both prefer the name as
 * it exists, then the single case-insensitive match found by one directory scan in
 * lookUpIgnoringCase. newNameFor adds a lower-case fallback when nothing matches.
 */
#include "stored_names.h"

#include "names.h"

namespace korply {
namespace {

// Bytes 0x80 and above pass, so names in UTF-8 stay allowed.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // A drive prefix is refused even without a slash, e.g. "C:x".
    if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\\' || isControl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

namespace {

struct Lookup {
    std::string match;  // the last entry equal to the name ignoring case
    int matches = 0;    // how many there are, the exact one included
};

Lookup lookUpIgnoringCase(const std::string& name) {
    Lookup found;
    // A directory that cannot be read holds no match.
    (void)kvx::forEachEntry(".", [&](const char* entry) {
        if (kvx::equalIgnoringAsciiCase(entry, name)) {
            found.match = entry;
            ++found.matches;
        }
    });
    return found;
}

}  // namespace

std::string resolveIgnoringCase(const std::string& name) {
    if (kvx::nameExists(name)) {
        return name;
    }
    const Lookup found = lookUpIgnoringCase(name);
    // Two or more matches, such as "a.txt" and "A.txt" for "A.TXT", are ambiguous, so the name is
    // kept unchanged.
    return found.matches == 1 ? found.match : name;
}

std::string lowerCased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string newNameFor(const std::string& storedNewName, bool oldFoundInLowerCase) {
    if (kvx::nameExists(storedNewName)) {
        return storedNewName;
    }
    const Lookup found = lookUpIgnoringCase(storedNewName);
    if (found.matches == 1) {
        return found.match;
    }
    // Lower case applies only with no match at all; with several matches the stored name stays.
    return found.matches == 0 && oldFoundInLowerCase ? lowerCased(storedNewName) : storedNewName;
}

}  // namespace korply
