// "ReadAheadRedirect" replies of a data server, whatever they hold, read as a frame read
// reads them: the size text, a redirection record of that many bytes (bounded before
// anything is read), and the description in it; a description the client may go to then
// goes into a redirection cache of two frames. A record read whole consumes exactly its
// bytes, and bytes behind it fail the reply as out of step and drop the connection; one
// that cannot be read drops the connection; only an attribute stream is a record, and only
// a sound description is taken (a frame port and IP addresses); the cache holds no more
// connections than frames, each reaching the daemon (database, frame port, host and
// addresses) of its frame. (Confirming the daemon asks it over the network: not here.)
//
// Input: one byte choosing the frame ID the record is filed under, then the reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoIoTcpDescriptor.h"
#include "FrameFuzzSupport.h"
#include "connection/VantleRedirectionsCache.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastProtocol.h"
#include "remote/VantleFrameClientAPI.h"

using Vantle::CoException;
using Vantle::fuzz::Replying;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    // Across inputs, as a long-lived frame client's cache would be.
    static Vantle::fuzz::NoDaemon none;
    static VantleRawDataClientConnection fallback(none);
    static VantleRedirectionsCache cache(2);
    if (size < 1)
        return 0;
    const std::string frameId(1, static_cast<char>('a' + data[0] % 4));
    const std::string reply = Vantle::fuzz::asText(data + 1, size - 1);

    Replying peer(reply);
    VantleDaemonInfo daemon{Vantle::rcAttrStream("")};
    int outcome = 0;
    bool failed = false;
    std::string message;
    std::string why;
    try {
        outcome = VantleFrameClientAPI::readRedirectRecord(peer.connection, daemon, why);
    } catch (const CoException& e) {
        failed = true;
        message = e.what();
    }
    const std::size_t length = Vantle::fuzz::textLength(reply, 0, 63);
    std::size_t record = 0;
    const bool sized =
        length != std::string::npos && Vantle::fuzz::sizeValue(reply.substr(0, length), record);
    const std::size_t start = sized ? length + 1 : 0;
    if (!sized || record > VantleFrameInterface::kMaxRedirectRecordLength ||
        reply.size() < start + record) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        return 0;
    }
    if (reply.size() > start + record) {
        FUZZ_CHECK(failed && message == VantleRawDataClientConnection::outOfStepText() &&
                   peer.droppedOrYields(""));
        return 0;
    }
    FUZZ_CHECK(!failed && (outcome == 0) == (record == 0));
    FUZZ_CHECK(!peer.droppedOrYields(""));
    if (outcome == 0)
        return 0;
    const std::string text = reply.substr(start, record);
    const bool stream = text.find('\0') == std::string::npos &&
                        VantleMulticastProtocol::isWellFormedStream(text.data(), text.size());
    FUZZ_CHECK((outcome > 0) == stream);
    FUZZ_CHECK(outcome > 0 || !why.empty());
    if (outcome < 0)
        return 0;
    const VantleDaemonInfo expected{Vantle::rcAttrStream(text.c_str())};
    FUZZ_CHECK(daemon == expected);
    if (!VantleFrameClientAPI::isAcceptableRedirect(daemon, why))
        return 0;
    // A daemon the client may go to: a frame port and IP addresses, at least one.
    FUZZ_CHECK(daemon.getFramePort() >= 0 && daemon.getFramePort() <= 65535);
    FUZZ_CHECK(daemon.getDataIP(0)[0] != '\0');
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && daemon.getDataIP(i)[0] != '\0'; ++i) {
        const int type = Vantle::CoIoTcpDescriptor::getAddrType(daemon.getDataIP(i));
        FUZZ_CHECK(type == 1 || type == 2);
    }

    cache.add(frameId, daemon);
    VantleRawDataClientConnection& connection = cache.find(frameId, fallback);
    FUZZ_CHECK(&connection != &fallback);
    // The same daemon's frame channel (its description may differ in other fields).
    FUZZ_CHECK(VantleConnectionCache::keyOf(*connection.getManager().getDaemonInfo()) ==
               VantleConnectionCache::keyOf(daemon));
    FUZZ_CHECK(cache.connections() <= cache.capacity());
    return 0;
}
