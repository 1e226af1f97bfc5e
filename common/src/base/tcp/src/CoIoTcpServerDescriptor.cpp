/*
 * Opens the listening TCP socket of a server on a fixed port, on the first free port of a range,
 * or on one the system chooses. Both constructors lead to initPort, which first settles the
 * protocols from the environment and then creates, sets up, binds and listens. IPv6 is tried
 * first, taking IPv4 traffic on the same socket where possible, with a plain IPv4 socket as
 * fallback. A process-wide callback can supply the dynamic port range, which also decides between
 * scanning and leaving the choice to the system.
 */
#include "CoIoTcpServerDescriptor.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "CoMsgBuilder.h"
#include "envVar.h"
#include "zkAssert.h"

// Names the process-wide callback in the text of its assertion.
#define ZK_NAMESPACE_SCOPE ::Vantle::

namespace Vantle {

// Shared by all server descriptors and read when one opens its port, so a change does not affect
// sockets already listening.
std::atomic<CoIoTcpServerDescriptor::DynamicPortRangeCB> dynamicPortRangeCB{nullptr};

namespace {

// Both switches are read once at start-up, and presence alone counts, whatever the value.
const bool s_disableIPv6 = ::getenv("ZK_TCP_DISABLE_IPV6") != nullptr;
const bool s_disableIPv4 = ::getenv("ZK_TCP_DISABLE_IPV4") != nullptr;

EnvVar<int> s_queueSize("ZK_TCP_CONN_QUEUE_SIZE", 100);
RegEnvVar<int> s_queueSizeReg(__FILE__, s_queueSize);

constexpr unsigned kDynamicLow = 49152;
constexpr unsigned kDynamicHigh = 65535;
constexpr int kMaxPort = 65535;

}  // namespace

// The result says whether the callback vouches for the range. On false, a fully dynamic request
// lets the system pick the port instead of scanning from low to high.
bool getDynamicPortRange(unsigned& low, unsigned& high) {
    const CoIoTcpServerDescriptor::DynamicPortRangeCB cb = dynamicPortRangeCB.load();
    if (cb != nullptr) {
        return cb(low, high);
    }
    low = kDynamicLow;
    high = kDynamicHigh;
    return false;
}

void CoIoTcpServerDescriptor::setDynamicPortRangeCB(DynamicPortRangeCB cb) {
    // One callback may not replace another directly: it must first be cleared with null.
    ZK_TSY_ASSERT(ZK_NAMESPACE_SCOPE dynamicPortRangeCB == nullptr || cb == nullptr);
    dynamicPortRangeCB.store(cb);
}

CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize)
    : _port(port) {
    initPort(port, sendBufSize, rcvBufSize, -1, -1);
}

// A low of 0 is passed on as port 0, which opens nothing; any other value becomes -1, the request
// to search the range.
CoIoTcpServerDescriptor::CoIoTcpServerDescriptor(int low, int high, int sendBufSize,
                                                 int rcvBufSize) {
    initPort(low != 0 ? -1 : 0, sendBufSize, rcvBufSize, low, high);
}

bool CoIoTcpServerDescriptor::initPort(int port, int sendBufSize, int rcvBufSize, int low,
                                       int high) {
    if (s_disableIPv4 && s_disableIPv6) {
        setId(INVALID_ID);
        setLastErrorText("No protocol available");
        return false;
    }
    // The fallback to IPv4 is allowed only when both protocols are enabled; with IPv6 disabled the
    // first attempt is already IPv4.
    return initPort(port, sendBufSize, rcvBufSize, low, high, !s_disableIPv6,
                    !s_disableIPv4 && !s_disableIPv6);
}

