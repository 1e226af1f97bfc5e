// What the platform bodies of CoFileIO::Preallocator share: file-system detection through
// statfs (and its test seam), with the platform's table of statfs type numbers, and the
// pieces of the preallocation routines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "CoFileIO.h"

namespace Vantle::fileSystemDetection {

// The kind of a statfs type number on this platform; `known` false for a number the
// platform has no kind for (which gives Generic). Defined by each platform.
CoFileIO::Preallocator::FileSystem kindOfType(unsigned long type, bool& known);

// The routine of METHOD_NONE: does nothing and succeeds.
bool preallocateNothing(FILE* file, uint64_t offset, uint64_t length, std::string& error);
// The descriptor of an open stream; false with the reason in `error` when it has none.
bool descriptorOf(FILE* file, int& fd, std::string& error);

}  // namespace Vantle::fileSystemDetection
