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

// What a walk found: it ended at a record the visitor stopped at, at the end of the
// data, or at a length that does not fit (the rest is unreadable).
enum class Walk { Stopped, End, Truncated };

// The walk shared by messages and attributes: records that each begin with a header of
// type Header whose length field `length` counts the header, each aligned to 4 bytes.
// Calls visit(header, body, bodySize) for each whole record until it returns false. A
// record whose length is below its header or beyond the data ends the walk.
template <class Header, class Length, class Visit>
Walk forEachRecord(const char* data, size_t size, Length Header::*length, size_t headerSize,
                   Visit visit) {
    size_t offset = 0;
    while (size - offset >= sizeof(Header)) {
        Header header;
        std::memcpy(&header, data + offset, sizeof header);
        size_t recordLength = header.*length;
        if (recordLength < sizeof(Header) || recordLength > size - offset)
            return Walk::Truncated;
        const char* body = data + offset + headerSize;
        size_t bodySize = recordLength > headerSize ? recordLength - headerSize : 0;
        if (!visit(header, body, bodySize))
            return Walk::Stopped;
        offset += align4(recordLength);
        if (offset > size)
            break;
    }
    return size - offset == 0 || offset > size ? Walk::End : Walk::Truncated;
}

// Calls visit(header, payload, payloadSize) for each whole message of data, in order,
// until it returns false.
template <class Visit>
Walk forEachMessage(const char* data, size_t size, Visit visit) {
    return forEachRecord(data, size, &nlmsghdr::nlmsg_len, NLMSG_HDRLEN, visit);
}

// Calls visit(type, value, valueSize) for each attribute of data until it returns false.
template <class Visit>
void forEachAttribute(const char* data, size_t size, Visit visit) {
    forEachRecord(data, size, &rtattr::rta_len, RTA_LENGTH(0),
                  [&](const rtattr& attribute, const char* value, size_t valueSize) {
                      return visit(attribute.rta_type, value, valueSize);
                  });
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
