// The buffer setting of local sockets on macOS, whose local sockets start with buffers of
// a few KiB: unset means 160 KiB each way. Who listens on a socket file is not told here:
// a caller that must know does without.
#include <cerrno>

#include "CoIoMsgQDescriptor.h"
#include "CoSocketPlatform.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(160);

}  // namespace

int localSocketBufferKiB() {
    return s_bufferSizeKiB;
}

bool CoIoMsgQDescriptor::getPeerCredentials(uid_t&, pid_t&) const {
    errno = ENOSYS;
    return false;
}

}  // namespace Vantle
