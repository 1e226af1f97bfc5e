// Daemon lists from a peer ("GetDaemonList" replies): decoding reads at most one entry
// per record present whatever the count says, fills in the default node port, filters by
// database, and a list decoded once encodes and decodes back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/VantleMulticastProtocol.h"

using Vantle::rcAttrStream;
using Protocol = VantleMulticastProtocol;

namespace {

unsigned recordCount(const std::string& text) {
    const rcAttrStream stream(text);
    return rcAttrStream::ConstIterator(stream).getSize();
}

std::vector<VantleDaemonInfo> decoded(const std::string& text, const char* database) {
    std::vector<VantleDaemonInfo> list;
    Protocol::decode(text, list, database);
    return list;
}

bool sameLists(const std::vector<VantleDaemonInfo>& a, const std::vector<VantleDaemonInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    const std::vector<VantleDaemonInfo> list = decoded(text, nullptr);
    FUZZ_CHECK(list.size() <= recordCount(text));
    for (const VantleDaemonInfo& info : list)
        FUZZ_CHECK(info.getNodePort() != 0);

    const std::vector<VantleDaemonInfo> pelix = decoded(text, "PELIX");
    FUZZ_CHECK(pelix.size() <= list.size());
    for (const VantleDaemonInfo& info : pelix)
        FUZZ_CHECK(std::strcmp(info.getDatabase(), "PELIX") == 0);

    // Encoded once, a list is settled: it decodes to as many entries, and encoding and
    // decoding again changes nothing.
    std::string encoded;
    Protocol::encode(list, encoded);
    const std::vector<VantleDaemonInfo> once = decoded(encoded, nullptr);
    FUZZ_CHECK(once.size() == list.size());
    std::string reencoded;
    Protocol::encode(once, reencoded);
    FUZZ_CHECK(sameLists(decoded(reencoded, nullptr), once));
    std::string third;
    Protocol::encode(decoded(reencoded, nullptr), third);
    FUZZ_CHECK(third == reencoded);
    return 0;
}
