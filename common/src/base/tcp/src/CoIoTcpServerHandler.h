// The I/O handler of a listening TCP socket: accepts connections in the loop of an
// rcAppContext, optionally forks a process per connection, and hands every accepted
// socket to its subclass as a CoIoTcpDescriptor.
//
// Thread-safety: called only by the thread that runs its loop.
#pragma once

#include <memory>

#include "CoIoHandler.h"
#include "CoIoTcpServerDescriptor.h"

namespace Vantle {

class CoIoTcpServerHandler : public CoIoHandler {
public:
    // Pause of the loop after an accept that failed for want of descriptors, so that a
    // listener that stays readable does not spin.
    static constexpr int kAcceptBackoffMs = 20;

    CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize);
    CoIoTcpServerHandler(int low, int high, int sendBufSize, int rcvBufSize);
    ~CoIoTcpServerHandler() override = default;

    const CoIoDescriptor* descriptor() const override { return &_descriptor; }
    CoIoDescriptor* descriptor() override { return &_descriptor; }
    const CoIoTcpServerDescriptor& serverDescriptor() const { return _descriptor; }
    CoIoTcpServerDescriptor& serverDescriptor() { return _descriptor; }

    // Accepts one connection. A failed accept keeps the listener in the loop unless the
    // listening socket itself is broken.
    bool handleRead() override;
    using CoIoHandler::handleError;

    // Wraps the socket and hands it to handleConnection.
    virtual bool handleSocket(int socket);
    // The subclass owns the accepted connection.
    virtual bool handleConnection(std::unique_ptr<CoIoTcpDescriptor> connection) = 0;
    virtual void handleError(CoIoDescriptor*) {}
    // Fork mode: one process per connection.
    virtual bool forkOnConnection() { return false; }
    // Fork mode: false refuses the connection just accepted (it is closed at once) while
    // the handler goes on listening, so that a subclass can bound its processes.
    virtual bool mayFork() { return true; }
    virtual bool preFork() { return true; }
    // 0 in the child, the child's process ID in the parent.
    virtual void postFork(int) {}

private:
    CoIoTcpServerDescriptor _descriptor;
};

}  // namespace Vantle
