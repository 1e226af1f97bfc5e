/*
 * Checks how discovery requests and daemon lists are turned into text and read back, working on
 * in-memory strings without a socket. Both use records of a name, a blank, the value's byte
 * length, a blank and the value, with no separator between records, so expected strings run
 * together. A request holds Version, Type and Data; a list holds Count and then Node0, Node1 and
 * so on, each value being itself such a stream. Tests of posted messages create a CollectingRouter
 * before the call and filter what it gathered by level afterwards.
 */
#include "discovery/VantleMulticastProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoMsgTestSupport.h"
#include "VantleTestPrinters.h"

namespace {

using Vantle::CoMsg;
using Vantle::rcAttrStream;
using Vantle::test::CollectingRouter;
using Vantle::test::FilterLevelGuard;
using Type = VantleMulticastProtocol::RequestType;

// Posted texts of one level.
std::vector<std::string> texts(const CollectingRouter& router, int level) {
    // The level must match exactly, so a warning does not show up among errors. Posting order is
    // kept, which lets callers compare the whole vector and catch extra messages as well as
    // missing ones.
    std::vector<std::string> out;
    for (const CoMsg::Msg& msg : router.msgs()) {
        if (msg.level() == level)
            out.push_back(msg.text());
    }
    return out;
}

// The one address goes into slot 0 of both the metadata and the data list. Passing 0 as nodePort
// gives the description that decode later completes with its default port.
VantleDaemonInfo described(const char* ip, const char* database, int nodePort) {
    VantleDaemonInfo info;
    info.setMetadataIP(0, ip);
    info.setDataIP(0, ip);
    info.setDatabase(database);
    info.setNodePort(nodePort);
    return info;
}

TEST(VantleMulticastProtocol, EmptyFindIsTwentySevenExactBytes) {
    const std::string datagram =
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream());
    // The records take 11, 9 and 7 bytes. The blank after "Data 0" belongs to the record even
    // though the value is empty; without it the length would be 26.
    EXPECT_EQ(datagram, "Version 1 1Type 2 74Data 0 ");
    EXPECT_EQ(datagram.size(), 27u);

    Type type = VantleMulticastProtocol::INVALID;
    // Starts with a leftover attribute so that the empty result below proves parse replaces the
    // old content instead of merging into it.
    rcAttrStream data("stale 1 x");
    ASSERT_TRUE(VantleMulticastProtocol::parse(datagram.c_str(), type, data));
    EXPECT_EQ(type, VantleMulticastProtocol::FIND_SERVERS);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(data.str(), "");
}

// A description travels as one nested value: its own records sit inside Data, and the outer length
// tells the parser where they end. The last check rebuilds the description from the parsed stream,
// so a field lost on either side would fail it.
TEST(VantleMulticastProtocol, AnnouncementCarriesTheDescriptionText) {
    const rcAttrStream description = described("10.0.0.5", "PELIX", 7549).toAttrStream();
    const std::string& text = description.str();
    const std::string datagram =
        VantleMulticastProtocol::create(VantleMulticastProtocol::DISCOVER_SERVERS, description);
    EXPECT_EQ(datagram, "Version 1 1Type 2 71Data " + std::to_string(text.size()) + " " + text);

    Type type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    ASSERT_TRUE(VantleMulticastProtocol::parse(datagram.c_str(), type, data));
    EXPECT_EQ(type, VantleMulticastProtocol::DISCOVER_SERVERS);
    EXPECT_EQ(data.str(), text);
    EXPECT_EQ(VantleDaemonInfo(data), described("10.0.0.5", "PELIX", 7549));
}

