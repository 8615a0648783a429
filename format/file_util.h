// Small file-system helpers shared by both programs.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kvx {

// Identity of a file on this system: two names for one file share it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> fileIdOf(const std::string& path);
std::optional<FileId> fileIdOf(std::FILE* file);

// Size of an open regular file; nothing for anything else.
std::optional<std::uint64_t> regularFileSize(std::FILE* file);

// The directory part of a path with its trailing slash ("" for none), as
// the system sees it: only '/' separates.
std::string directoryOf(const std::string& path);

// Compares two names with the letters a to z taken as A to Z.
bool equalIgnoringAsciiCase(const std::string& a, const std::string& b);

// Removes a file when a signal ends the program before the file is
// complete. One path at a time; the text must outlive the registration.
void removeOnSignal(const char* path);
void keepOnSignal();

}  // namespace kvx
