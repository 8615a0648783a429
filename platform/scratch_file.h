// Files that hold bytes on the way: anonymous scratch files, a stream over
// bytes in memory, and copying one file's bytes onto another's end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvx {

// A stream that reads the given bytes (which must outlive it); null
// without memory for it.
std::FILE* openMemoryReader(const std::uint8_t* data, std::size_t size);

// Copies count bytes from `from`'s start to the end of `to`: by the kernel
// where it can (the bytes need not pass through this process), the rest
// through a buffer. False on a failed read or write, with errno set.
bool appendFileContents(std::FILE* from, std::uint64_t count, std::FILE* to);

// Where temporary files go: $TMPDIR or /tmp, with a trailing slash.
std::string temporaryDirectory();

// An anonymous scratch file in a directory ("" for the current one), gone
// when it is closed; opened through the directory, so the directory's path
// may be as long as the system allows. Null on failure, with errno set.
std::FILE* openScratchFile(const std::string& directory);

}  // namespace kvx
