/*
 * Pins down how a VantleDaemonInfo is written to and read from an attribute stream, how it decides
 * whether two descriptions mean the same server or host, and how it names its local frame socket.
 * Most cases build a description with setters or from stream text and compare what the getters,
 * the stream or the comparisons give back. Tests that need the network layer use the fixture,
 * which starts it on a configuration file of its own. The namespace test starts the layer itself,
 * because the interface must exist first. The socket tests work on real directories and check
 * their modes.
 */
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleThisHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoNetworkDispatcher.h"
#include "NetnsSupport.h"
#include "PlatformBodies.h"
#include "SocketTestSupport.h"
#include "TempDir.h"
#include "VantleTestPrinters.h"

namespace {

using Vantle::CoException;
using Vantle::CoNetwork;
using Vantle::CoNetworkConfig;
using Vantle::rcAttrStream;
using Vantle::test::CollectingRouter;
using Vantle::test::TempDir;

// The fixture writes this value as the host's own UUID. Its 36 characters are also the length that
// the full stream test expects before HostUUID's value.
const char kUuid[] = "0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f";

// The network layer with a network.cfg of the test's own, holding this host's UUID.
class VantleDaemonInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable and the file are both in place before init() and reset(), so the
        // configuration is there whichever of them reads it. The last argument, 1, replaces a path
        // left in the environment by an earlier test.
        setenv("ZK_NETWORK_CFG_FILE", _dir.file("network.cfg").c_str(), 1);
        _dir.write("network.cfg", std::string("[Local]\nUUID=") + kUuid + "\n");
        ASSERT_TRUE(CoNetwork::init());
        CoNetworkConfig::getInstance().reset(false);
    }
    // GoogleTest runs this even when the assertion in SetUp failed, so uninit() may follow an
    // init() that returned false.
    void TearDown() override { CoNetwork::uninit(); }

private:
    // Destroyed with the fixture, after TearDown, so the directory object outlives the network
    // layer.
    TempDir _dir;
};

// The text is a run of records, each a name, the value's length and the value, with blanks between
// the three and nothing after the value: "IP0 1 aIP1 1 b" holds two. A length that does not fit
// its value would shift the start of every later record.
VantleDaemonInfo fromStream(const char* text) {
    return VantleDaemonInfo(rcAttrStream(text));
}

// A description with every field set.
VantleDaemonInfo fullDescription() {
    // Several tests rely on these exact values, among them the stream text with its lengths and
    // the table of server IDs. A change here has to be carried over to them.
    VantleDaemonInfo info;
    info.setMetadataIP(0, "10.0.0.5");
    info.setMetadataIP(1, "fe80::5");
    // Only one data address beside two metadata addresses, so the stream has FrameIP0 but no
    // FrameIP1, and the equality test can add index 1 as a difference.
    info.setDataIP(0, "10.1.0.5");
    info.setHostName("stone1");
    info.setDisplayName("Stone 1");
    info.setOsType(VantleOS::OS_TYPE_LINUX);
    info.setDatabase("PELIX");
    info.setNodePort(7549);
    info.setFramePort(7550);
    // Any major version from 3 up lets the storage ID below survive reading.
    info.versionMajor = 2024;
    info.versionMinor = 1;
    info.versionMaint = 2;
    info.versionBuild = 17;
    info.setProduct("Stone");
    info.setVendor("Facility");
    info.setProductVersionMajorNumber(5);
    info.setProductVersionMinorNumber(4);
    info.setProductVersionMaintNumber(3);
    // The blank inside the value shows that the reader goes by the length, here 10, and not by the
    // next blank.
    info.setProductVersionString("5.4.3 beta");
    info.setProductBuildNumber(99);
    info.setStorageId("S-0001");
    info.setHostUUID(kUuid);
    info.setFlags(1);
    return info;
}

// Unset addresses write no record, while other empty texts write length 0 followed by a blank. The
// version 2023.3.0.226 comes from the constructor; a description read from a stream without
// version records gets zeros instead.
TEST(VantleDaemonInfo, DefaultDescriptionStreamIsExact) {
    EXPECT_EQ(VantleDaemonInfo().toAttrStream().str(),
              "Hostname 0 HostName 0 DisplayName 0 OSType 7 UnknownDatabase 0 NodePort 1 0"
              "FramePort 1 0VersionMajor 4 2023VersionMinor 1 3VersionMaint 1 0"
              "VersionBuild 3 226Product 0 Vendor 0 ProductVersionMajor 1 0"
              "ProductVersionMinor 1 0ProductVersionMaint 1 0ProductVersionStr 0 "
              "ProductBuild 1 0StorageId 0 HostUUID 0 Flags 3 0x0");
}

