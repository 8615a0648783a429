// Opening files and what the system says of an open one: identity, size,
// permission bits, last-write time, whether it is a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "file_handle.h"
#include "status.h"

namespace kvx {

// Identity of a file on this system: two names for one file share it (the
// device and the inode, or on Windows the volume and the file index).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> fileIdOf(const std::string& path);
std::optional<FileId> fileIdOf(std::FILE* file);

// Size of an open regular file; nothing for anything else.
std::optional<std::uint64_t> regularFileSize(std::FILE* file);


// A regular file opened for reading ("rb"). Its kind is checked before
// anything is read and without waiting: opening a FIFO would wait for a
// writer, and a device such as /dev/zero never ends, so anything but a
// regular file is closed again and refused as kNotRegular.
// The error is the reason as openErrorOf gives it: errno, EISDIR, else 0.
struct OpenedFile : Status {
    OpenedFile() : Status{FileProblem::kCantOpen, 0} {}
    FileHandle file;  // only when ok()
    std::uint64_t size = 0;
};
OpenedFile openRegularFile(const std::string& path);

// Why a named file cannot be read, for the line that reports it: the errno
// of opening it for reading, EISDIR for a directory, 0 when it opens. It
// neither blocks on a FIFO nor reads a byte.
int openErrorOf(const std::string& path);

// The permission bits of an open file (with set-user-ID, set-group-ID and
// sticky bits); nothing when they cannot be read.
std::optional<unsigned> permissionsOf(std::FILE* file);

// The last-write time of an open file; nothing when it cannot be read.
std::optional<std::time_t> lastWriteTime(std::FILE* file);

// Whether the stream is a terminal (progress then shows at once).
bool isTerminal(std::FILE* file);

// The system's null device, opened for writing: what goes there is gone.
// Null on failure.
std::FILE* openNullDevice();

// Room on the disk for the first `bytes` bytes of a file about to be
// written, taken at once where the file system can (its size stays as it
// is). A file system that allocates as the bytes come spends that work
// again when the file replaces another (ext4 writes such a file out then).
void reserveRoom(std::FILE* file, std::uint64_t bytes);

}  // namespace kvx
