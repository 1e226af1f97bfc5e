// Switching direct I/O on an open descriptor on Linux.
#include <fcntl.h>

#include <cerrno>

#include "CoDirectIO.h"

namespace Vantle {

int CoDirectIO::switchDirectIO(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno;
    flags = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

}  // namespace Vantle