// A positive port is used as it is, -1 starts at the low end of the range, and a value below -1
// starts at its absolute value and searches upwards. With -50000 and no range given, the search
// runs from 50000 to the top of the dynamic range.
bool CoIoTcpServerDescriptor::initPort(int port, int sendBufSize, int rcvBufSize, int low, int high,
                                       bool ipv6, bool fallback) {
    // Port 0 means that no listening is wanted: it returns false without setting an error.
    if (port == 0) {
        _port = -1;
        return false;
    }
    unsigned dynamicLow = 0;
    unsigned dynamicHigh = 0;
    const bool fromCallback = getDynamicPortRange(dynamicLow, dynamicHigh);
    const bool dynamic = port == -1 && low == -1 && high == -1;
    // -1 for either bound takes that bound from the dynamic range, so a caller may fix just one of
    // them.
    const long lower = low == -1 ? static_cast<long>(dynamicLow) : low;
    const long upper = high == -1 ? static_cast<long>(dynamicHigh) : high;
    // The first port to try must fit a port number too: a value above 65535 would be cut
    // to another port when written to the address.
    const long first = port < -1 ? -static_cast<long>(port) : (port == -1 ? lower : port);
    if (upper < lower || lower < 0 || upper < 0 || upper > kMaxPort || first > kMaxPort) {
        setLastError(IO_INVAL);
        return false;
    }
    init();
    // Port -1 with 5000 to 5010 scans eleven ports; a range of a single port is treated like a
    // fixed one.
    const bool scan = dynamic || (port < 0 && upper > lower);

    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        const int error = errno;
        CO_MSG_DEBUG("Could not create IPv%c socket on port '%d'", ipv6 ? '6' : '4',
                     static_cast<int>(first));
        if (fallback) {
            setLastError(IO_NONE);
            return initPort(port, sendBufSize, rcvBufSize, static_cast<int>(lower),
                            static_cast<int>(upper), false, false);
        }
        errno = error;
        setLastError(IO_SYSTEM);
        return false;
    }
    close();
    setId(fd);
    // A fixed port must be bindable again while old connections linger in TIME_WAIT. A scan can
    // simply move on, and it relies on a clear EADDRINUSE to skip ports in use.
    if (!scan) {
        setReuseAddressSocketOption(true);
    }
    setNoDelaySocketOption(true);
    // Records what the socket will really accept; an IPv6 socket counts for IPv4 only after
    // IPV6_V6ONLY was switched off.
    bool takesIPv4 = !ipv6;
    if (ipv6 && !s_disableIPv4) {
        const int off = 0;
        // The system's default may be either way, so it is set explicitly. A failure is no reason
        // to stop: the socket then serves IPv6 alone.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0) {
            takesIPv4 = true;
        } else {
            CO_MSG_WARN("Can't set socket option to handle IPv4 traffic: '%s'.",
                        setLastError(IO_SYSTEM));
        }
    }
    if (!setNonBlocking(true)) {
        close();
        return false;
    }
    // Set before listen so that accepted connections inherit the sizes; 0 leaves the system's.
    if (sendBufSize > 0) {
        setSendBufferSizeSocketOption(sendBufSize);
    }
    if (rcvBufSize > 0) {
        setReceiveBufferSizeSocketOption(rcvBufSize);
    }

    const bool systemChooses = dynamic && !fromCallback;
    // Binding to port 0 asks the system for any free port.
    long current = systemChooses ? 0 : first;
    for (;;) {
        sockaddr_storage address{};
        socklen_t length;
        if (ipv6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_any;
            v6.sin6_port = htons(static_cast<uint16_t>(current));
            length = sizeof(v6);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_ANY);
            v4.sin_port = htons(static_cast<uint16_t>(current));
            length = sizeof(v4);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            break;
        }
        const int error = errno;
        // Only a port in use moves the scan on: with 5000 taken, 5001 is next. Any other error, or
        // reaching upper, ends it.
        if (scan && error == EADDRINUSE && current < upper) {
            ++current;
            continue;
        }
        if (error == EADDRNOTAVAIL && fallback) {
            setLastError(IO_NONE);
            close();
            return initPort(static_cast<int>(current), sendBufSize, rcvBufSize,
                            static_cast<int>(lower), static_cast<int>(upper), false, false);
        }
        errno = error;
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_DEBUG("Could not bind to port '%d' [fd:%d]: %s", static_cast<int>(current), fd,
                     text);
        close();
        return false;
    }
    if (systemChooses) {
        // The bind was made to port 0, so the number really assigned has to be read back before it
        // can be reported.
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            CO_MSG_DEBUG("Could not retrieve bound socket name: %s", setLastError(IO_SYSTEM));
            close();
            return false;
        }
        current = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    }
    if (::listen(fd, s_queueSize.getValue()) != 0) {
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_DEBUG("Could not listen on port '%d' [fd:%d]: %s", static_cast<int>(current), fd,
                     text);
        close();
        return false;
    }
    const bool isIPv4 = takesIPv4;
    const bool isIPv6 = ipv6;
    ZK_HARD_ASSERT(isIPv4 || isIPv6);
    // The port and protocol fields are filled only once the socket listens, so they describe a
    // working listener.
    _port = static_cast<int>(current);
    _takesIPv4 = isIPv4;
    _takesIPv6 = isIPv6;
    CO_MSG_DEBUG("Listening for%s%s%straffic on %d [fd:%d]", isIPv4 ? " IPv4" : " ",
                 isIPv4 && isIPv6 ? "/" : "", isIPv6 ? "IPv6 " : " ", _port, fd);
    return true;
}

}  // namespace Vantle
