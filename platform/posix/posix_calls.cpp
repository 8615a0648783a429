#include "system_calls.h"

#include <cerrno>
#include <unistd.h>

namespace kvx::system {

// The processors online: a system without an affinity call has no narrower
// set to offer.
int processorCount() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < 1 << 16 ? static_cast<int>(online) : 0;
}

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
