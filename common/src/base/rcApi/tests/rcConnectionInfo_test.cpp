/*
 * Checks how rcConnectionInfo parses, verifies, rewrites and prints the record that describes one
 * end of a remote-call connection. Most tests start from one fixed record text, edit it through
 * rcAttrStream, parse the result and then look at the getters, the validity flag or the messages a
 * collecting router picked up. The rest build records from a version number, and the last fills
 * one from the running process over a loopback connection and parses it back. Validity hangs on a
 * checksum stored in the record itself, so an edited text stays valid only if the edit leaves the
 * summed fields alone.
 */
#include "rcConnectionInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CoIoTcpDescriptor.h"
#include "CoMsgTestSupport.h"
#include "CoProcess.h"
#include "CoUser.h"
#include "RemoteCallTestSupport.h"

namespace Vantle {
namespace {

// A record whose CRC was worked out apart from this code (zlib's crc32 over the address,
// the timestamp and the serial: the empty password restarts the running value).
const std::string kGolden =
    "StrUserName 3 ann"
    "StrGroupName 4 post"
    "IntUmask 2 18"
    "StrHostUUID 36 6f1c2a9e-0b7d-4c1e-9a55-3e2f8d7c6b10"
    "StrPassword 0 "
    "StrProcessName 11 vantle_ping"
    "IntProcessId 4 4242"
    "StrHostName 7 studio7"
    "StrIpAddr 8 10.1.2.3"
    "IntSerial 2 17"
    "IntTimestamp 10 1700000000"
    "IntCRC 11 -1791585864"
    "ULongVersion 17 0x7e70003000000e2";
// The checksum is carried as a signed 32-bit number, so a CRC with its top bit set is written
// negative: 0x953691b8 is 2503381432 unsigned and -1791585864 here.
constexpr int kGoldenCRC = -1791585864;

// kGolden with one record's value replaced.
std::string goldenWith(const std::string& name, const std::string& value) {
    // Adding a name that exists blanks the old record and appends the new one, so the replaced
    // record moves to the end. This works because fields are looked up by name, not by place; the
    // stored IntCRC is not recomputed.
    rcAttrStream stream(kGolden.c_str());
    stream.addStringValue(name.c_str(), value.c_str());
    return stream.str();
}

// kGolden with the named records removed. Their values stay behind as bytes of a nameless record,
// which readers skip, and the stored checksum is left as it was.
std::string goldenWithout(const std::vector<std::string>& names) {
    rcAttrStream stream(kGolden.c_str());
    rcAttrStream::Iterator it(stream);
    for (const std::string& name : names)
        it.remove(name.c_str());
    return stream.str();
}

// True only for a message whose whole text equals the given one; a message that merely contains it
// does not count.
bool posted(const test::CollectingRouter& router, const std::string& text) {
    for (const CoMsg::Msg& m : router.msgs()) {
        if (m.text() == text)
            return true;
    }
    return false;
}

TEST(rcConnectionInfo, GoldenRecordParsesValidAndWritesTheSameBytes) {
    rcConnectionInfo info(kGolden.c_str(), nullptr);
    EXPECT_TRUE(info.isValid());
    EXPECT_EQ(info.getCRC(), kGoldenCRC);
    EXPECT_EQ(info.generateCRC(), kGoldenCRC);
    EXPECT_EQ(info.getUserName(), "ann");
    EXPECT_EQ(info.getGroupName(), "post");
    // The record holds the mask in decimal: 18 is octal 022.
    EXPECT_EQ(info.getUmask(), 022);
    EXPECT_EQ(info.getHostUUID(), "6f1c2a9e-0b7d-4c1e-9a55-3e2f8d7c6b10");
    EXPECT_EQ(info.getProcessName(), "vantle_ping");
    EXPECT_EQ(info.getProcessId(), 4242);
    EXPECT_EQ(info.getHostName(), "studio7");
    EXPECT_EQ(info.getIpAddr(), "10.1.2.3");
    EXPECT_EQ(info.getSerial(), 17u);
    EXPECT_EQ(info.getTimestamp(), 1700000000u);
    EXPECT_EQ(info.getVersion(), 0x7e70003000000e2ull);
    EXPECT_EQ(std::string(info.toAttrStream()), kGolden);
}

// IntCRC itself is changed by one to show that the stored value is compared. A password that is
// not empty no longer restarts the running value, so it breaks the match too.
TEST(rcConnectionInfo, ChecksumCoversAddressTimestampAndSerialButNotNamesBeforeThePassword) {
    struct Case {
        std::string name;
        std::string value;
        bool stillValid;
    };
    const Case cases[] = {
        {"StrUserName", "eve", true},     {"StrGroupName", "root", true},
        {"IntUmask", "0", true},          {"StrHostUUID", "x", true},
        {"StrHostName", "other", true},   {"StrProcessName", "x", true},
        {"IntProcessId", "1", true},      {"ULongVersion", "0x1", true},
        {"StrIpAddr", "10.1.2.4", false}, {"IntTimestamp", "1700000001", false},
        {"IntSerial", "18", false},       {"IntCRC", "-1791585863", false},
        {"StrPassword", "secret", false},
    };
    for (const Case& c : cases) {
        rcConnectionInfo info(goldenWith(c.name, c.value).c_str(), nullptr);
        EXPECT_EQ(info.isValid(), c.stillValid) << c.name << " = " << c.value;
    }
}

TEST(rcConnectionInfo, OptionalRecordsDecideTheirFlagsAndMissingVersionReadsZero) {
    test::CollectingRouter router;
    test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    rcConnectionInfo info(goldenWithout({"StrGroupName", "IntUmask", "StrHostUUID"}).c_str(),
                          nullptr);
    EXPECT_TRUE(info.isValid());
    EXPECT_FALSE(info.isGroupKnown());
    EXPECT_EQ(info.getGroupName(), "undefined");
    EXPECT_EQ(info.getUmask(), 0);
    // Must come before the record without a version is parsed: that one posts this same text to
    // the same router.
    EXPECT_FALSE(posted(router,
                        "Syntax error while parsing connection information, output values won't "
                        "be accurate"));

    rcConnectionInfo noVersion(goldenWithout({"ULongVersion"}).c_str(), nullptr);
    EXPECT_TRUE(noVersion.isValid());
    EXPECT_EQ(noVersion.getVersion(), 0u);
    EXPECT_TRUE(posted(router,
                       "Syntax error while parsing connection information, output values won't "
                       "be accurate"));
}

TEST(rcConnectionInfo, BadChecksumIsRefusedWithItsMessages) {
    test::CollectingRouter router;
    test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    rcConnectionInfo info(goldenWith("IntCRC", "5").c_str(), nullptr);
    EXPECT_FALSE(info.isValid());
    EXPECT_TRUE(posted(router, "Unable to establish connection [17]: checksum failed."));
    bool detail = false;
    // The age depends on the clock at the time of the run, so only the text before it and the
    // checksum after it are compared. rfind with position 0 tests for a prefix; 0x5 is the
    // received checksum in hex.
    for (const CoMsg::Msg& m : router.msgs())
        detail |= m.text().rfind("Connection [17] Timestamp: 1700000000 Age: ", 0) == 0 &&
                  m.text().find(" Checksum 0x5") != std::string::npos;
    EXPECT_TRUE(detail);
}

TEST(rcConnectionInfo, EmptyStringsRestartTheChecksum) {
    // Every string empty: only timestamp and serial count (zlib crc32 of 05 00 00 00 06 00
    // 00 00).
    const std::string text =
        "StrUserName 0 StrPassword 0 StrProcessName 0 IntProcessId 1 0StrHostName 0 "
        "StrIpAddr 0 IntSerial 1 6IntTimestamp 1 5IntCRC 9 145329873ULongVersion 3 0x1";
    rcConnectionInfo info(text.c_str(), nullptr);
    EXPECT_TRUE(info.isValid());
    EXPECT_EQ(info.getCRC(), 145329873);
}

TEST(rcConnectionInfo, NewRecordsTakeSuccessiveSerials) {
    // Declarators are initialised from left to right, so a takes its serial before b. Another
    // record made in between would break the step of one.
    rcConnectionInfo a(0), b(0);
    EXPECT_EQ(b.getSerial(), a.getSerial() + 1);
    EXPECT_NE(a.getSerial(), 0u);
}

TEST(rcConnectionInfo, SettersStoreTheNewChecksum) {
    rcConnectionInfo info(kGolden.c_str(), nullptr);
    // Changing a summed field through its setter also renews the stored checksum, so the record
    // can be sent on without a separate step.
    info.setSerial(18);
    EXPECT_NE(info.getCRC(), kGoldenCRC);
    EXPECT_TRUE(info.validateCRC());
    info.setTimestamp(1);
    EXPECT_TRUE(info.validateCRC());
    rcConnectionInfo reparsed(info.toAttrStream(), nullptr);
    EXPECT_TRUE(reparsed.isValid());
    EXPECT_EQ(reparsed.getSerial(), 18u);
}

TEST(rcConnectionInfo, ClientInfoKeepsOwnSerialAndDropsThePassword) {
    rcConnectionInfo sent(goldenWith("StrPassword", "secret").c_str(), nullptr);
    sent.setSerial(17);  // valid again with the password
    ASSERT_TRUE(sent.validateCRC());
    rcConnectionInfo kept(0);
    const unsigned serial = kept.getSerial();
    kept.setTimestamp(99);
    // Takes over the peer's description, such as the user name, but keeps its own serial and
    // timestamp 99. The checksum has to match that mixture, without the password.
    kept.setClientInfo(sent, nullptr);
    EXPECT_EQ(kept.getSerial(), serial);
    EXPECT_EQ(kept.getTimestamp(), 99u);
    EXPECT_EQ(kept.getUserName(), "ann");
    EXPECT_TRUE(kept.validateCRC());
    EXPECT_EQ(std::string(kept.toAttrStream()).find("secret"), std::string::npos);
}

TEST(rcConnectionInfo, ConnectionTextShowsTheVersionOnlyWhenThereIsOne) {
    rcConnectionInfo info(kGolden.c_str(), nullptr);
    EXPECT_EQ(info.getConnectionStr(),
              "Connection [17] [ann/post/0022] [studio7/10.1.2.3] [vantle_ping/4242] "
              "[2023.3.0.226]");
    rcConnectionInfo unversioned(goldenWithout({"ULongVersion"}).c_str(), nullptr);
    const std::string text = unversioned.getConnectionStr();
    // Without a version the bracketed part is left out, but the blank that separates it stays.
    EXPECT_EQ(text.back(), ' ');
}

// Each part takes 16 bits, the first in the highest, so packed versions compare in order as plain
// integers. Absent parts are zero, and a fifth is dropped: 1, 2, 3, 4, 5 gives 0x0001000200030004.
TEST(rcConnectionInfo, VersionPartsPackLeftAligned) {
    EXPECT_EQ(rcConnectionInfo::packVersion(test::kClientVersion, 4),
              (2023ull << 48) + (3ull << 32) + 226);
    const unsigned short one[] = {1};
    EXPECT_EQ(rcConnectionInfo::packVersion(one, 1), 1ull << 48);
    const unsigned short five[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(rcConnectionInfo::packVersion(five, 5), 0x0001000200030004ull);
    EXPECT_EQ(rcConnectionInfo::packVersion(nullptr, 0), 0u);
}

TEST(rcConnectionInfo, FillInfoDescribesTheCallingProcessAndItsEndOfTheConnection) {
    test::NetworkGuard network;
    auto pair = test::tcpPair();
    CoIoTcpDescriptor descriptor(pair.first.release());
    rcConnectionInfo info(rcConnectionInfo::packVersion(test::kClientVersion, 4));
    info.fillInfo(&descriptor);

    std::string user, process;
    ASSERT_TRUE(CoUser::getEffectiveUser(user));
    CoProcess().getName(process);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_TRUE(info.isValid());
    EXPECT_EQ(info.getUserName(), user);
    EXPECT_EQ(info.getProcessName(), process);
    EXPECT_EQ(info.getProcessId(), static_cast<int>(::getpid()));
    EXPECT_EQ(info.getUmask(), static_cast<int>(mask));
    EXPECT_EQ(info.getIpAddr(), "127.0.0.1");
    EXPECT_EQ(info.getTimestamp(), 0u);

    const std::string text = info.toAttrStream();
    // An empty value is written as length 0 and a blank, with the next name following directly.
    EXPECT_NE(text.find("StrPassword 0 StrProcessName"), std::string::npos) << text;
    rcConnectionInfo received(text.c_str(), nullptr);
    EXPECT_TRUE(received.isValid());
    EXPECT_EQ(received.getSerial(), info.getSerial());
}

}  // namespace
}  // namespace Vantle
