// Path operations that stand on other file services: the case-insensitive existence
// test (directory scanner), moving a file across file systems (direct I/O and buffers)
// and handing a file made by a root process to the real user. No lock of their own;
// one path object is used by one thread at a time.
#pragma once

#include "CoFilePath.h"

namespace Vantle {

// True when `path` exists under some form of its components that differs only in case;
// `found` receives that form. Throws only what the plain existence tests of the path and
// its directories throw.
bool existsIgnoringCase(const CoFilePath& path, CoFilePath& found);

// Moves the file to `to`, which must not exist; afterwards `path` is `to`. Across file
// systems the content is copied to a temporary file beside `to` (permission bits kept),
// renamed into place and only then is the source removed. On failure the source stays,
// `to` is not created and `path` is unchanged; throws CoException with the errno text.
void moveFile(CoFilePath& path, const CoFilePath& to);

// For a process running as root on behalf of another real user: gives the file (or the
// symbolic link itself, never its target) to the real user, retrying a refusal
// ZK_CHOWN_NUM_RETRIES times a second apart. True when done or nothing is to be done;
// reports through the message router and never throws.
bool changeToRealOwner(const CoFilePath& path);

}  // namespace Vantle
