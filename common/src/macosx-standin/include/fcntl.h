// Stand-in of the macOS additions to <fcntl.h> (see CoreFoundation/CoreFoundation.h for
// what the stand-in is): F_PREALLOCATE with its store record and F_NOCACHE, on top of the
// system's own header. A build on a Mac uses the system's header alone.
#pragma once

#include_next <fcntl.h>

#include <sys/types.h>

enum { F_PREALLOCATE = 42, F_NOCACHE = 48 };
enum { F_ALLOCATECONTIG = 0x00000002, F_ALLOCATEALL = 0x00000004 };
enum { F_PEOFPOSMODE = 3 };

typedef struct fstore {
    unsigned int fst_flags;
    int fst_posmode;
    off_t fst_offset;
    off_t fst_length;
    off_t fst_bytesalloc;
} fstore_t;

#ifdef __cplusplus
// The two macOS commands go to the stand-in; these forms pass every other command on to
// the system's fcntl unchanged.
int fcntl(int fd, int command, fstore_t* store);
int fcntl(int fd, int command, int value);
#endif