// Record order does not matter, and any version here that reads as a nonzero number passes, even
// -1. Text such as "abc" reads as 0 and is refused. Types 70 to 75 bound the accepted range, with
// 69 and 76 just outside it.
TEST(VantleMulticastProtocol, ParseChecksVersionTypeAndData) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;  // the error posted, when refused
    };
    const Case cases[] = {
        {"Version 1 2Type 2 72Data 0 ", true, nullptr},
        {"Version 2 -1Type 2 70Data 0 ", true, nullptr},
        {"Data 0 Type 2 75Version 1 1", true, nullptr},
        {"Version 1 0Type 2 74Data 0 ", false, "Request's version is incompatible: 0."},
        {"Version 3 abcType 2 74Data 0 ", false, "Request's version is incompatible: 0."},
        {"Type 2 74Data 0 ", false, "Request is lacking a version tag: Type 2 74Data 0 ."},
        {"", false, "Request is lacking a version tag: ."},
        {"Version 1 1Data 0 ", false, "Request is lacking a type tag: Version 1 1Data 0 ."},
        {"Version 1 1Type 2 69Data 0 ", false, "Unknown request type: 69."},
        {"Version 1 1Type 2 76Data 0 ", false, "Unknown request type: 76."},
        {"Version 1 1Type 1 0Data 0 ", false, "Unknown request type: 0."},
        {"Version 1 1Type 2 73", false, "Request is lacking data: Version 1 1Type 2 73."},
    };
    for (const Case& c : cases) {
        // A fresh router for each case keeps one case's error from being counted in the next.
        CollectingRouter router;
        Type type = VantleMulticastProtocol::INVALID;
        rcAttrStream data;
        EXPECT_EQ(VantleMulticastProtocol::parse(c.text, type, data), c.ok) << c.text;
        const std::vector<std::string> errors = texts(router, CoMsg::ERROR_LEVEL);
        if (c.ok) {
            EXPECT_TRUE(errors.empty()) << c.text;
        } else {
            // Must be an ASSERT: it leaves the test before errors[0] is read from an empty vector.
            ASSERT_EQ(errors.size(), 1u) << c.text;
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

// The type is stored before the data is looked for, so a caller can see a type other than INVALID
// even though parse returned false. The return value, not the type, decides whether the request is
// usable.
TEST(VantleMulticastProtocol, RequestWithoutDataStillGivesItsType) {
    Type type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    EXPECT_FALSE(VantleMulticastProtocol::parse("Version 1 1Type 2 73", type, data));
    EXPECT_EQ(type, VantleMulticastProtocol::REMOVE_SERVER);
}

// A datagram longer than the read size arrives cut: refused whole, never parsed.
TEST(VantleMulticastProtocol, DatagramOverTheMaximumSizeIsDropped) {
    const std::string head = "Version 1 1Type 2 71Data 994 ";
    // 29 bytes of head plus 994 of value make 1023, the largest size still accepted. One more
    // value byte below gives 1024 and the refusal.
    ASSERT_EQ(head.size(), 29u);
    const std::string fits = head + std::string(994, 'x');
    ASSERT_EQ(fits.size(), VantleMulticastProtocol::kMaxDatagramSize);
    Type type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    EXPECT_TRUE(VantleMulticastProtocol::parse(fits.data(), fits.size(), type, data));
    EXPECT_EQ(data.str().size(), 994u);

    const std::string tooLong = "Version 1 1Type 2 71Data 995 " + std::string(995, 'x');
    CollectingRouter router;
    // The successful parse above left a valid type here. Resetting it lets the later check prove
    // that an oversized datagram is refused before the type is touched.
    type = VantleMulticastProtocol::INVALID;
    EXPECT_FALSE(VantleMulticastProtocol::parse(tooLong.data(), tooLong.size(), type, data));
    EXPECT_EQ(type, VantleMulticastProtocol::INVALID);
    ASSERT_EQ(texts(router, CoMsg::ERROR_LEVEL).size(), 1u);
    EXPECT_EQ(texts(router, CoMsg::ERROR_LEVEL)[0],
              "Request of 1024 bytes exceeds the maximum of 1023 bytes.");
}

TEST(VantleMulticastProtocol, DatagramBytesAreReadWholeNulIncluded) {
    // The explicit length is needed because building the string from the literal alone would stop
    // at the embedded NUL. For the same reason parse gets a pointer and a size here, not a C
    // string.
    const std::string datagram("Version 1 1Type 2 71Data 3 a\0b", 31);
    Type type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    ASSERT_TRUE(VantleMulticastProtocol::parse(datagram.data(), datagram.size(), type, data));
    EXPECT_EQ(data.str(), std::string("a\0b", 3));
}

// The table holds plain ints because some values, such as 76, lie outside the named request types;
// the cast hands them over anyway. INVALID has a name of its own although parse refuses type 0.
TEST(VantleMulticastProtocol, RequestTypesHaveTheirNames) {
    struct {
        int type;
        const char* name;
    } names[] = {{0, "INVALID"},
                 {70, "START_OF_SERVICES"},
                 {71, "DISCOVER_SERVERS"},
                 {72, "DISCOVER_SERVERS_REPLY"},
                 {73, "REMOVE_SERVER"},
                 {74, "FIND_SERVERS"},
                 {75, "END_OF_SERVICES"},
                 {76, "UNKNOWN"},
                 {1, "UNKNOWN"}};
    for (const auto& n : names)
        EXPECT_STREQ(VantleMulticastProtocol::getRequestTypeStr(static_cast<Type>(n.type)), n.name);
}

TEST(VantleMulticastProtocol, DaemonListIsCountThenNodeRecords) {
    // Old content shows that encode overwrites its output; the second call below relies on this
    // too when it reuses the string.
    std::string out = "stale";
    VantleMulticastProtocol::encode({}, out);
    EXPECT_EQ(out, "Count 1 0");

    const VantleDaemonInfo a = described("10.0.0.5", "PELIX", 7549);
    const VantleDaemonInfo b = described("10.0.0.6", "STONE", 0);
    // Held as a copy, since the stream it comes from is a temporary that ends with this statement.
    const std::string aText = a.toAttrStream().str();
    const std::string bText = b.toAttrStream().str();
    VantleMulticastProtocol::encode({a, b}, out);
    EXPECT_EQ(out, "Count 1 2Node0 " + std::to_string(aText.size()) + " " + aText + "Node1 " +
                       std::to_string(bText.size()) + " " + bText);
}

TEST(VantleMulticastProtocol, DecodedListKeepsOrderAndDefaultsTheNodePort) {
    // Port 7550 differs from the default 7549, so the test can tell a port that was carried over
    // from one that was filled in.
    const VantleDaemonInfo a = described("10.0.0.5", "PELIX", 7550);
    const VantleDaemonInfo b = described("10.0.0.6", "STONE", 0);
    std::string text;
    VantleMulticastProtocol::encode({a, b}, text);

    // The entry already present must survive, because decode appends: one old plus two decoded
    // gives three. It also stays although its database matches neither record.
    std::vector<VantleDaemonInfo> list{described("10.0.0.1", "OLD", 1)};
    VantleMulticastProtocol::decode(text, list, nullptr);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].getDatabase(), "OLD");
    EXPECT_EQ(list[1], a);
    VantleDaemonInfo bWithPort = b;
    bWithPort.setNodePort(7549);
    EXPECT_EQ(list[2], bWithPort);

    std::vector<VantleDaemonInfo> pelix;
    VantleMulticastProtocol::decode(text, pelix, "PELIX");
    ASSERT_EQ(pelix.size(), 1u);
    EXPECT_EQ(pelix[0], a);
    std::vector<VantleDaemonInfo> none;
    // The database filter is case-sensitive, so "pelix" finds nothing. A null or empty filter, as
    // used above and below, lets every record through.
    VantleMulticastProtocol::decode(text, none, "pelix");
    EXPECT_TRUE(none.empty());
    std::vector<VantleDaemonInfo> all;
    VantleMulticastProtocol::decode(text, all, "");
    EXPECT_EQ(all.size(), 2u);
}

