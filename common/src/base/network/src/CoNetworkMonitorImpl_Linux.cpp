// Linux network monitor: an rtnetlink socket bound to the link, address and route
// groups, read by the monitor thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoMsgBuilder.h"
#include "CoNetlink_Linux.h"
#include "CoNetworkMonitorImpl.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// Events and stop requests wake the poll by themselves; when this time runs out, the loop merely
// tests `_stopping` again.
constexpr int kPollTimeoutMs = 30000;
// The wait of a monitor without a cancel pipe, which only this time-out ends: its stop
// must not take the whole of kPollTimeoutMs.
constexpr int kPollWithoutPipeMs = 1000;
// A datagram larger than this is not parsed but counted as a change.
constexpr size_t kReceiveSize = 4096;
// The link, address and route groups match the message types that reportsChange handles; a group
// added here needs its types added there.
constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;

// Reads the flags first so that the others are kept. On false, errno is that of the failed fcntl,
// which the callers log.
bool setCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

// Whether the messages of one received buffer report a change worth a refresh.
bool reportsChange(const char* data, size_t size) {
    // Set by the first message that matters; the callbacks then return false, as further messages
    // could not alter the answer.
    bool changed = false;
    netlink::forEachMessage(
        data, size, [&](const nlmsghdr& header, const char* payload, size_t payloadSize) {
            switch (header.nlmsg_type) {
                case NLMSG_DONE:
                    return false;
                case RTM_NEWADDR:
                case RTM_DELADDR: {
                    // Without this test the subtraction below would wrap for a short payload: 4
                    // bytes minus the 8 of the header would become a huge size.
                    if (payloadSize < NLMSG_ALIGN(sizeof(ifaddrmsg)))
                        return true;
                    size_t skip = NLMSG_ALIGN(sizeof(ifaddrmsg));
                    netlink::forEachAttribute(payload + skip, payloadSize - skip,
                                              [&](unsigned short type, const char*, size_t) {
                                                  // An address message counts only if it carries this
                                                  // attribute; otherwise the next message is looked
                                                  // at.
                                                  if (type == IFA_LOCAL)
                                                      changed = true;
                                                  return !changed;
                                              });
                    return !changed;
                }
                case RTM_NEWLINK:
                case RTM_DELLINK:
                case RTM_NEWROUTE:
                case RTM_DELROUTE:
                    // Link and route messages count by their type alone, without a look at the
                    // payload.
                    changed = true;
                    return false;
                default:
                    CO_MSG_WARN("Unhandled network event %d", header.nlmsg_type);
                    ZK_TSY_ASSERT(!"Unhandled event");
                    return true;
            }
        });
    return changed;
}

// The constructor opens the descriptors, the monitor thread polls them in execute, and the
// destructor closes them. So stop must have returned before the object is destroyed, or the thread
// would use closed descriptors. A descriptor of -1 was never opened.
class CoNetworkMonitorLinux : public CoNetworkMonitorImpl {
public:
    explicit CoNetworkMonitorLinux(Callback callback);
    ~CoNetworkMonitorLinux() override;

    void stop() override;

protected:
    void execute() override;

private:
    int _socket = -1;
    int _cancelRead = -1;
    int _cancelWrite = -1;
    // Written by the thread that calls stop and read by the monitor thread, hence atomic.
    std::atomic<bool> _stopping{false};
};

