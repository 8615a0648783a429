/*
 * Windows versions of the system calls: the processor count covers the active processors of all
 * groups, and each other call reports failure, returns zero or does nothing.
 */
#include "system_calls.h"

#include <cerrno>
#include <windows.h>

namespace kvx::system {

int processorCount() { return static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

bool randomBits(std::uint64_t&) { return false; }

std::uint64_t copyInKernel(int, std::int64_t&, int, std::int64_t&, std::uint64_t) { return 0; }

int openAnonymousFile(int) { return -1; }

int linkAnonymousFile(int, int, const char*) {
    errno = ENOTSUP;
    return -1;
}

bool changeForbidden(int, const char*) { return false; }

void adviseLargePages(void*, std::size_t) {}

void reserveRoom(int, std::uint64_t) {}

}  // namespace kvx::system
