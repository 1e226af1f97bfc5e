// An address as the look-ups of who took a TCP connection compare them: IPv4 or IPv6, the
// bytes in network order, an IPv4-mapped IPv6 address being the IPv4 address it holds
// (the same connection shows as IPv4 in one socket table and as IPv6 in the other, and a
// dual-stack listener takes IPv4 connections at mapped addresses). Internal to
// CoTcpTaker's bodies.
#pragma once

#include <sys/socket.h>

#include <cstring>

namespace Vantle::tcpTaker {

struct Numeric {
    bool v4 = false;
    unsigned char bytes[16] = {};

    bool operator==(const Numeric& other) const {
        return v4 == other.v4 && std::memcmp(bytes, other.bytes, v4 ? 4 : 16) == 0;
    }
};

// The address of `family` (AF_INET: 4 bytes, AF_INET6: 16) at `address`.
inline Numeric numericOf(int family, const void* address) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* bytes = static_cast<const unsigned char*>(address);
    Numeric n;
    if (family == AF_INET || std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        n.v4 = true;
        std::memcpy(n.bytes, family == AF_INET ? bytes : bytes + sizeof mapped, 4);
    } else {
        std::memcpy(n.bytes, bytes, 16);
    }
    return n;
}

}  // namespace Vantle::tcpTaker
