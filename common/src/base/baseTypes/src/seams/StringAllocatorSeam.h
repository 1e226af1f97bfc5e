// Test seam of the library's own strings (CoString, and the client API's VantleStr): the
// functions through which they obtain memory can be replaced, so that an allocation that
// fails, which this machine does not produce on demand, can be shown. Not part of the
// library's interface. Set it while no other thread makes strings.
#pragma once

#include <cstddef>

namespace Vantle::stringAllocatorSeam {

using AllocateFunction = void* (*)(std::size_t size);
using ReallocateFunction = void* (*)(void* block, std::size_t size);

// Null restores malloc and realloc.
void setAllocate(AllocateFunction allocateFunction, ReallocateFunction reallocateFunction);

}  // namespace Vantle::stringAllocatorSeam
