/*
 * Implements a UDP socket for one multicast group on top of the BSD socket calls. The constructor
 * turns the scope text into a socket address and opens a datagram socket of that address's family;
 * every later operation picks its IPv4 or IPv6 form from the family stored there. bind() also
 * selects the outgoing interface when one was given, while join() and drop() share one routine
 * that differs only in the option it sets. Failed system calls become exceptions carrying the
 * errno text, except for the receive errors that merely mean no datagram was delivered.
 */
#include "CoMulticast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "CoException.h"
#include "CoIoDescriptor.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// First port tried by bind(true), which counts upwards from here to 65535.
constexpr unsigned kFirstAnyPort = 49152;

// The system's text of errno with a full stop: the message of every exception here.
std::string errnoMessage(int error = errno) {
    // The default argument is evaluated at each call, so errnoMessage() has to run before anything
    // else that may change errno.
    return StringUtil::errnoText(error) + ".";
}

// Gives the length that belongs to the family, since sockaddr_storage is larger than either form.
// Any family other than AF_INET is measured as IPv6.
socklen_t addressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Fills `out` from a host name or numeric address, with port 0. The resolver is asked for one
// family only, chosen by ipv6Requested(). A numeric address of the other family fails there and is
// parsed by its form instead: with IPv4 hints, "ff02::1" is refused by getaddrinfo, contains a
// colon and so becomes an AF_INET6 address.
void toSockAddr(sockaddr_storage& out, const char* text) {
    std::memset(&out, 0, sizeof(out));
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = CoIoTcpDescriptor::ipv6Requested() ? AF_INET6 : AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &list) == 0 && list != nullptr) {
        // Only the first result is used; the copy has to be made before the list that owns it is
        // freed.
        std::memcpy(&out, list->ai_addr, list->ai_addrlen);
        ::freeaddrinfo(list);
        return;
    }
    if (std::strchr(text, ':') != nullptr) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = ::inet_addr(text);
    }
}

// Stores the port in network byte order: 5000 is 0x1388 and goes out as the bytes 13 88. The
// family must be set beforehand, because it decides which structure is written.
void setPort(sockaddr_storage& address, unsigned port) {
    const uint16_t net = htons(static_cast<uint16_t>(port));
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = net;
    } else {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = net;
    }
}

// Lets a unique_ptr release the getifaddrs list on every way out, including the throws in the
// function below.
struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Finds the index by which the IPv6 options name an interface, given one of its addresses as text.
// It walks the host's addresses, compares all 16 bytes and returns the scope id of the match,
// which for a link-local address is the interface index. With no match it returns 0, which leaves
// the choice of interface to the system.
unsigned getIPv6InterfaceIndex(const std::string& interfaceAddress) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to acquire network interface list");
    }
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    in6_addr wanted{};
    const int rc = ::inet_pton(AF_INET6, interfaceAddress.c_str(), &wanted);
    // inet_pton returns 0 for malformed text without setting errno, so this case needs a fixed
    // message; only a negative result has an errno to report.
    if (rc == 0) {
        CO_THROW("Invalid interface specified", "Invalid interface %s", interfaceAddress.c_str());
    }
    if (rc < 0) {
        CO_THROW(errnoMessage().c_str(), "Invalid interface %s", interfaceAddress.c_str());
    }
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr may be null for an interface without an address, so that test must come before
        // the family is read. Interfaces that are down and loopback ones are passed over.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
            !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (std::memcmp(&v6->sin6_addr, &wanted, sizeof(wanted)) == 0) {
            return v6->sin6_scope_id;
        }
    }
    return 0;
}

}  // namespace

// Null texts become empty strings, so the later empty() tests cover both cases. An object that was
// constructed has a group address and an open socket, but is neither bound nor joined yet.
CoMulticast::CoMulticast(unsigned port, const char* scope, const char* interfaceAddress)
    : _scope(scope != nullptr ? scope : ""),
      _interface(interfaceAddress != nullptr ? interfaceAddress : ""),
      _port(port) {
    if (_scope.empty()) {
        // An empty scope is found without a system call, so errno holds nothing relevant and
        // EINVAL is passed explicitly.
        CO_THROW(errnoMessage(EINVAL).c_str(), "Empty scope");
    }
    _group.reset(new (std::nothrow) sockaddr_storage());
    if (!_group) {
        CO_THROW("Out of memory.", "Cannot initialize socket address.");
    }
    toSockAddr(*_group, _scope.c_str());
    CoIoTcpDescriptor::init();
    _socket = ::socket(_group->ss_family, SOCK_DGRAM, 0);
    if (_socket < 0) {
        const char* suffix = _group->ss_family == AF_INET    ? " for IPv4"
                             : _group->ss_family == AF_INET6 ? " for IPv6"
                                                             : "";
        CO_THROW(errnoMessage().c_str(), "Unable to create a datagram socket%s", suffix);
    }
}

