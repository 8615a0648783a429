/*
 * Allocates large zero-filled private anonymous mappings, advising large pages when asked, and
 * unmaps them; the caller passes the same size back when releasing.
 */
#include "large_array.h"

#include <sys/mman.h>

#include "system_calls.h"

namespace kvx {

void* allocateLargeMemory(std::size_t bytes, bool large) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    if (large) {
        system::adviseLargePages(memory, bytes);
    }
    return memory;
}

void releaseLargeMemory(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace kvx