// Two names differ only in case: Hostname carries the first metadata address, HostName the name
// that was set. Data addresses go out as FrameIP records.
TEST(VantleDaemonInfo, FullDescriptionStreamIsWrittenInOrder) {
    EXPECT_EQ(fullDescription().toAttrStream().str(),
              "IP0 8 10.0.0.5IP1 7 fe80::5FrameIP0 8 10.1.0.5Hostname 8 10.0.0.5"
              "HostName 6 stone1DisplayName 7 Stone 1OSType 5 LinuxDatabase 5 PELIX"
              "NodePort 4 7549FramePort 4 7550VersionMajor 4 2024VersionMinor 1 1"
              "VersionMaint 1 2VersionBuild 2 17Product 5 StoneVendor 8 Facility"
              "ProductVersionMajor 1 5ProductVersionMinor 1 4ProductVersionMaint 1 3"
              "ProductVersionStr 10 5.4.3 betaProductBuild 2 99StorageId 6 S-0001"
              "HostUUID 36 0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6fFlags 3 0x1");
}

TEST(VantleDaemonInfo, EveryDescriptionReadsBackFromItsStream) {
    // Both lists are filled to the limit, so reading them back has to stop at the last index and
    // not at a missing record.
    VantleDaemonInfo manyAddresses;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
        manyAddresses.setMetadataIP(i, ("10.0.0." + std::to_string(i)).c_str());
        manyAddresses.setDataIP(i, ("10.1.0." + std::to_string(i)).c_str());
    }
    VantleDaemonInfo oldProtocol = fullDescription();
    oldProtocol.versionMajor = 2;
    // The reader drops a storage ID when the major version is below 3, so one left set here would
    // not read back and the comparison would fail.
    oldProtocol.setStorageId(nullptr);
    const VantleDaemonInfo infos[] = {VantleDaemonInfo(), fullDescription(), manyAddresses,
                                      oldProtocol};
    for (const VantleDaemonInfo& info : infos) {
        const VantleDaemonInfo read(info.toAttrStream());
        EXPECT_EQ(read, info) << info.toAttrStream().str();
        // Comparing the text as well catches a written field that operator== might leave out.
        EXPECT_EQ(read.toAttrStream().str(), info.toAttrStream().str());
    }
}

// A stream with nothing but Hostname still gives a usable description: that one value serves as
// metadata address, data address, host name and display name. Product and vendor become "unknown",
// and the version string is put together from the numbers.
TEST(VantleDaemonInfo, ReaderFallsBackOnTheHostnameEntry) {
    const VantleDaemonInfo info = fromStream("Hostname 8 10.0.0.5");
    EXPECT_STREQ(info.getMetadataIP(0), "10.0.0.5");
    EXPECT_STREQ(info.getDataIP(0), "10.0.0.5");
    EXPECT_STREQ(info.getHostName(), "10.0.0.5");
    EXPECT_STREQ(info.getDisplayName(), "10.0.0.5");
    EXPECT_STREQ(info.getProduct(), "unknown");
    EXPECT_STREQ(info.getVendor(), "unknown");
    EXPECT_STREQ(info.getProductVersionString(), "0.0.0");
    EXPECT_EQ(info.versionMajor, 0);
    EXPECT_EQ(info.versionMinor, 0);
    EXPECT_EQ(info.versionMaint, 0);
    EXPECT_EQ(info.versionBuild, 0);
    EXPECT_EQ(info.getOsType(), VantleOS::OS_TYPE_UNKNOWN);

    // A more specific record wins over the fallback. IP0 beats Hostname and also supplies the data
    // address, HostName supplies the display name, and a lone product major version of 7 gives
    // "7.0.0".
    const VantleDaemonInfo named =
        fromStream("IP0 8 10.0.0.6Hostname 8 10.0.0.5HostName 5 stoneProductVersionMajor 1 7");
    EXPECT_STREQ(named.getMetadataIP(0), "10.0.0.6");
    EXPECT_STREQ(named.getDataIP(0), "10.0.0.6");
    EXPECT_STREQ(named.getHostName(), "stone");
    EXPECT_STREQ(named.getDisplayName(), "stone");
    EXPECT_STREQ(named.getProductVersionString(), "7.0.0");

    // With no Hostname to fall back on, the texts are empty strings and the getters still return a
    // readable pointer.
    const VantleDaemonInfo empty = fromStream("");
    EXPECT_STREQ(empty.getMetadataIP(0), "");
    EXPECT_STREQ(empty.getHostName(), "");
}

