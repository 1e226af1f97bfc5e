// Switching the cache off and on for an open descriptor on macOS, which has no O_DIRECT.
#include <fcntl.h>

#include <cerrno>

#include "CoDirectIO.h"

namespace Vantle {

int CoDirectIO::switchDirectIO(int fd, bool on) {
    return ::fcntl(fd, F_NOCACHE, on ? 1 : 0) == 0 ? 0 : errno;
}

}  // namespace Vantle
