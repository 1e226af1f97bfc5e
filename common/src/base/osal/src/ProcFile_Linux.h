// Reading a small /proc file whole into the caller's buffer, without allocating. Safe
// to call from several threads.
#pragma once

#include <cstddef>

namespace Vantle::detail {

// Reads the file up to its end, or up to size - 1 bytes, into buffer and NUL-terminates
// what it read; reads interrupted by a signal are retried a bounded number of times.
// False when the file cannot be opened or read.
bool readProcFile(const char* path, char* buffer, size_t size);

}  // namespace Vantle::detail