// Each list ends at its own first gap. IP2 is absent, so IP3 is not read although it is in the
// text; FrameIP1 is absent, so FrameIP2 is lost in the same way.
TEST(VantleDaemonInfo, AddressesAreReadUpToTheFirstMissingIndex) {
    const VantleDaemonInfo info =
        fromStream("IP0 1 aIP1 1 bIP3 1 dFrameIP0 1 xFrameIP2 1 zOSType 6 macosx");
    EXPECT_STREQ(info.getMetadataIP(0), "a");
    EXPECT_STREQ(info.getMetadataIP(1), "b");
    EXPECT_STREQ(info.getMetadataIP(2), "");
    EXPECT_STREQ(info.getMetadataIP(3), "");
    EXPECT_STREQ(info.getDataIP(0), "x");
    EXPECT_STREQ(info.getDataIP(2), "");
    EXPECT_EQ(info.getOsType(), VantleOS::OS_TYPE_MACOSX);
}

TEST(VantleDaemonInfo, StorageIdNeedsProtocolThreeOrLater) {
    EXPECT_STREQ(fromStream("VersionMajor 1 2StorageId 2 S1").getStorageId(), "");
    EXPECT_STREQ(fromStream("VersionMajor 1 3StorageId 2 S1").getStorageId(), "S1");
    // Without a VersionMajor record the major version reads as 0, which is below 3, so the storage
    // ID is dropped here too.
    EXPECT_STREQ(fromStream("StorageId 2 S1").getStorageId(), "");
}

TEST(VantleDaemonInfo, FlagsAreAddedNeverCleared) {
    VantleDaemonInfo info;
    EXPECT_FALSE(info.hasSessions());
    // Each call ORs its bits into those already set: 1 and then 2 give 3, where an assignment
    // would leave 2.
    info.setFlags(1);
    info.setFlags(2);
    EXPECT_EQ(info.getFlags(), 3u);
    EXPECT_TRUE(info.hasSessions());
    // The value is read as hexadecimal text with its 0x prefix, the form in which the writer puts
    // it out.
    EXPECT_EQ(fromStream("Flags 4 0x1f").getFlags(), 0x1fu);
}

TEST(VantleDaemonInfo, AddressIndexesBeyondTheListAreRefused) {
    // Has to exist before the setters run, since it collects the messages they post.
    CollectingRouter router;
    VantleDaemonInfo info;
    // Valid indexes run from 0 to 63, so 64 is the first one refused. A refused address leaves the
    // list as it was, and the getter answers an index out of range with an empty string.
    info.setMetadataIP(64, "10.0.0.64");
    info.setDataIP(100, "10.1.0.100");
    EXPECT_STREQ(info.getMetadataIP(64), "");
    EXPECT_STREQ(info.getDataIP(100), "");
    const auto msgs = router.msgs();
    // Fatal on purpose: the lines below index into the list of messages.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text(), "Exceeding maximum number of IPs allowed, ignoring 10.0.0.64.");
    EXPECT_EQ(msgs[1].text(), "Exceeding maximum number of IPs allowed, ignoring 10.1.0.100.");
}

TEST(VantleDaemonInfo, PrependMovesAnAddressToTheFront) {
    VantleDaemonInfo info;
    for (const char* ip : {"a", "b", "c", "d", "e"})
        info.setMetadataIP(static_cast<unsigned>(ip[0] - 'a'), ip);
    // An address already in the list is moved, not added twice. "d" leaves index 3, "a" to "c"
    // each move one place back, and "e" behind the old place stays at index 4.
    info.prependMetadataIP("d");
    const char* moved[] = {"d", "a", "b", "c", "e", ""};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_STREQ(info.getMetadataIP(i), moved[i]) << i;
    // A new address shifts the whole list, which grows from five entries to six.
    info.prependMetadataIP("z");
    const char* added[] = {"z", "d", "a", "b", "c", "e", ""};
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_STREQ(info.getMetadataIP(i), added[i]) << i;
    // Prepending the address that is already first changes nothing; a second "z" would show up at
    // index 1.
    info.prependMetadataIP("z");
    EXPECT_STREQ(info.getMetadataIP(1), "d");

    VantleDaemonInfo empty;
    empty.prependMetadataIP("a");
    EXPECT_STREQ(empty.getMetadataIP(0), "a");
    EXPECT_STREQ(empty.getMetadataIP(1), "");
}

