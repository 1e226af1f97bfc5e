// Linux hooks of the interface dispatcher and the default route from an rtnetlink dump.
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoMsgBuilder.h"
#include "CoNetlink_Linux.h"
#include "CoNetworkDispatcher.h"
#include "ScopeGuard.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

constexpr size_t kBufferSize = 8192;
// A route dump of more datagrams than this is not followed to its end.
constexpr int kMaxDatagrams = 4096;
// How long one reply datagram may take.
constexpr int kReplyTimeoutSeconds = 5;

std::atomic<unsigned> s_sequence{0};
std::atomic<bool> s_gatewayPosted{false};

enum class Found { No, Yes, Failed, More };

// Looks through one datagram of the dump for the default IPv4 route of the main table.
Found scanDatagram(const char* data, size_t size, std::string& name) {
    // The result starts as More and changes only when a message settles the search. A datagram
    // holding nothing but unsuitable routes therefore sends getDefaultGateway back to receive the
    // next one. The first matching route wins; later default routes are not compared with it.
    Found found = Found::More;
    netlink::forEachMessage(
        data, size, [&](const nlmsghdr& header, const char* payload, size_t payloadSize) {
            if (header.nlmsg_type == NLMSG_DONE) {
                found = Found::No;
                return false;
            }
            // An error message whose code is 0 is an acknowledgement and is passed over. Netlink
            // carries errno values negated, so -2 has its sign flipped back to 2 (ENOENT) before
            // it is turned into text.
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (netlink::readHeader(payload, payloadSize, error) && error.error == 0)
                    return true;
                CO_MSG_ERROR("Error parsing/receiving netlink reply: %s",
                             StringUtil::errnoText(-error.error).c_str());
                found = Found::Failed;
                return false;
            }
            // The request names no address family, so IPv6 routes and routes of other tables can
            // arrive too and are dropped here. The readHeader test also has to come before the
            // attribute walk below, which subtracts the header size from payloadSize: a shorter
            // payload would wrap that unsigned difference.
            rtmsg route{};
            if (header.nlmsg_type != RTM_NEWROUTE ||
                !netlink::readHeader(payload, payloadSize, route) || route.rtm_family != AF_INET ||
                route.rtm_table != RT_TABLE_MAIN)
                return true;
            bool hasDestination = false;
            int interfaceIndex = 0;
            size_t skip = NLMSG_ALIGN(sizeof(rtmsg));
            netlink::forEachAttribute(
                payload + skip, payloadSize - skip,
                [&](unsigned short type, const char* value, size_t valueSize) {
                    if (type == RTA_DST)
                        hasDestination = true;
                    // The size is checked before the copy, so a short attribute leaves the index
                    // at 0. The copy goes through memcpy because the value is raw bytes in a char
                    // buffer.
                    if (type == RTA_OIF && valueSize >= sizeof(int))
                        std::memcpy(&interfaceIndex, value, sizeof(int));
                    return true;
                });
            if (hasDestination)
                return true;
            char text[IF_NAMESIZE + 1] = "";
            // When the route has no outgoing index, or the interface vanished since the dump, the
            // name stays empty but the answer is still Yes. The search ends and the caller gets
            // "", the same as for no default route.
            if (interfaceIndex != 0 &&
                if_indextoname(static_cast<unsigned>(interfaceIndex), text) != nullptr)
                name = text;
            found = Found::Yes;
            return false;
        });
    return found;
}

}  // namespace

std::unique_ptr<CoNetworkDispatcherNativeData> CoNetworkDispatcher::createNativeData() {
    // Null is enough here, since none of the Linux hooks reads _nativeData.
    return nullptr;
}

bool CoNetworkDispatcher::isEnabled(const char*) const {
    return true;
}

std::string CoNetworkDispatcher::getDisplayName(const char* name) const {
    return name;
}

unsigned CoNetworkDispatcher::guessThroughput(const char* name) const {
    // Only the prefix counts: "ib0" gives 10000, while "eth0" and "lo" give 1000, whatever the
    // real link speed.
    return std::strncmp(name, "ib", 2) == 0 ? 10000 : 1000;
}

unsigned CoNetworkDispatcher::guessPrecedence(const char*) const {
    // Every interface gets the same value, so this guess never prefers one over another.
    return 0;
}

std::string CoNetworkDispatcher::getDefaultGateway() {
    const int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock == -1) {
        CO_MSG_ERROR("Could not create netlink socket: %s", StringUtil::errnoText(errno).c_str());
        return std::string();
    }
    ScopeGuard closeSocket([sock] { close(sock); });
    timeval timeout{kReplyTimeoutSeconds, 0};
    // With the timeout set, a recv that gets no answer fails instead of blocking the calling
    // thread forever. The limit applies to each recv, not to the whole dump.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    // The length covers the netlink header plus the route header, 16 + 12 = 28 bytes, and is also
    // the number of bytes sent below.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++s_sequence;
    request.header.nlmsg_pid = static_cast<unsigned>(getpid());
    if (send(sock, &request, request.header.nlmsg_len, 0) == -1) {
        CO_MSG_ERROR("Could not send on netlink socket: %s", StringUtil::errnoText(errno).c_str());
        return std::string();
    }

    char buffer[kBufferSize];
    for (int datagrams = 0; datagrams < kMaxDatagrams; ++datagrams) {
        // MSG_TRUNC makes recv return the real datagram length even when it exceeds the buffer. A
        // 10000-byte datagram reports 10000, which the check below rejects instead of parsing the
        // 8192 bytes that fitted.
        ssize_t received = recv(sock, buffer, sizeof buffer, MSG_TRUNC);
        if (received == -1 && errno == EINTR)
            continue;
        if (received == -1) {
            CO_MSG_ERROR("Could not receive from netlink: %s", StringUtil::errnoText(errno).c_str());
            return std::string();
        }
        if (received == 0)
            continue;
        nlmsghdr first{};
        bool valid = static_cast<size_t>(received) <= sizeof buffer &&
                     netlink::readHeader(buffer, static_cast<size_t>(received), first) &&
                     first.nlmsg_len >= sizeof(nlmsghdr) &&
                     first.nlmsg_len <= static_cast<size_t>(received);
        if (!valid) {
            CO_MSG_ERROR("Invalid netlink reply received");
            CO_MSG_DEBUG("No default gateway found");
            return std::string();
        }
        std::string name;
        switch (scanDatagram(buffer, static_cast<size_t>(received), name)) {
            case Found::Yes:
                // The exchange lets only the first successful call in the process log the gateway;
                // later calls return their name silently, even if it differs.
                if (!s_gatewayPosted.exchange(true))
                    CO_MSG_DEBUG("Using default gateway: %s", name.c_str());
                return name;
            case Found::No:
                CO_MSG_DEBUG("No default gateway found");
                return std::string();
            case Found::Failed:
                return std::string();
            case Found::More:
                break;
        }
    }
    CO_MSG_DEBUG("No default gateway found");
    return std::string();
}

}  // namespace Vantle