// Failures are logged, not passed on: the object stays usable for start and stop. An early return
// leaves the pipe ends at -1, which execute and stop both test for.
CoNetworkMonitorLinux::CoNetworkMonitorLinux(Callback callback) : CoNetworkMonitorImpl(callback) {
    _socket = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (_socket == -1) {
        CO_MSG_ERROR("Could not create netlink socket: %s", StringUtil::errnoText(errno).c_str());
        return;
    }
    if (!setCloseOnExec(_socket)) {
        CO_MSG_WARN("Could not set 'close on exec' flag on netlink file descriptor: %s",
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // With 0 the kernel assigns the socket's netlink address itself, so several sockets in one
    // process do not collide.
    address.nl_pid = 0;
    address.nl_groups = kGroups;
    if (bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        CO_MSG_ERROR("Could not bind netlink socket: %s", StringUtil::errnoText(errno).c_str());
        return;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not create cancel pipe!");
        return;
    }
    _cancelRead = ends[0];
    _cancelWrite = ends[1];
    // Keeps programs started by this process from inheriting the pipe.
    if (!setCloseOnExec(_cancelRead) || !setCloseOnExec(_cancelWrite)) {
        CO_MSG_WARN("Could not set 'close on exec' flag on pipe file descriptor: %s",
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
    }
}

CoNetworkMonitorLinux::~CoNetworkMonitorLinux() {
    if (_socket != -1 && close(_socket) != 0) {
        CO_MSG_ERROR("Could not close netlink socket: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not close netlink socket!");
    }
    if (_cancelRead != -1 && close(_cancelRead) != 0) {
        CO_MSG_ERROR("Could not close cancel pipe 0: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not close cancel pipe 0!");
    }
    if (_cancelWrite != -1 && close(_cancelWrite) != 0) {
        CO_MSG_ERROR("Could not close cancel pipe 1: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not close cancel pipe 1!");
    }
    _socket = _cancelRead = _cancelWrite = -1;
}

void CoNetworkMonitorLinux::stop() {
    // Set before the byte is written: the other way round, the thread could consume the byte,
    // still see false and go back to polling for up to 30 seconds.
    _stopping.store(true);
    if (!hasThread())
        return;
    // Without a pipe the thread notices the flag only when its shorter poll runs out, so the wait
    // below can last about a second.
    if (_cancelWrite != -1) {
        char star = '*';
        if (write(_cancelWrite, &star, 1) != 1) {
            CO_MSG_ERROR("%s: Could not cancel thread", StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not cancel thread!");
        }
    }
    waitForThread();
}

void CoNetworkMonitorLinux::execute() {
    // A monitor that could not set up its socket never reports; it only waits to stop.
    char buffer[kReceiveSize];
    const int timeoutMs = _cancelRead == -1 ? kPollWithoutPipeMs : kPollTimeoutMs;
    while (!_stopping.load()) {
        // poll ignores negative descriptors, so a missing socket or pipe needs no special case.
        // The array is built anew on each pass, which also clears `revents`.
        pollfd fds[2] = {{_socket, POLLIN, 0}, {_cancelRead, POLLIN, 0}};
        int ready = poll(fds, 2, timeoutMs);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            CO_MSG_ERROR("Could not select on netlink: %s", StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not select on netlink!");
            return;
        }
        if (ready == 0)
            continue;
        // Looked at before the socket, so a stop request wins over changes that are still queued.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char byte;
            (void)!read(_cancelRead, &byte, 1);
            if (_stopping.load())
                return;
        }
        // POLLERR is let through because a pending socket error, such as lost messages, is fetched
        // by the recv below.
        if ((fds[0].revents & (POLLIN | POLLERR)) == 0)
            continue;
        // MSG_TRUNC makes recv return the datagram's real length even when it was cut: 6000 bytes
        // give 6000, which exceeds 4096 and is caught below. MSG_DONTWAIT keeps the thread from
        // blocking here, where the cancel pipe could not wake it.
        ssize_t received = recv(_socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (received == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ENOBUFS) {
                // The kernel dropped messages: something changed that can no longer be
                // told apart; one refresh covers it, and the socket stays usable.
                changed();
                continue;
            }
            CO_MSG_ERROR("Could not receive from netlink: %s", StringUtil::errnoText(errno).c_str());
            return;
        }
        if (static_cast<size_t>(received) > sizeof buffer) {
            // Cut: whatever the datagram said is lost, so it counts as a change.
            changed();
            continue;
        }
        // Too short for even one message header, so there is nothing to parse.
        if (received < static_cast<ssize_t>(sizeof(nlmsghdr)))
            continue;
        // One callback per datagram, however many of its messages report a change.
        if (reportsChange(buffer, static_cast<size_t>(received)))
            changed();
    }
}

}  // namespace

// The caller owns the result and must call start itself; a monitor whose setup failed is returned
// all the same.
CoNetworkMonitorImpl* CoNetworkMonitorImpl::create(Callback callback) {
    return new CoNetworkMonitorLinux(callback);
}

}  // namespace Vantle
