// Server descriptions from the network, as a program sees them through VantleServerInfo:
// every getter gives a bounded text, the ID is made, copies equal their source and stay
// apart from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Vantle/VantleServerInfo.h"
#include "discovery/VantleDaemonInfo.h"
#include "rcAttrStream.h"
#include "types/VantleServerInfoAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const VantleDaemonInfo described{Vantle::rcAttrStream(Vantle::fuzz::asText(data, size))};
    VantleServerInfo info = VantleServerInfoAccess::make(described);
    for (const char* text :
         {info.getHostname(), info.getHostUUID(), info.getDisplayName(), info.getProduct(),
          info.getVendor(), info.getProductVersionStr(), info.getStorageId(), info.getDatabase()})
        FUZZ_CHECK(text != nullptr && std::strlen(text) <= size + 64);
    const VantleServerId id = info.getId();
    FUZZ_CHECK(id.getId() != nullptr);
    FUZZ_CHECK(std::strcmp(id.storageId.c_str(), info.getStorageId()) == 0);
    // (The identity questions look host names up: not for a fuzzer.)
    info.hasSessions();

    VantleServerInfo copy(info);
    FUZZ_CHECK(copy == info);
    copy.setProduct((std::string(info.getProduct()) + "x").c_str());
    FUZZ_CHECK(!(copy == info));
    VantleServerInfoAccess::assign(copy, described);
    FUZZ_CHECK(copy == info);
    return 0;
}
