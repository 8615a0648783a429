// Small file-system helpers shared by both programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Whether anything, a dangling link included, has this name.
bool nameExists(const std::string& path);

// Calls visit with the name of every entry of a directory ("." and ".."
// included); false when the directory cannot be read.
bool forEachEntry(const char* directory, const std::function<void(const char* name)>& visit);

// Copies count bytes from `from`'s start to the end of `to`: by the kernel
// where it can (the bytes need not pass through this process), the rest
// through a buffer. False on a failed read or write, with errno set.
bool appendFileContents(std::FILE* from, std::uint64_t count, std::FILE* to);

// Room on the disk for the first `bytes` bytes of a file about to be
// written, taken at once where the file system can (its size stays as it
// is). A file system that allocates as the bytes come spends that work
// again when the file replaces another (ext4 writes such a file out then).
void reserveRoom(std::FILE* file, std::uint64_t bytes);

// A stream that reads the given bytes (which must outlive it); null
// without memory for it.
std::FILE* openMemoryReader(const std::uint8_t* data, std::size_t size);

// A stream whose bytes are collected in memory.
class MemoryWriter {
public:
    MemoryWriter();
    ~MemoryWriter();
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;

    std::FILE* stream() const { return file_; }  // null without memory
    // Closes the stream and moves what was written into out; false when a
    // write failed.
    bool take(std::vector<std::uint8_t>& out);

private:
    std::FILE* file_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Where temporary files go: $TMPDIR or /tmp, with a trailing slash.
std::string temporaryDirectory();

// An anonymous scratch file in a directory ("" for the current one), gone
// when it is closed; opened through the directory, so the directory's path
// may be as long as the system allows. Null on failure, with errno set.
std::FILE* openScratchFile(const std::string& directory);

}  // namespace kvx