TEST(VantleDaemonInfo, PrependOnAFullListDropsTheLastAddress) {
    VantleDaemonInfo info;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i)
        info.setMetadataIP(i, ("10.0.0." + std::to_string(i)).c_str());
    // Created after the list is filled, so it holds only what the prepend posts.
    CollectingRouter router;
    info.prependMetadataIP("10.9.9.9");
    ASSERT_EQ(router.msgs().size(), 1u);
    EXPECT_EQ(router.msgs()[0].text(),
              "Exceeding maximum number of IPs allowed, dropping 10.0.0.63.");
    EXPECT_STREQ(info.getMetadataIP(0), "10.9.9.9");
    EXPECT_STREQ(info.getMetadataIP(1), "10.0.0.0");
    EXPECT_STREQ(info.getMetadataIP(63), "10.0.0.62");
    info.resetIPs();
    EXPECT_STREQ(info.getMetadataIP(0), "");
}

TEST(VantleDaemonInfo, EqualityIgnoresTheLastUpdateAndOrderIsByDisplayName) {
    VantleDaemonInfo info = fullDescription();
    VantleDaemonInfo copy = info;
    // The copy starts with the same time stamp, and the clock may not have advanced yet at the
    // first call. Stamping until the values differ makes sure that the comparison below sees two
    // different times.
    while (copy.getLastUpdate() == info.getLastUpdate())
        copy.stampWithCurrentTime();
    EXPECT_EQ(copy, info);
    copy.setDataIP(1, "10.1.0.6");
    EXPECT_NE(copy, info);

    VantleDaemonInfo a, b;
    a.setDisplayName("alpha");
    b.setDisplayName("beta");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // With equal display names the database decides, so PELIX sorts before STONE. A description is
    // not less than itself, as a sorted container requires.
    b.setDisplayName("alpha");
    a.setDatabase("PELIX");
    b.setDatabase("STONE");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(a < a);
}

TEST(VantleDaemonInfo, ServerIdComesFromDatabaseFirstAddressAndNodePort) {
    const VantleServerId id = fullDescription().getServerId();
    EXPECT_STREQ(id.getIPAddr(), "10.0.0.5");
    EXPECT_STREQ(id.getDB(), "PELIX");
    EXPECT_EQ(id.getPort(), 7549);
    EXPECT_STREQ(id.storageId.c_str(), "S-0001");
}

TEST_F(VantleDaemonInfoTest, StorageIdsThenDatabaseUuidAndAddressesTellServersApart) {
    VantleDaemonInfo a, b;
    a.setMetadataIP(0, "10.0.0.5");
    b.setMetadataIP(0, "10.0.0.5");
    // When both sides have a storage ID it decides alone: S1 and S2 differ despite the shared
    // address, and two S1 match despite different addresses.
    a.setStorageId("S1");
    b.setStorageId("S2");
    EXPECT_FALSE(a.isSameServer(b));
    b.setStorageId("S1");
    b.setMetadataIP(0, "10.0.0.6");
    EXPECT_TRUE(a.isSameServer(b));

    VantleDaemonInfo c, d;
    c.setDatabase("PELIX");
    d.setDatabase("PELIX");
    c.setMetadataIP(0, "10.0.0.5");
    c.setDataIP(0, "10.1.0.5");
    d.setMetadataIP(0, "10.0.0.7");
    d.setDataIP(0, "10.1.0.5");
    EXPECT_TRUE(c.isSameServer(d));
    d.setDatabase("STONE");
    EXPECT_FALSE(c.isSameServer(d));
    d.setDatabase("PELIX");
    // A UUID on one side only counts as a difference, until the other side gets the same one.
    c.setHostUUID("u1");
    EXPECT_FALSE(c.isSameServer(d));
    d.setHostUUID("u1");
    EXPECT_TRUE(c.isSameServer(d));
}

