// Login records from a peer: any text parses without leaving the text; a record whose
// checksum holds writes back a record with the same fields and checksum, and the record
// a server keeps of it stays valid and never carries the sender's password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "rcConnectionInfo.h"

using Vantle::rcConnectionInfo;

namespace {

void checkSameFields(const rcConnectionInfo& a, const rcConnectionInfo& b) {
    FUZZ_CHECK(a.getUserName() == b.getUserName());
    FUZZ_CHECK(a.getGroupName() == b.getGroupName());
    FUZZ_CHECK(a.isGroupKnown() == b.isGroupKnown());
    FUZZ_CHECK(a.getUmask() == b.getUmask());
    FUZZ_CHECK(a.isUmaskKnown() == b.isUmaskKnown());
    FUZZ_CHECK(a.getHostUUID() == b.getHostUUID());
    FUZZ_CHECK(a.isHostUUIDKnown() == b.isHostUUIDKnown());
    FUZZ_CHECK(a.getProcessName() == b.getProcessName());
    FUZZ_CHECK(a.getProcessId() == b.getProcessId());
    FUZZ_CHECK(a.getHostName() == b.getHostName());
    FUZZ_CHECK(a.getIpAddr() == b.getIpAddr());
    FUZZ_CHECK(a.getSerial() == b.getSerial());
    FUZZ_CHECK(a.getTimestamp() == b.getTimestamp());
    FUZZ_CHECK(a.getVersion() == b.getVersion());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    // A login travels as a C string: it ends at the first NUL.
    const std::string text = Vantle::fuzz::asText(data, size);
    rcConnectionInfo received(text.c_str(), nullptr);
    received.getConnectionStr();
    if (!received.isValid())
        return 0;

    rcConnectionInfo copy = received;
    const std::string written = copy.toAttrStream();
    const rcConnectionInfo reread(written.c_str(), nullptr);
    FUZZ_CHECK(reread.isValid());
    FUZZ_CHECK(reread.getCRC() == received.getCRC());
    checkSameFields(reread, received);

    rcConnectionInfo kept(0);
    kept.setTimestamp(12345);
    kept.setClientInfo(received, nullptr);
    FUZZ_CHECK(kept.validateCRC());
    const std::string keptText = kept.toAttrStream();
    FUZZ_CHECK(keptText.find("StrPassword 0 StrProcessName ") != std::string::npos);
    FUZZ_CHECK(rcConnectionInfo(keptText.c_str(), nullptr).isValid());
    return 0;
}
