// Aligned blocks on macOS, which has no memalign.
#include <cstdlib>

#include "BufferAllocator.h"
#include "CoSystem.h"

namespace Vantle {

void* BufferAllocator::allocate(size_t size, size_t alignment, bool) {
    if (alignment == 0)
        alignment = CoSystem::getPageSize();
    // posix_memalign wants a power of two that is a multiple of the size of a pointer.
    size_t accepted = sizeof(void*);
    while (accepted < alignment)
        accepted <<= 1;
    void* block = nullptr;
    return ::posix_memalign(&block, accepted, size) == 0 ? block : nullptr;
}

void BufferAllocator::free(void* block) {
    ::free(block);
}

}  // namespace Vantle