TEST_F(VantleDaemonInfoTest, ServerIdsMatchByStoragePortDatabaseAndAddress) {
    const VantleDaemonInfo info = fullDescription();
    struct {
        const char* text;
        const char* storageId;
        bool same;
    } cases[] = {
        {"10.0.0.5", nullptr, true},       {"10.0.0.5:7549", nullptr, true},
        {"10.0.0.5:7550", nullptr, false}, {"10.0.0.5:STONE", nullptr, false},
        {"10.1.0.5:PELIX", nullptr, true}, {"[::ffff:10.0.0.5]", nullptr, true},
        {"[fe80::5]:7549", nullptr, true}, {"10.0.0.9", nullptr, false},
        {"10.0.0.9", "S-0001", true},      {"10.0.0.5", "S-0002", false},
        {"bad host!", nullptr, false},     {":7549", nullptr, false},
    };
    for (const auto& c : cases) {
        VantleServerId id(c.text);
        // The storage ID is not part of the ID's text, so it is set on the finished object.
        if (c.storageId != nullptr)
            id.storageId = c.storageId;
        EXPECT_EQ(info.isSameServer(id), c.same) << c.text;
    }
    // The prefix is dropped from the ID's IPv6 text, not from the stored addresses.
    VantleDaemonInfo mapped;
    mapped.setMetadataIP(0, "::ffff:10.0.0.8");
    mapped.setDatabase("PELIX");
    EXPECT_FALSE(mapped.isSameServer(VantleServerId("10.0.0.8")));
    EXPECT_FALSE(mapped.isSameServer(VantleServerId("[::ffff:10.0.0.8]")));
}

TEST_F(VantleDaemonInfoTest, HostsMatchByNameAddressOrMappedAddress) {
    VantleDaemonInfo info;
    info.setMetadataIP(0, "10.0.0.5");
    info.setDataIP(0, "::ffff:10.1.0.5");
    // Differs from the UUID in the fixture's file, so this description is not local and the
    // loopback query further down has to fail.
    info.setHostUUID("another-host");
    EXPECT_TRUE(info.isSameHost("10.0.0.5"));
    // The mapped prefix is ignored on either side: here in the query, on the next line in the
    // stored data address.
    EXPECT_TRUE(info.isSameHost("::ffff:10.0.0.5"));
    EXPECT_TRUE(info.isSameHost("10.1.0.5"));
    EXPECT_FALSE(info.isSameHost("10.0.0.6"));
    // A local address is this server's host only when the server is local.
    EXPECT_FALSE(info.isSameHost("127.0.0.1"));

    VantleDaemonInfo loopback;
    loopback.setMetadataIP(0, "127.0.0.1");
    loopback.setHostUUID(kUuid);
    // The stored address is neither of the two names asked for. They match because the server is
    // local and both names mean this host.
    EXPECT_TRUE(loopback.isSameHost("localhost"));
    EXPECT_TRUE(loopback.isSameHost("::1"));

    VantleDaemonInfo other;
    other.setMetadataIP(0, "10.2.0.1");
    other.setDataIP(0, "10.1.0.5");
    EXPECT_TRUE(info.isSameHost(other));
    other.setDataIP(0, "10.2.0.2");
    other.setHostName("10.0.0.5");
    EXPECT_TRUE(info.isSameHost(other));
    other.setHostName("10.2.0.3");
    EXPECT_FALSE(info.isSameHost(other));
}

