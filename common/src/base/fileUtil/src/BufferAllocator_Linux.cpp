// Aligned blocks on Linux.
#include <malloc.h>

#include <cstdlib>

#include "BufferAllocator.h"
#include "CoSystem.h"

namespace Vantle {

void* BufferAllocator::allocate(size_t size, size_t alignment, bool) {
    if (alignment == 0)
        alignment = CoSystem::getPageSize();
    // memalign reports failure as null, which passes straight to the caller, and its blocks can go
    // back through plain free.
    return ::memalign(alignment, size);
}

void BufferAllocator::free(void* block) {
    ::free(block);
}

}  // namespace Vantle
