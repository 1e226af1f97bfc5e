#include "CoIoTcpServerHandler.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "CoMsgBuilder.h"
#include "CoSocketPlatform.h"
#include "CoTime.h"
#include "StringUtil.h"
#include "envVar.h"

namespace Vantle {

namespace {

EnvVar<int> s_forkDelay("ZK_TCP_FORK_ON_CONN_DELAY", 0);
RegEnvVar<int> s_forkDelayReg(__FILE__, s_forkDelay);

void sleepForkDelay() {
    const int seconds = s_forkDelay.getValue();
    if (seconds > 0) {
        CoTime::sleepMs(seconds * 1000);
    }
}

}  // namespace

CoIoTcpServerHandler::CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize)
    : CoIoHandler(INTEREST_READ), _descriptor(port, sendBufSize, rcvBufSize) {}

CoIoTcpServerHandler::CoIoTcpServerHandler(int low, int high, int sendBufSize, int rcvBufSize)
    : CoIoHandler(INTEREST_READ), _descriptor(low, high, sendBufSize, rcvBufSize) {}

bool CoIoTcpServerHandler::handleRead() {
    const int socket = ::accept(_descriptor.getId(), nullptr, nullptr);
    if (socket < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            return true;
        }
        CO_MSG_WARN("Cannot accept client connection: %s.", StringUtil::errnoText(error).c_str());
        switch (error) {
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
            case EOPNOTSUPP:
            case EFAULT:
                // The listening socket itself is unusable: leave the loop.
                return false;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The connection stays queued and the listener readable: give the process
                // a moment to free descriptors instead of spinning on it.
                CoTime::sleepMs(kAcceptBackoffMs);
                return true;
            default:
                // A connection that failed before it was taken (ECONNABORTED, EPROTO, a
                // network error): the next one is served as usual.
                return true;
        }
    }
    prepareSocket(socket);
    CO_MSG_DEBUG("Connection successful.");
    if (!forkOnConnection()) {
        return handleSocket(socket);
    }
    if (!mayFork()) {
        ::close(socket);
        return true;
    }
    if (!preFork()) {
        CO_MSG_ERROR("Could not execute pre-fork in parent");
        ::close(socket);
        return false;
    }
    const pid_t pid = ::fork();
    const int forkError = errno;
    sleepForkDelay();
    if (pid < 0) {
        CO_MSG_ERROR("Can't fork on client connection: %s.",
                     StringUtil::errnoText(forkError).c_str());
        // This connection cannot be served; the next may be, once processes have ended.
        ::close(socket);
        return true;
    }
    if (pid > 0) {
        postFork(pid);
        if (::close(socket) != 0) {
            CO_MSG_ERROR("Could not close pre-fork port in parent: %s",
                         StringUtil::errnoText(errno).c_str());
        }
        return true;
    }
    postFork(0);
    if (!_descriptor.close()) {
        std::printf("%s\n", _descriptor.getLastError().c_str());
    }
    return handleSocket(socket);
}

bool CoIoTcpServerHandler::handleSocket(int socket) {
    return handleConnection(std::make_unique<CoIoTcpDescriptor>(socket));
}

}  // namespace Vantle
