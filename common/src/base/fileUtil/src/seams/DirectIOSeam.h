// Test seam of direct I/O: the read and write system calls behind CoDirectIO can be
// replaced, to count chunks and to produce interrupted, short, refused and failing
// transfers that a healthy disk does not. Not part of the library's interface. Set it
// while no other thread transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Vantle::directIOSeam {

using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t size);
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);

// Null restores the system call.
void setReadWrite(ReadFunction readFunction, WriteFunction writeFunction);

}  // namespace Vantle::directIOSeam
