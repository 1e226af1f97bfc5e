// The CoIoTcpDescriptor members that touch the resolver, the connect and the socket
// options, the same on Linux and macOS.
#include "CoIoTcpDescriptor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoSocketPlatform.h"
#include "StringUtil.h"
#include "seams/SocketStatusSeam.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Null stands for the system's getsockopt.
std::atomic<socketStatusSeam::GetSockOptFunction> s_getStatus{nullptr};

// The pending error of a socket that became writable, through the seam when one is set.
int readStatus(int fd, int& pending, socklen_t& size) {
    // Loaded once into a local, so that the test and the call use the same pointer even if another
    // thread changes it in between.
    socketStatusSeam::GetSockOptFunction replacement = s_getStatus.load();
    return replacement != nullptr ? replacement(fd, SOL_SOCKET, SO_ERROR, &pending, &size)
                                  : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
}

// The host-name expression, compiled once per process.
class RegExp {
public:
    // REG_NOSUB fits matches(), which asks only whether the text matches and passes no array for
    // positions. An expression that does not compile ends in the assertion.
    explicit RegExp(const char* expression) {
        const bool reOK = ::regcomp(&_re, expression, REG_EXTENDED | REG_NOSUB | REG_NEWLINE) == 0;
        ZK_HARD_ASSERT(reOK);
    }
    ~RegExp() { ::regfree(&_re); }
    // A copy would hold the same compiled buffers, and both destructors would free them.
    RegExp(const RegExp&) = delete;
    RegExp& operator=(const RegExp&) = delete;

    bool matches(const char* text) const { return ::regexec(&_re, text, 0, nullptr, 0) == 0; }

private:
    regex_t _re;
};

}  // namespace

// Affects connects in the whole process from their next status read on; null restores the system
// call.
void socketStatusSeam::setGetSockOpt(GetSockOptFunction function) {
    s_getStatus.store(function);
}

void CoIoTcpDescriptor::init() {}

void CoIoTcpDescriptor::uninit() {}

bool CoIoTcpDescriptor::ipv6Requested() {
    // A local static is initialized once, even with several threads arriving together, so later
    // changes to the environment have no effect. Presence alone counts: an empty value also asks
    // for IPv6.
    static const bool requested = ::getenv("ZK_TCP_IPV6") != nullptr;
    return requested;
}

std::string CoIoTcpDescriptor::invalidPortText(long long port) {
    return invalidPortText(std::to_string(port));
}

std::string CoIoTcpDescriptor::invalidPortText(const std::string& port) {
    return "Not a valid port: " + port;
}

