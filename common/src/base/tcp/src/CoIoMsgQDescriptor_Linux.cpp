// The Linux parts of the local stream socket: the buffer setting (unset leaves the system's
// sizes) and the peer's credentials.
#include <sys/socket.h>

#include "CoIoMsgQDescriptor.h"
#include "CoSocketPlatform.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(0);

}  // namespace

int localSocketBufferKiB() {
    return s_bufferSizeKiB;
}

bool CoIoMsgQDescriptor::getPeerCredentials(uid_t& uid, pid_t& pid) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(getId(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    uid = peer.uid;
    pid = peer.pid;
    return true;
}

}  // namespace Vantle
