// Names in the file system: a path's directory, comparing names, listing a
// directory, making a new unique name in one.
#pragma once

#include <functional>
#include <string>

namespace kvx {

// The directory part of a path with its trailing separator ("" for none),
// as the system sees it: only '/' separates on POSIX; on Windows '\\', '/'
// and the colon after a drive letter do.
std::string directoryOf(const std::string& path);
// The directory a file of that path is in, as a message names it: "." for
// the current one.
std::string directoryShown(const std::string& path);

// Compares two names with the letters a to z taken as A to Z.
bool equalIgnoringAsciiCase(const std::string& a, const std::string& b);

// Opens the directory part of a path for the *at calls ("" is the current
// directory); -1 with errno set on failure.
int openDirectoryOf(const std::string& path);

// Creates a new file `prefix` + "-" + six random characters in the
// directory open as directoryFd, readable and writable by the owner only.
// Returns its descriptor and sets `name`, or -1 with errno set.
int createUniqueFile(int directoryFd, const std::string& prefix, std::string& name);

// Calls attempt with names `prefix` + "-" + six random characters, setting
// `name` to each, until one is not taken: the first result other than -1
// with errno EEXIST, or -1 after many names taken.
int withUniqueName(const std::string& prefix, std::string& name, const std::function<int(const char* name)>& attempt);

// Whether anything, a dangling link included, has this name.
bool nameExists(const std::string& path);

// Calls visit with the name of every entry of a directory ("." and ".."
// included); false when the directory cannot be read.
bool forEachEntry(const char* directory, const std::function<void(const char* name)>& visit);

}  // namespace kvx
