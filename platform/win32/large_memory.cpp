#include "large_array.h"

#include <windows.h>

namespace kvx {

// Committed pages come zero-filled. Large pages need a privilege that
// ordinary users lack, so none are asked for.
void* allocateLargeMemory(std::size_t bytes, bool) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseLargeMemory(void* memory, std::size_t) { ::VirtualFree(memory, 0, MEM_RELEASE); }

}  // namespace kvx
