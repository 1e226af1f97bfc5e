// Test seam of file-system detection: the statfs calls behind
// CoFileIO::Preallocator::findFileSystem can be replaced, so that file systems this
// machine does not have (XFS, NFS, SMB, APFS) can be presented to the code that depends
// on them. Not part of the library's interface. Set it while no other thread detects.
#pragma once

#if defined(VANTLE_MACOSX_BODIES)
#include <sys/mount.h>
#else
#include <sys/vfs.h>
#endif

namespace Vantle::fileSystemSeam {

using StatfsFunction = int (*)(const char* path, struct statfs* info);
using FstatfsFunction = int (*)(int fd, struct statfs* info);

// Null restores the system call.
void setStatfs(StatfsFunction statfsFunction, FstatfsFunction fstatfsFunction);

// The calls of the platform bodies: the replacement when one is set, else the system's.
int callStatfs(const char* path, struct statfs* info);
int callFstatfs(int fd, struct statfs* info);

}  // namespace Vantle::fileSystemSeam