// A server runs on this host when every address it names is this host's; a host UUID of
// another machine says it does not, and this machine's UUID, which any peer may copy, is
// not enough. This host's checks confirm it when its node port is listened on here too.
TEST_F(VantleDaemonInfoTest, AddressesDecideLocalityAndAListenerConfirmsIt) {
    int port = 0;
    // Keeps the port listened on until the test ends; a temporary would close it at the end of
    // this statement.
    const Vantle::test::Fd listener = Vantle::test::listenLoopback(1, &port);
    int silent = 0;
    Vantle::test::listenLoopback(1, &silent);  // closed again at once: nobody listens there
    // Here local is the answer expected from isLocal(), and confirmed the one expected from
    // VantleThisHost::confirms(), which additionally needs the listener.
    const struct {
        const char* what;
        std::vector<const char*> addresses;
        const char* uuid;
        bool listening;
        bool local;
        bool confirmed;
    } cases[] = {
        {"loopback addresses, listening", {"127.0.0.1", "::1"}, "", true, true, true},
        {"and this host's UUID", {"127.0.0.1"}, kUuid, true, true, true},
        {"no address, listening", {}, "", true, true, true},
        {"its node port not listened on", {"127.0.0.1"}, kUuid, false, true, false},
        {"another host's UUID",
         {"127.0.0.1"},
         "1b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f",
         true,
         false,
         false},
        {"this host's UUID at another address", {"10.0.0.5"}, kUuid, true, false, false},
        {"one address elsewhere", {"127.0.0.1", "10.0.0.5"}, "", true, false, false},
    };
    for (const auto& c : cases) {
        VantleDaemonInfo info;
        // A case without addresses sets none, and such a description still counts as local.
        for (unsigned i = 0; i < c.addresses.size(); ++i)
            info.setMetadataIP(i, c.addresses[i]);
        info.setHostUUID(c.uuid);
        info.setNodePort(c.listening ? port : silent);
        EXPECT_EQ(info.isLocal(), c.local) << c.what;
        // macOS does not tell whether a port is listened on: the addresses alone decide.
        EXPECT_EQ(VantleThisHost::confirms(info),
                  Vantle::test::kMacOSXBodies ? c.local : c.confirmed)
            << c.what;
    }
}

// A connection that a server answered on an address of this host shows its port listened
// on, as a look at the system's sockets would, for as long; one elsewhere shows nothing.
TEST_F(VantleDaemonInfoTest, APortReachedOnThisHostIsSeenListenedOn) {
    const struct {
        const char* address;
        bool seen;
    } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"10.0.0.5", false}, {"", false}};
    for (const auto& c : cases) {
        int port = 0;
        Vantle::test::listenLoopback(1, &port);  // closed again at once: nobody listens there
        // Taken before the report, while the elapsed time is measured after the lookup, so the
        // record is never older than that measurement says. If the machine stalls for 100 ms or
        // more, the expected listener is not judged, which keeps a slow run from failing.
        const auto reached = std::chrono::steady_clock::now();
        VantleThisHost::reachedListener(c.address, port);
        const bool listened = VantleThisHost::hasTcpListener(port);
        // macOS does not tell whether a port is listened on: every port counts as one.
        const bool inTime =
            std::chrono::steady_clock::now() - reached < std::chrono::milliseconds(100);
        if (Vantle::test::kMacOSXBodies) {
            EXPECT_TRUE(listened) << c.address;
        } else if (!c.seen) {
            EXPECT_FALSE(listened) << c.address;
        } else if (inTime) {
            EXPECT_TRUE(listened) << c.address << ": believed as long as a port seen listening";
        }
    }
}

// A local server whose addresses are all interface addresses: an ID naming a loopback
// form is that server when the databases match.
TEST(VantleDaemonInfoNamespace, LoopbackIdNamesTheLocalServer) {
    // Runs in a network namespace of its own, so the interface made here does not touch the
    // machine's. The setup steps share the number 1 and each property has its own from 2 to 6,
    // which tells a failed property from a failed setup.
    Vantle::test::inOwnNetworkNamespace([] {
        TempDir dir;
        setenv("ZK_NETWORK_CFG_FILE", dir.file("network.cfg").c_str(), 1);
        using Vantle::test::sh;
        // The interface gets its address before the network layer starts and refreshes, so that it
        // is there to be found as one of this host's.
        CHILD_CHECK(Vantle::test::makeVethPair("vt0", "10.9.8.7/24"), 1);
        CHILD_CHECK(CoNetwork::init(), 1);
        CHILD_CHECK(Vantle::CoNetworkDispatcher::refresh(true), 1);
        VantleDaemonInfo info;
        info.setMetadataIP(0, "10.9.8.7");
        info.setDatabase("PELIX");
        CHILD_CHECK(info.isLocal(), 2);
        CHILD_CHECK(info.isSameServer(VantleServerId("127.0.0.1")), 3);
        CHILD_CHECK(!info.isSameServer(VantleServerId("127.0.0.1:STONE")), 4);
        CHILD_CHECK(info.isSameHost("10.9.8.7"), 5);
        // No interface here has 10.9.9.9. One foreign address is enough to make the server no
        // longer local, and the loopback ID stops naming it.
        info.setMetadataIP(1, "10.9.9.9");
        CHILD_CHECK(!info.isSameServer(VantleServerId("127.0.0.1")), 6);
        CoNetwork::uninit();
        return 0;
    });
}

