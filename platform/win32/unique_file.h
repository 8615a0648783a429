// New files under names no other file has, and C streams on Windows handles.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace kvx::win32 {

// Creates `directory` + `prefix` + "-" + six random characters, with the
// given extra flags and attributes (FILE_FLAG_DELETE_ON_CLOSE, say), open
// for reading and writing and shared for deletion. A stream on it; null
// with errno set on failure. `path` gets the file's path.
std::FILE* createUniqueFile(const std::string& directory, const std::string& prefix, unsigned long flags,
                            const char* mode, std::string& path);

// The time a FILETIME holds, and the reverse.
std::time_t timeOf(unsigned long low, unsigned long high);
void fileTimeOf(std::time_t when, unsigned long& low, unsigned long& high);

}  // namespace kvx::win32
