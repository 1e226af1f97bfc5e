// Stand-in of where macOS declares statfs and fstatfs (see CoreFoundation/CoreFoundation.h
// for what the stand-in is): the system's own record and calls, whose f_type a test sets
// through the file-system seam of fileUtil. A build on a Mac uses the system's header.
#pragma once

#include_next <sys/mount.h>

#include <sys/statfs.h>