TEST(VantleMulticastProtocol, EmptyListsAppendNothing) {
    // The expected message is posted at debugging level, so the filter is set to that level for
    // the whole test. This also gives weight to the last check, where not even a debugging message
    // may appear.
    FilterLevelGuard debug(CoMsg::DEBUGGING_LEVEL);
    for (const char* text : {"Count 1 0", "", "Other 1 x"}) {
        CollectingRouter router;
        std::vector<VantleDaemonInfo> list;
        VantleMulticastProtocol::decode(text, list, nullptr);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(texts(router, CoMsg::DEBUGGING_LEVEL),
                  std::vector<std::string>{"Stream does not have any nodes."})
            << text;
    }
    CollectingRouter router;
    std::vector<VantleDaemonInfo> list;
    // A negative count yields no nodes although a Node0 record is present, and unlike a zero or
    // absent count it posts nothing.
    VantleMulticastProtocol::decode("Count 2 -1Node0 11 Hostname 0 ", list, nullptr);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(router.msgs().empty());
}

// A gap does not end the list: node 1 is reported, and node 2 is still read. Indexes in the
// message count from 0, so "1 of 3" means the second entry.
TEST(VantleMulticastProtocol, MissingNodesAreNamedAndTheOthersKept) {
    const std::string node0 = described("10.0.0.5", "PELIX", 7549).toAttrStream().str();
    const std::string node2 = described("10.0.0.7", "PELIX", 7549).toAttrStream().str();
    const std::string text = "Count 1 3Node0 " + std::to_string(node0.size()) + " " + node0 +
                             "Node2 " + std::to_string(node2.size()) + " " + node2;
    CollectingRouter router;
    std::vector<VantleDaemonInfo> list;
    VantleMulticastProtocol::decode(text, list, nullptr);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].getMetadataIP(0), "10.0.0.5");
    EXPECT_STREQ(list[1].getMetadataIP(0), "10.0.0.7");
    EXPECT_EQ(texts(router, CoMsg::ERROR_LEVEL),
              std::vector<std::string>{"Stream is missing node 1 of 3."});
}