TEST(VantleDaemonInfo, FrameSocketPathNamesDatabaseAndFramePort) {
    VantleDaemonInfo info;
    info.setDatabase("PELIX");
    info.setFramePort(7550);
    EXPECT_STREQ(info.getFrameMsgQ().c_str(), "/var/tmp/korb/msgq.vl.PELIX.7550");
    struct stat dir;
    // Asking for the path also creates the directory. lstat() does not follow a link, so a link in
    // its place would fail the directory check.
    ASSERT_EQ(lstat("/var/tmp/korb", &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    // Everyone may create a socket here, and the sticky bit keeps users from removing each
    // other's. The mask cuts off the file type bits.
    EXPECT_EQ(dir.st_mode & 07777, 01777u);
}

TEST(VantleDaemonInfo, FrameSocketPathIsMadeOnceWhenAskedFromManyThreads) {
    VantleDaemonInfo info;
    info.setDatabase("PELIX");
    info.setFramePort(7550);
    // Sized up front and never resized, so each thread's reference stays valid and each writes to
    // its own element. The results are read only after all threads are joined.
    std::vector<std::string> paths(4);
    std::vector<std::thread> threads;
    for (std::string& path : paths)
        threads.emplace_back([&info, &path] { path = info.getFrameMsgQ().c_str(); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& path : paths)
        EXPECT_EQ(path, "/var/tmp/korb/msgq.vl.PELIX.7550");
}

TEST(VantleDaemonInfo, DatabaseNamesOutsideTheSafeSetNameNoSocket) {
    // Exactly at the length limit and still accepted; one more character below is refused.
    const std::string longest(VantleDaemonInfo::kMaxSocketDatabaseLength, 'd');
    const char* safe[] = {"PELIX", "db_1-2.x", "", longest.c_str()};
    for (const char* database : safe)
        EXPECT_TRUE(VantleDaemonInfo::isSafeSocketDatabase(database)) << database;
    const std::string tooLong = longest + "d";
    // Slashes, double dots, blanks, control characters and bytes outside ASCII are refused, since
    // the name becomes part of a file path. A single dot is accepted, as in "db_1-2.x".
    const char* unsafe[] = {"../../etc/x", "a/b",  "..",       "a..b",
                            "a b",         "db\n", "\xc3\xa9", tooLong.c_str()};
    for (const char* database : unsafe) {
        EXPECT_FALSE(VantleDaemonInfo::isSafeSocketDatabase(database)) << database;
        VantleDaemonInfo info;
        // The setter takes any name; the error comes only when the socket path is asked for.
        info.setDatabase(database);
        info.setFramePort(7550);
        try {
            info.getFrameMsgQ();
            ADD_FAILURE() << "no error for " << database;
        } catch (const CoException& e) {
            EXPECT_NE(std::string(e.what()).find("cannot name a local frame socket"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(VantleDaemonInfo, SocketDirectoryIsStickyWhateverTheUmaskAndOpenedUpIfItExists) {
    TempDir dir;
    const std::string fresh = dir.file("korb");
    // With this umask a plain mkdir() with 01777 would lose the write bits of group and others, so
    // the function has to set the mode in another way. The umask belongs to the whole process and
    // is put back right after the call.
    const mode_t saved = umask(022);
    VantleDaemonInfo::makeSocketDirectory(fresh.c_str());
    umask(saved);
    struct stat made;
    ASSERT_EQ(lstat(fresh.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 01777u);

    const std::string existing = dir.file("existing");
    // Starts without the sticky bit and without write access for others, so the mode seen
    // afterwards can only come from the call.
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    VantleDaemonInfo::makeSocketDirectory(existing.c_str());
    ASSERT_EQ(lstat(existing.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 01777u);
}

TEST(VantleDaemonInfo, SocketDirectoryIsNeverALinkWhoseTargetGetsOpenedUp) {
    TempDir dir;
    const std::string target = dir.file("private");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const std::string link = dir.file("korb");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Changing the mode through the link would open up the private target, because chmod() follows
    // links. The call has to throw and leave the target at 0700.
    EXPECT_THROW(VantleDaemonInfo::makeSocketDirectory(link.c_str()), CoException);
    struct stat kept;
    ASSERT_EQ(stat(target.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0700u);
}

}  // namespace
