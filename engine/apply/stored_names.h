// Names that come from a delta file are outside input.
#pragma once

#include <string>

namespace korply {

// A plain file name: not empty, not "." or "..", no slash, backslash, drive
// prefix or control character. Anything else could point outside the
// current directory or drive the terminal.
bool isPlainFileName(const std::string& name);

// The name as it exists, else the single entry of the current directory
// that equals it ignoring the case of a to z, else the name unchanged.
// Mirrors a file system that ignores case, for names the generator stored
// upper-cased.
std::string resolveIgnoringCase(const std::string& name);

// The letters A to Z become a to z; every other byte stays.
std::string lowerCased(std::string text);

// NEW's name from its stored name: as resolveIgnoringCase finds it; where
// no entry matches it even ignoring case, in lower case when OLD's stored
// name was found in lower case (a directory of lower-case names gets a
// lower-case NEW), else as stored.
std::string newNameFor(const std::string& storedNewName, bool oldFoundInLowerCase);

}  // namespace korply