// Works in stages: check the port, resolve the host, create and set up the socket, start a
// non-blocking connect, then wait for its outcome until the deadline. Only the first address found
// is tried.
bool CoIoTcpDescriptor::connectWithTimeoutMs(const char* remoteHost, int port, int sendBufSize,
                                             int rcvBufSize, unsigned connectionTimeoutMs) {
    ZK_HARD_ASSERT(remoteHost);
    ZK_HARD_ASSERT(sendBufSize >= 0);
    ZK_HARD_ASSERT(rcvBufSize >= 0);
    // Whole seconds are logged as seconds and the rest in milliseconds: 2000 shows as 2s, 1500 as
    // 1500ms.
    if (connectionTimeoutMs % 1000 == 0) {
        CO_MSG_DEBUG("Connecting to '%s:%d [%d/%d/%ds]", remoteHost, port, sendBufSize, rcvBufSize,
                     static_cast<int>(connectionTimeoutMs / 1000));
    } else {
        CO_MSG_DEBUG("Connecting to '%s:%d [%d/%d/%ums]", remoteHost, port, sendBufSize, rcvBufSize,
                     connectionTimeoutMs);
    }
    close();  // a descriptor connects once; an earlier socket must not leak
    // The port comes from outside (a server ID's text): one that does not fit would be
    // cut to another port's number and reach a server nobody named.
    if (port < 1 || port > 65535) {
        setLastErrorText(invalidPortText(port));
        CO_MSG_WARN("Could not connect to '%s': %s", remoteHost, getLastError().c_str());
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = ipv6Requested() ? AF_INET6 : AF_UNSPEC;
    // The first pass accepts only a numeric address and so asks no name server. EAI_NONAME then
    // says that the text is not numeric, and the second pass resolves it as a name.
    hints.ai_flags = AI_NUMERICHOST;
    AddrInfoList list;
    int rc = lookUpAddresses(remoteHost, &hints, list);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = lookUpAddresses(remoteHost, &hints, list);
    }
    if (rc != 0 || !list) {
        // Logging may change errno, so it is saved here and put back for setLastError, which needs
        // it when the look-up failed with EAI_SYSTEM.
        const int error = errno;
        CO_MSG_WARN("Could not get info on '%s': %s", remoteHost,
                    rc != 0 ? lookUpFailureText(rc).c_str() : "no address");
        errno = error;
        setLastError(rc == EAI_SYSTEM ? IO_SYSTEM : IO_NXIO);
        return false;
    }
    const addrinfo* first = list.get();
    const int fd = ::socket(first->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        setLastError(IO_SYSTEM);
        return false;
    }
    prepareSocket(fd);
    // The option setters work through getId(), so the descriptor must own the socket before they
    // are called.
    setId(fd);
    setNoDelaySocketOption(true);
    // 0 leaves the system's size. The sizes are set before connect because TCP settles its window
    // scaling in the handshake.
    if (sendBufSize > 0) {
        setSendBufferSizeSocketOption(sendBufSize);
    }
    if (rcvBufSize > 0) {
        setReceiveBufferSizeSocketOption(rcvBufSize);
    }
    // On a blocking socket connect() itself would wait, for as long as the system likes, and the
    // time-out below would have no effect.
    if (!setNonBlocking(true)) {
        return false;
    }
    // The address is copied because the list that owns it is released before the connect. The
    // look-up was given no service, so the port is filled in here, in network byte order.
    sockaddr_storage address{};
    const socklen_t length =
        first->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&address, first->ai_addr, length);
    if (first->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    list.reset();

    // Even a non-blocking connect may finish at once, for instance to this machine; there is
    // nothing to wait for then.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        CO_MSG_NOTICE("Connected to %s:%d [fd:%d]", remoteHost, port, fd);
        return true;
    }
    if (errno == ETIMEDOUT) {
        CO_MSG_DEBUG("Timed out on connect");
        setLastError(IO_SYSTEM);
        return false;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; anything else is
    // final.
    if (errno != EINPROGRESS) {
        setLastError(IO_SYSTEM);
        return false;
    }

    // Fixed once before the loop, so repeated wake-ups cannot stretch the time-out.
    const uint64_t deadline = deadlineAfterMs(connectionTimeoutMs);
    for (;;) {
        const uint64_t now = nowUs();
        // The subtraction is unsigned: past the deadline it would wrap to a huge number, so 0 is
        // used instead.
        const uint64_t leftUs = deadline > now ? deadline - now : 0;
        CO_MSG_DEBUG("Waiting %ld.%lds for connection on %d...",
                     static_cast<long>(leftUs / 1000000), static_cast<long>(leftUs % 1000000), fd);
        short revents = 0;
        // The shared wait: a stop of this descriptor ends it, the stops of others are left
        // to their own waiters.
        const int waited = waitForSocket(POLLOUT, deadline, revents);
        if (waited < 0) {
            return false;
        }
        if (waited == 0) {
            setLastError(IO_TIMEDOUT);
            return false;
        }
        // Tested before POLLOUT, because a failed connect can report writable together with the
        // error bits.
        if (revents & (POLLERR | POLLHUP)) {
            // A refused connection reports both; its pending error says why.
            const int pending = pendingSocketError();
            // A hang-up with no pending error gives no reason of its own, so it is recorded as not
            // connected.
            if (pending == 0 && (revents & POLLHUP)) {
                setLastError(IO_NOTCONN);
            } else {
                setLastErrorText(StringUtil::errnoText(pending));
            }
            return false;
        }
        if (revents & POLLOUT) {
            // Writable means only that the attempt has ended. SO_ERROR tells how: 0 is a
            // connection, while a refused one gives ECONNREFUSED.
            int pending = 0;
            socklen_t size = sizeof(pending);
            if (readStatus(fd, pending, size) != 0 || size == 0) {
                // Not knowing whether the connection was made is a failure: counted as
                // made, its caller would send on a socket that may be no connection.
                const int error = errno != 0 ? errno : EINVAL;
                CO_MSG_WARN("Could not get status code for new connection: %s",
                            StringUtil::errnoText(error).c_str());
                setLastErrorText(StringUtil::errnoText(error));
                return false;
            }
            if (pending == 0) {
                CO_MSG_NOTICE("Connected to %s:%d [fd:%d]", remoteHost, port, fd);
                return true;
            }
            setLastErrorText(StringUtil::errnoText(pending));
            return false;
        }
    }
}

