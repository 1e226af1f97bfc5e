// Bounded walks over rtnetlink data received from the kernel, shared by the network
// monitor and the default-route query: every length read from a message is checked
// against what is left of the buffer before anything behind it is touched.
//
// Threads: plain functions without state.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vantle::netlink {

constexpr size_t align4(size_t length) {
    return (length + 3) & ~size_t(3);
}

// What a walk over messages found: the walk ended at a message the visitor stopped at,
// at the end of the data, or at a length that does not fit (the rest is unreadable).
enum class Walk { Stopped, End, Truncated };

// Calls visit(header, payload, payloadSize) for each whole message of data, in order,
// until it returns false. A message whose length is below a header or beyond the data
// ends the walk.
template <class Visit>
Walk forEachMessage(const char* data, size_t size, Visit visit) {
    size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        size_t length = header.nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > size - offset)
            return Walk::Truncated;
        const char* payload = data + offset + NLMSG_HDRLEN;
        size_t payloadSize = length > NLMSG_HDRLEN ? length - NLMSG_HDRLEN : 0;
        if (!visit(header, payload, payloadSize))
            return Walk::Stopped;
        offset += align4(length);
        if (offset > size)
            break;
    }
    return size - offset == 0 || offset > size ? Walk::End : Walk::Truncated;
}

// Calls visit(type, value, valueSize) for each attribute of data until it returns false.
// An attribute shorter than its header or longer than what is left ends the walk.
template <class Visit>
void forEachAttribute(const char* data, size_t size, Visit visit) {
    size_t offset = 0;
    while (size - offset >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, data + offset, sizeof attribute);
        size_t length = attribute.rta_len;
        if (length < sizeof(rtattr) || length > size - offset)
            return;
        if (!visit(attribute.rta_type, data + offset + RTA_LENGTH(0), length - RTA_LENGTH(0)))
            return;
        offset += align4(length);
        if (offset > size)
            return;
    }
}

// A fixed header of type T at the start of a payload, when the payload holds one.
template <class T>
bool readHeader(const char* payload, size_t size, T& out) {
    if (size < sizeof(T))
        return false;
    std::memcpy(&out, payload, sizeof(T));
    return true;
}

}  // namespace Vantle::netlink
