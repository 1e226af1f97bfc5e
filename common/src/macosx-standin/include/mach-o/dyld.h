// Stand-in of the dyld image list of macOS (see CoreFoundation/CoreFoundation.h for what
// the stand-in is): the paths of the images loaded into the process, the program first.
// A build on a Mac uses the system's header instead.
#pragma once

#include <cstdint>

extern "C" {

uint32_t _dyld_image_count(void);
// Null for an index at or past the count.
const char* _dyld_get_image_name(uint32_t index);

}  // extern "C"
