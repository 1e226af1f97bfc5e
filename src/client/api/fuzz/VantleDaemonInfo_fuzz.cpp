// Server descriptions from a peer: the reader takes any attribute stream, every getter
// stays inside the description, and a description read from its own written form writes
// and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "discovery/VantleDaemonInfo.h"

using Vantle::rcAttrStream;

namespace {

// The addresses of a list as read: up to the first empty entry, at most 64.
unsigned packedLength(const VantleDaemonInfo& info, bool data) {
    unsigned n = 0;
    while (n < VantleDaemonInfo::kMaxIPs && (data ? info.getDataIP(n) : info.getMetadataIP(n))[0])
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const VantleDaemonInfo received{rcAttrStream(Vantle::fuzz::asText(data, size))};
    FUZZ_CHECK(std::strlen(received.getMetadataIP(VantleDaemonInfo::kMaxIPs)) == 0);
    FUZZ_CHECK(packedLength(received, false) <= VantleDaemonInfo::kMaxIPs);
    FUZZ_CHECK(received.getOsType() >= VantleOS::OS_TYPE_UNKNOWN &&
               received.getOsType() <= VantleOS::OS_TYPE_MACOSX);
    // Servers of protocols before 3 carry no storage ID.
    FUZZ_CHECK(received.versionMajor >= 3 || received.getStorageId()[0] == '\0');
    const VantleServerId id = received.getServerId();
    FUZZ_CHECK(std::strcmp(id.getIPAddr(), received.getMetadataIP(0)) == 0);
    FUZZ_CHECK(received.getStorageId()[0] == '\0' || received.isSameServer(received));
    if (VantleDaemonInfo::isSafeSocketDatabase(received.getDatabase()))
        FUZZ_CHECK(std::strstr(received.getDatabase(), "..") == nullptr &&
                   std::strchr(received.getDatabase(), '/') == nullptr);

    // Written once, the form is settled: it reads back equal and writes the same text.
    const std::string written = received.toAttrStream().str();
    const VantleDaemonInfo once{rcAttrStream(written)};
    const VantleDaemonInfo twice{once.toAttrStream()};
    FUZZ_CHECK(twice == once);
    FUZZ_CHECK(twice.toAttrStream().str() == once.toAttrStream().str());
    FUZZ_CHECK(packedLength(once, false) == packedLength(received, false));
    FUZZ_CHECK(std::strcmp(once.getHostName(), received.getHostName()) == 0);
    FUZZ_CHECK(std::strcmp(once.getStorageId(), received.getStorageId()) == 0);
    FUZZ_CHECK(once.getFlags() == received.getFlags());
    FUZZ_CHECK(once.getNodePort() == received.getNodePort());
    return 0;
}