void CoIoTcpDescriptor::setNoDelaySocketOption(bool on) {
    const int value = on ? 1 : 0;
    // A failure is logged and recorded as the last error but not returned; the connection works
    // without the option.
    if (::setsockopt(getId(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        CO_MSG_DEBUG("Cannot set socket option: %s", setLastError(IO_SYSTEM));
    }
}

bool CoIoTcpDescriptor::setNonBlocking(bool nonBlocking) {
    // Flags that cannot be read say nothing about the socket's mode: a failure, whichever
    // mode was wanted (a closed descriptor is not already non-blocking).
    int flags = ::fcntl(getId(), F_GETFL);
    // A socket already in the wanted mode costs one call and no change.
    if (flags >= 0 && ((flags & O_NONBLOCK) != 0) == nonBlocking) {
        return true;
    }
    // The new mode is merged into the flags just read, so the other status flags of the socket
    // survive.
    if (flags < 0 || ::fcntl(getId(), F_SETFL,
                             nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_WARN("Couldn't set socket as nonblocking=%s: %s", nonBlocking ? "true" : "false",
                    text);
        return false;
    }
    return true;
}

std::string CoIoTcpDescriptor::getLastSocketErrorStr() {
    // Must be called before anything else that may change errno.
    return StringUtil::errnoText(errno);
}

// EAI_SYSTEM means that the real reason is in errno, so this has to follow the failed look-up
// directly. Other codes have their own text from the resolver.
std::string lookUpFailureText(int rc) {
    return rc == EAI_SYSTEM ? CoIoTcpDescriptor::getLastSocketErrorStr() : ::gai_strerror(rc);
}

// The caller owns the list and may use its first entry unchecked: a failed look-up throws, and
// success with an empty list stops at the assertion.
AddrInfoList lookUpOrThrow(const char* host, const addrinfo* hints) {
    AddrInfoList list;
    const int rc = lookUpAddresses(host, hints, list);
    if (rc != 0) {
        const std::string why = lookUpFailureText(rc);
        CO_THROW(why.c_str());
    }
    ZK_HARD_ASSERT(list);
    return list;
}

std::string numericAddressOf(const char* host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type the resolver may list each address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    const AddrInfoList list = lookUpOrThrow(host, &hints);
    char text[INET6_ADDRSTRLEN];
    // NI_NUMERICHOST turns the first address into text without a reverse look-up.
    const int nameRc = ::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof(text), nullptr,
                                     0, NI_NUMERICHOST);
    if (nameRc != 0) {
        CO_THROW(::gai_strerror(nameRc));
    }
    return text;
}

int CoIoTcpDescriptor::getAddrType(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of an IPv4 one. Only the
    // success of the conversion is used.
    unsigned char binary[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text, binary) == 1) {
        return 1;
    }
    if (::inet_pton(AF_INET6, text, binary) == 1) {
        return 2;
    }
    // Never destroyed: addresses are classified on any thread up to exit.
    static const RegExp& hostName = *new RegExp(
        "^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]{0,61}[a-zA-Z0-9])"
        "(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]{0,61}[a-zA-Z0-9]))*$");
    // Each label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen:
    // "a-b" passes, "a-" does not. The whole name may have up to 255 characters.
    if (std::strlen(text) < 256 && hostName.matches(text)) {
        return 3;
    }
    CO_MSG_WARN("Invalid host name or address: '%s'", text);
    return 0;
}

void CoIoTcpDescriptor::getSocketIP(const sockaddr* socket, int length, std::string& out) const {
    ZK_HARD_ASSERT(socket);
    char text[256];
    const int rc = ::getnameinfo(socket, static_cast<socklen_t>(length), text, sizeof(text),
                                 nullptr, 0, NI_NUMERICHOST);
    // On failure the error is only logged and out keeps its earlier content, so a caller that must
    // notice should clear it first.
    if (rc != 0) {
        CO_MSG_ERROR("%s", ::gai_strerror(rc));
        return;
    }
    out = text;
}

void CoIoTcpDescriptor::getSocketIP(std::string& out) const {
    addressText(&::getsockname, out);
}

void CoIoTcpDescriptor::getPeerIP(std::string& out) const {
    addressText(&::getpeername, out);
}

// getsockname and getpeername share one signature, so one body serves the local and the remote
// end. If the query fails, as getpeername does on an unconnected socket, out stays unchanged.
void CoIoTcpDescriptor::addressText(int (*query)(int, sockaddr*, socklen_t*),
                                    std::string& out) const {
    // Large enough for either family; the query replaces length with the size it really wrote.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (query(getId(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CO_MSG_ERROR("%s", StringUtil::errnoText(errno).c_str());
        return;
    }
    getSocketIP(reinterpret_cast<sockaddr*>(&address), static_cast<int>(length), out);
}

}  // namespace Vantle
