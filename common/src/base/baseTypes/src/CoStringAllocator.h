// Fault-injection seam of the library's own strings (CoString, and the client API's
// VantleStr): the functions through which they obtain memory. Only tests replace them (to
// make one allocation fail), and only while one thread runs; the library itself never
// does. Not part of the public interface.
#pragma once

#include <cstddef>

namespace Vantle::detail {

struct CoStringAllocator {
    void* (*allocate)(std::size_t size);
    void* (*reallocate)(void* block, std::size_t size);
};

// Installs `allocator` and returns the one it replaces; malloc and realloc at start.
CoStringAllocator setCoStringAllocator(const CoStringAllocator& allocator);

// The functions installed now.
const CoStringAllocator& coStringAllocator();

}  // namespace Vantle::detail
