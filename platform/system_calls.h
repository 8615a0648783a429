// The calls that some systems offer beyond POSIX, each with a plain answer
// where the system built for has none; the build picks linux/ or posix/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::system {

// Processors this process may run on; 0 when the system does not say.
int processorCount();

// Random bits for a file name; false where the system gives none.
bool randomBits(std::uint64_t& bits);

// Copies up to count bytes from `from` at `in` to `to` at `out` without
// passing them through this process, moving both offsets; the count copied,
// 0 where the kernel or the file system does not offer it.
std::uint64_t copyInKernel(int from, std::int64_t& in, int to, std::int64_t& out, std::uint64_t count);

// A file without a name in the directory open as directoryFd, read and
// write; -1 where the file system cannot make one.
int openAnonymousFile(int directoryFd);

// Gives the file of openAnonymousFile, open as fd, the name `name` in the
// directory open as directoryFd; 0, or -1 with errno set (EEXIST when the
// name is taken).
int linkAnonymousFile(int fd, int directoryFd, const char* name);

// Whether the entry `name` in the directory open as directoryFd ("." for
// the directory itself) is marked append-only or immutable, so that it may
// not be replaced (a file) or no entry in it may be (a directory); false
// where the system cannot tell.
bool changeForbidden(int directoryFd, const char* name);

// Asks for large pages for an anonymous mapping that is read at random.
void adviseLargePages(void* memory, std::size_t bytes);

// Gives an open file its first `bytes` bytes of room on the disk now,
// leaving its size alone; nothing where the file system cannot.
void reserveRoom(int fd, std::uint64_t bytes);

}  // namespace kvx::system
