// The buffer setting of local sockets on macOS, whose local sockets start with buffers of
// a few KiB: unset means 160 KiB each way. Who listens on a socket file or a TCP port, and
// who accepted a TCP connection, is not told here: a caller that must know does without.
#include <cerrno>

#include "CoIoMsgQDescriptor.h"
#include "CoSocketPlatform.h"
#include "seams/SocketOwnerSeam.h"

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

bool CoIoMsgQDescriptor::findTcpListeners(int, std::vector<TcpListener>& out) {
    out.clear();
    errno = ENOSYS;
    return false;
}

int CoIoMsgQDescriptor::processHoldsListener(pid_t, const std::vector<TcpListener>&) {
    return -1;
}

int CoIoMsgQDescriptor::findTcpAcceptor(int, TcpAcceptor&) {
    errno = ENOSYS;
    return -1;
}

// Nothing is found here, so nothing is told otherwise.
void socketOwnerSeam::setRootForUnheldSockets(bool) {}

}  // namespace Vantle
