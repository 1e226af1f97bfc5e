// The netlink walks over arbitrary bytes, as the kernel's datagrams would reach the
// network monitor and the default-route query: every record they hand out must lie
// inside the data, attributes included, whatever the lengths in the headers say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "CoNetlink_Linux.h"
#include "FuzzCheck.h"

namespace {

bool inside(const char* data, size_t size, const char* part, size_t partSize) {
    return part >= data && partSize <= size && static_cast<size_t>(part - data) <= size - partSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    using namespace Vantle::netlink;
    // A block of exactly this size, so that a read past it is caught.
    std::unique_ptr<char[]> data(new char[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(data.get(), bytes, size);
    const char* begin = data.get();
    size_t messages = 0;
    forEachMessage(begin, size, [&](const nlmsghdr& header, const char* payload, size_t length) {
        FUZZ_CHECK(inside(begin, size, payload, length));
        FUZZ_CHECK(header.nlmsg_len >= sizeof(nlmsghdr));
        ++messages;
        // Both fixed headers that the readers skip before the attributes.
        for (size_t skip : {NLMSG_ALIGN(sizeof(ifaddrmsg)), NLMSG_ALIGN(sizeof(rtmsg))}) {
            if (length < skip)
                continue;
            forEachAttribute(payload + skip, length - skip,
                             [&](unsigned short, const char* value, size_t valueSize) {
                                 FUZZ_CHECK(inside(begin, size, value, valueSize));
                                 // Touch the last byte: a value past the data shows.
                                 if (valueSize > 0) {
                                     volatile char last = value[valueSize - 1];
                                     (void)last;
                                 }
                                 return true;
                             });
        }
        rtmsg route{};
        if (readHeader(payload, length, route))
            FUZZ_CHECK(length >= sizeof route);
        return true;
    });
    FUZZ_CHECK(messages <= size / sizeof(nlmsghdr));
    return 0;
}
