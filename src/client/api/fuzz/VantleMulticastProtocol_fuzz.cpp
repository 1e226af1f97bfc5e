// Discovery datagrams from the network: parsing never reads past the bytes received,
// refuses what is longer than a datagram read, accepts only the known request types, and
// a request made again from what was parsed parses to the same type and data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "discovery/VantleMulticastProtocol.h"

using Vantle::rcAttrStream;
using Protocol = VantleMulticastProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string datagram = Vantle::fuzz::asText(data, size);
    Protocol::RequestType type = Protocol::INVALID;
    rcAttrStream payload;
    const bool ok = Protocol::parse(datagram.data(), datagram.size(), type, payload);
    if (size > Protocol::kMaxDatagramSize) {
        FUZZ_CHECK(!ok && type == Protocol::INVALID);
        return 0;
    }
    // The text form stops at the first NUL, like a C text.
    Protocol::RequestType textType = Protocol::INVALID;
    rcAttrStream textPayload;
    Protocol::parse(datagram.c_str(), textType, textPayload);
    if (datagram.find('\0') == std::string::npos)
        FUZZ_CHECK(textType == type);

    if (type != Protocol::INVALID) {
        FUZZ_CHECK(type >= Protocol::START_OF_SERVICES && type <= Protocol::END_OF_SERVICES);
        FUZZ_CHECK(std::string(Protocol::getRequestTypeStr(type)) != "UNKNOWN");
    }
    if (!ok)
        return 0;
    FUZZ_CHECK(payload.str().size() < size);
    // Requests are made from C texts: a payload with a NUL inside cannot be made again.
    if (payload.str().find('\0') != std::string::npos)
        return 0;

    const std::string remade = Protocol::create(type, payload);
    Protocol::RequestType again = Protocol::INVALID;
    rcAttrStream againPayload;
    FUZZ_CHECK(Protocol::parse(remade.data(), remade.size(), again, againPayload) ||
               remade.size() > Protocol::kMaxDatagramSize);
    if (remade.size() <= Protocol::kMaxDatagramSize) {
        FUZZ_CHECK(again == type);
        FUZZ_CHECK(againPayload.str() == payload.str());
    }
    return 0;
}