CoMulticast::~CoMulticast() {
    closeSocket();
}

// The member initializers have already set _socket to -1, so the assignment finds nothing to close
// here.
CoMulticast::CoMulticast(CoMulticast&& other) noexcept {
    *this = std::move(other);
}

CoMulticast& CoMulticast::operator=(CoMulticast&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, as overwriting _socket would leak it.
        closeSocket();
        _scope = std::move(other._scope);
        _group = std::move(other._group);
        _interface = std::move(other._interface);
        _socket = other._socket;
        _port = other._port;
        // Ownership of the descriptor moves with it. If the source kept the number, its destructor
        // would close the socket now used by this object.
        other._socket = -1;
        other._port = 0;
    }
    return *this;
}

void CoMulticast::closeSocket() {
    if (_socket != -1) {
        ::close(_socket);
        // The -1 marks the socket as closed, so a second call does nothing.
        _socket = -1;
    }
}

bool CoMulticast::isIPv6() const {
    // After a move _group is null, and the answer is then false.
    return _group && _group->ss_family == AF_INET6;
}

// Binds the socket and then, if an interface was given, makes it the one that multicast is sent
// from. The port found with anyPort is not stored: getPort() and the default destination port of
// send() stay those of the constructor.
void CoMulticast::bind(bool anyPort) {
    unsigned port = anyPort ? kFirstAnyPort : _port;
    // Address reuse lets several sockets share the group port. The search for a free port does
    // without it, since it relies on EADDRINUSE to recognise ports that are taken.
    if (!anyPort) {
        const int on = 1;
        if (::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            CO_THROW(errnoMessage().c_str(), "Unable to set SO_REUSEADDR option");
        }
    }
    for (;;) {
        sockaddr_storage local{};
        if (isIPv6()) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_any;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(local);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr =
                _interface.empty() ? htonl(INADDR_ANY) : ::inet_addr(_interface.c_str());
        }
        setPort(local, port);
        if (::bind(_socket, reinterpret_cast<sockaddr*>(&local), addressLength(local)) == 0) {
            break;
        }
        // Only a port in use moves the search on: if 49152 is taken, 49153 is next. At 65534 the
        // step to 65535 is still allowed; a failure there, or any other error, throws.
        if (anyPort && errno == EADDRINUSE && port <= 65534) {
            ++port;
            continue;
        }
        CO_THROW(errnoMessage().c_str(), "Unable to bind to %s%s%u", _interface.c_str(),
                 _interface.empty() ? "port " : ",", port);
    }
    if (_interface.empty()) {
        return;
    }
    int rc;
    if (isIPv6()) {
        // IPv6 names the outgoing interface by index, IPv4 by its local address, hence the two
        // lookups.
        const unsigned index = getIPv6InterfaceIndex(_interface);
        rc = ::setsockopt(_socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    } else {
        in_addr address{};
        address.s_addr = ::inet_addr(_interface.c_str());
        rc = ::setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address));
    }
    if (rc != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to set multicast i/f to %s", _interface.c_str());
    }
}

// Joining and leaving build the same request from the same group and interface, so that drop()
// names the membership join() made. errno is left as setsockopt set it, for the caller's message.
int CoMulticast::changeMembership(bool join) {
    if (isIPv6()) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6&>(*_group).sin6_addr;
        request.ipv6mr_interface = _interface.empty() ? 0 : getIPv6InterfaceIndex(_interface);
        return ::setsockopt(_socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                            &request, sizeof(request));
    }
    ip_mreq request{};
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in&>(*_group).sin_addr;
    request.imr_interface.s_addr =
        _interface.empty() ? htonl(INADDR_ANY) : ::inet_addr(_interface.c_str());
    return ::setsockopt(_socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                        &request, sizeof(request));
}

void CoMulticast::join() {
    if (changeMembership(true) != 0) {
        // The error is kept because it is used twice, for the message and for the routing hint,
        // and building the text in between could change errno.
        const int error = errno;
        CO_THROW(errnoMessage(error).c_str(), "Unable to join multicast group %s.%s",
                 _scope.c_str(),
                 error == ENODEV ? "  Check the default/multicast/gateway route entry" : "");
    }
}

void CoMulticast::drop() {
    if (changeMembership(false) != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to leave multicast group %s", _scope.c_str());
    }
}

// The IPv4 option is passed as a single byte and the IPv6 one as an int, which is why each branch
// has its own variable.
void CoMulticast::setTTL(int ttl) const {
    int rc;
    if (isIPv6()) {
        rc = ::setsockopt(_socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
    } else {
        const unsigned char value = static_cast<unsigned char>(ttl);
        rc = ::setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
    }
    if (rc != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to set the time-to-live to %u",
                 static_cast<unsigned>(ttl));
    }
}