// A peer's count does not drive the loop: a list that claims two billion entries and
// holds two is read as two, with one message for the entries that are not there.
TEST(VantleMulticastProtocol, HugeCountIsBoundedByTheRecordsPresent) {
    const std::string node = described("10.0.0.5", "PELIX", 7549).toAttrStream().str();
    const std::string record = std::to_string(node.size()) + " " + node;
    // Node007 is a decoy: its digits are not the plain form of an index, so it must not be taken
    // as a node. The first absent index is therefore 2, and that single message stands for all the
    // others.
    const std::string text =
        "Count 10 2147483647Node0 " + record + "Node1 " + record + "Node007 " + record;
    CollectingRouter router;
    std::vector<VantleDaemonInfo> list;
    VantleMulticastProtocol::decode(text, list, nullptr);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(texts(router, CoMsg::ERROR_LEVEL),
              std::vector<std::string>{"Stream is missing node 2 of 2147483647."});
}

// A list longer than the reader takes stops at its bound: the rest is neither built nor
// kept, and one warning says so.
TEST(VantleMulticastProtocol, DecodeStopsAtItsMaximum) {
    std::vector<VantleDaemonInfo> servers;
    // The last part of each address is i + 1, so with a limit of 3 the final kept entry, list[2],
    // must end in 3. That shows the first records are kept, in order.
    for (int i = 0; i < 5; ++i)
        servers.push_back(described(("10.0.0." + std::to_string(i + 1)).c_str(), "PELIX", 7549));
    std::string text;
    VantleMulticastProtocol::encode(servers, text);
    CollectingRouter router;
    std::vector<VantleDaemonInfo> list;
    VantleMulticastProtocol::decode(text, list, nullptr, 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[2].getMetadataIP(0), "10.0.0.3");
    EXPECT_EQ(texts(router, CoMsg::WARNING_LEVEL),
              std::vector<std::string>{
                  "Daemon list holds more than 3 descriptions; the rest are ignored."});
}

// The check demands that records cover the input exactly, with no bytes missing or left over.
// Empty input counts as zero records and passes. The twenty-digit length does not fit in 64 bits
// and must be refused, not wrapped into a small number.
TEST(VantleMulticastProtocol, WellFormedStreamsAreWholeRecords) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"Version 1 1Type 2 74Data 0 ", true},
        {"Name 3 a b", true},
        {std::string("Name 3 a\0b", 10), true},
        {"Name 4 abc", false},   // value cut short
        {"Name 3 abcd", false},  // bytes after the last record
        {" 1 a", false},         // no name
        {"Name  1 a", false},    // two blanks
        {"Name x 1", false},     // no length
        {"Name 1", false},       // nothing after the length
        {"Name -1 a", false},    // negative length
        {"Name 99999999999999999999 a", false},
        {"NameOnly", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VantleMulticastProtocol::isWellFormedStream(c.text.data(), c.text.size()), c.ok)
            << c.text;
    }
}

// What comes from the network is never posted by the parser: the reason names it escaped
// for the caller, which decides how often to log it.
TEST(VantleMulticastProtocol, QuietParseKeepsEscapedReasonsAndPostsNothing) {
    struct Case {
        std::string datagram;
        const char* reason;
    };
    // The cases also fix the order of the checks. The 1024 x's are no attribute stream either, yet
    // the size is the reason given, so size comes first. The first case is well formed outside,
    // and only its 4-byte Data value fails.
    const Case cases[] = {
        {std::string("Version 1 1Type 2 74Data 4 \x1b[2J"),
         "Request's data is no attribute "
         "stream: \\x1b[2J."},
        {std::string("\x1b[31mred\x00", 9), "Request is no attribute stream: \\x1b[31mred\\x00."},
        {"Type 2 74Data 0 ", "Request is lacking a version tag: Type 2 74Data 0 ."},
        {"Version 1 0Type 2 74Data 0 ", "Request's version is incompatible: 0."},
        {"Version 1 1Type 2 90Data 0 ", "Unknown request type: 90."},
        {"Version 1 1Type 2 74", "Request is lacking data: Version 1 1Type 2 74."},
        {std::string(1024, 'x'), "Request of 1024 bytes exceeds the maximum of 1023 bytes."},
    };
    // One router serves all cases because the expected total is zero, and the lowered filter lets
    // even debugging messages count against it.
    CollectingRouter router;
    FilterLevelGuard everything(CoMsg::DEBUGGING_LEVEL);
    for (const Case& c : cases) {
        Type type = VantleMulticastProtocol::INVALID;
        rcAttrStream data;
        std::string reason;
        EXPECT_FALSE(VantleMulticastProtocol::parseQuietly(c.datagram.data(), c.datagram.size(),
                                                           type, data, reason));
        EXPECT_EQ(reason, c.reason);
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(router.msgs().empty()) << router.msgs().front().text();

    // A plain find request has empty data, which must pass the nested stream check as zero
    // records.
    const std::string find =
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream());
    Type type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    std::string reason;
    EXPECT_TRUE(
        VantleMulticastProtocol::parseQuietly(find.data(), find.size(), type, data, reason));
    EXPECT_EQ(type, VantleMulticastProtocol::FIND_SERVERS);
}

}  // namespace
