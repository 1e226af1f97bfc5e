// Discovery datagrams as the discovery client reads them: the quiet parse posts nothing,
// agrees with the posting one on every datagram whose records are whole, refuses the
// others with a reason that shows no raw control or non-ASCII byte, and what it accepts
// builds a description without any message of the attribute-stream reader.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoMsg.h"
#include "FuzzSupport.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastProtocol.h"

using Vantle::CoMsg;
using Vantle::rcAttrStream;
using Protocol = VantleMulticastProtocol;

namespace {

// Counts what reaches it; the filter level decides what does.
class CountingRouter : public CoMsg::Router {
public:
    void post(const CoMsg::Msg&) const override { ++posted; }
    mutable std::atomic<unsigned> posted{0};
};

CountingRouter& router() {
    static CountingRouter* counting = [] {
        auto* made = new CountingRouter;
        CoMsg::setRouter(made);
        return made;
    }();
    return *counting;
}

// Every message posted while `work` runs, whatever its level.
template <class Work>
unsigned postsDuring(Work work) {
    CoMsg::setFilterLevel(CoMsg::DEBUGGING_LEVEL);
    const unsigned before = router().posted;
    work();
    const unsigned after = router().posted;
    Vantle::fuzz::quietMessages();
    return after - before;
}

bool printable(const std::string& text) {
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), router(), true);
    (void)quiet;
    const std::string datagram = Vantle::fuzz::asText(data, size);

    Protocol::RequestType type = Protocol::INVALID;
    rcAttrStream payload;
    std::string reason;
    bool ok = false;
    FUZZ_CHECK(postsDuring([&] {
                   ok = Protocol::parseQuietly(datagram.data(), datagram.size(), type, payload,
                                               reason);
               }) == 0);
    if (!ok) {
        FUZZ_CHECK(!reason.empty());
        FUZZ_CHECK(printable(reason));
        return 0;
    }
    FUZZ_CHECK(Protocol::isWellFormedStream(datagram.data(), datagram.size()));
    FUZZ_CHECK(Protocol::isWellFormedStream(payload.str().data(), payload.str().size()));

    Protocol::RequestType loudType = Protocol::INVALID;
    rcAttrStream loudPayload;
    FUZZ_CHECK(Protocol::parse(datagram.data(), datagram.size(), loudType, loudPayload));
    FUZZ_CHECK(loudType == type);
    FUZZ_CHECK(loudPayload.str() == payload.str());

    // What the client builds from an accepted datagram reads whole records only.
    FUZZ_CHECK(postsDuring([&] { VantleDaemonInfo info(payload); }) == 0);
    return 0;
}