int CoMulticast::getTTL() const {
    int rc;
    int ttl = 0;
    if (isIPv6()) {
        socklen_t length = sizeof(ttl);
        rc = ::getsockopt(_socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, &length);
    } else {
        // The IPv4 value is read into a byte and then widened, so the result does not depend on
        // the byte order of an int.
        unsigned char value = 0;
        socklen_t length = sizeof(value);
        rc = ::getsockopt(_socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, &length);
        ttl = value;
    }
    if (rc != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to get the time-to-live");
    }
    return ttl;
}

void CoMulticast::setLoopback(bool on) const {
    int rc;
    if (isIPv6()) {
        const int value = on ? 1 : 0;
        rc = ::setsockopt(_socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof(value));
    } else {
        const unsigned char value = on ? 1 : 0;
        rc = ::setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value));
    }
    if (rc != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to set loopback to %u", on ? 1u : 0u);
    }
}

bool CoMulticast::willLoopback() const {
    int rc;
    int value = 0;
    if (isIPv6()) {
        socklen_t length = sizeof(value);
        rc = ::getsockopt(_socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, &length);
    } else {
        unsigned char byte = 0;
        socklen_t length = sizeof(byte);
        rc = ::getsockopt(_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &byte, &length);
        value = byte;
    }
    if (rc != 0) {
        CO_THROW(errnoMessage().c_str(), "Unable to get the loopback");
    }
    return value != 0;
}

// The destination is resolved anew on each call, even when it is the group, so a host name costs a
// lookup per datagram. The overload taking a sockaddr_storage skips that step.
void CoMulticast::send(const char* data, unsigned long length, const char* address, unsigned port) {
    const char* host = address != nullptr ? address : _scope.c_str();
    const unsigned toPort = port != 0 ? port : _port;
    sockaddr_storage to;
    toSockAddr(to, host);
    setPort(to, toPort);
    if (::sendto(_socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), addressLength(to)) <
        0) {
        CO_THROW(errnoMessage().c_str(), "Unable to send %ld bytes to %s:%u",
                 static_cast<long>(length), host, toPort);
    }
}

void CoMulticast::send(const char* data, unsigned long length, const sockaddr_storage& to) {
    if (::sendto(_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to),
                 addressLength(to)) < 0) {
        // The error text is taken before the address is formatted, because inet_ntop may change
        // errno.
        const std::string what = errnoMessage();
        std::string ip;
        unsigned port = 0;
        addrToIPAndPort(to, ip, port);
        CO_THROW(what.c_str(), "Unable to send %ld bytes to %s:%u", static_cast<long>(length),
                 ip.c_str(), port);
    }
}

void CoMulticast::receive(char* buffer, unsigned long& length, sockaddr_storage& from,
                          bool blocking) {
    const unsigned long capacity = length;
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_name = &from;
    // The kernel needs the room available for the sender's address; senders have the family of
    // this socket.
    message.msg_namelen = isIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // recvmsg is used because it reports truncation in msg_flags, which the check below depends
    // on.
    const ssize_t n = ::recvmsg(_socket, &message, blocking ? 0 : MSG_DONTWAIT);
    if (n < 0) {
        // These errors mean that no datagram was delivered, not that the socket is unusable. A
        // blocking call can therefore also return with length 0, and the caller should simply call
        // again.
        if (errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            length = 0;
            return;
        }
        CO_THROW(errnoMessage().c_str(), "Unable to receive %ld bytes",
                 static_cast<long>(capacity));
    }
    // With a capacity of 1000, a datagram of 1500 bytes gives n = 1000 and this flag; the caller
    // then sees length 0, although the buffer has been written to.
    if (message.msg_flags & MSG_TRUNC) {
        // Half a datagram is not a datagram: its parser would read a cut record.
        std::string ip;
        unsigned port = 0;
        addrToIPAndPort(from, ip, port);
        CO_MSG_DEBUG("Dropped a multicast datagram from %s:%u larger than %lu bytes", ip.c_str(),
                     port, capacity);
        length = 0;
        return;
    }
    // An empty datagram also gives 0 here, so length alone does not tell it from nothing received.
    length = static_cast<unsigned long>(n);
}

// For a family other than IPv4 and IPv6, `ip` becomes empty and `port` keeps its old value, so
// callers set it beforehand.
void CoMulticast::addrToIPAndPort(const sockaddr_storage& address, std::string& ip,
                                  unsigned& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = ntohs(v4.sin_port);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = ntohs(v6.sin6_port);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    }
    ip = text;
}

}  // namespace Vantle
