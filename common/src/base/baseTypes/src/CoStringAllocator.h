// How the library's own strings (CoString, and the client API's VantleStr) obtain memory:
// malloc and realloc, unless a test has replaced them (seams/StringAllocatorSeam.h). Not
// part of the public interface. Safe from any thread.
#pragma once

#include <cstddef>

namespace Vantle::detail {

void* stringAllocate(std::size_t size);
void* stringReallocate(void* block, std::size_t size);

}  // namespace Vantle::detail
