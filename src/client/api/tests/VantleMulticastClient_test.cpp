#include "discovery/VantleMulticastClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildCases.h"
#include "ChildCheck.h"
#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "CoMulticast.h"
#include "CoNetworkDispatcher.h"
#include "CoTime.h"
#include "FrameTestSupport.h"
#include "NetnsSupport.h"
#include "PlatformBodies.h"
#include "ScopeGuard.h"
#include "SocketTestSupport.h"
#include "TempDir.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerHandle.h"
#include "Vantle/VantleStr.h"
#include "Vantle/VantleStrList.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleMulticastProtocol.h"

namespace Vantle::test {
namespace {

using Event = VantleMulticastClient::Observer::Event;
using Protocol = VantleMulticastProtocol;
constexpr uint64_t kSecond = 1000000;
// Another host of the facility, for the client: an address of lo that is not its own.
constexpr const char* kElsewhere = "127.0.0.5";

VantleServerId byStorageId(const char* storageId) {
    VantleServerId id;
    id.storageId = storageId;
    return id;
}

// A member of the group: hears what clients send.
class GroupMember {
public:
    explicit GroupMember(unsigned port) : _socket(port, kGroup, nullptr) {
        _socket.bind(false);
        _socket.join();
    }
    // The next datagram within `ms`, "" when none came.
    std::string next(int ms = 5000) {
        pollfd fd{_socket.getSocket(), POLLIN, 0};
        if (::poll(&fd, 1, ms) != 1)
            return "";
        char buffer[2048];
        unsigned long length = sizeof buffer;
        sockaddr_storage from{};
        _socket.receive(buffer, length, from, false);
        return std::string(buffer, length);
    }

private:
    CoMulticast _socket;
};

uint64_t lastUpdateOf(const std::string& storageId) {
    for (const VantleDaemonInfo& info : knownServers()) {
        if (storageId == info.getStorageId())
            return info.getLastUpdate();
    }
    return 0;
}

// A test server of this host, whose discovery port the client under test uses; the
// first discovery pass finds it at once.
class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest() : server({"--storage-id", "home"}, serverEnvironment(network)) {}

    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.error();
        network.configure(static_cast<unsigned>(server.discoveryPort()));
    }

    // Starts discovery and waits for its first pass, which ends once it heard of the test
    // server: what a test sends afterwards is not mixed with what the pass learns.
    VantleMulticastClient& discovery() {
        VantleMulticastClient* instance = VantleMulticastClient::getInstance();
        EXPECT_NE(instance, nullptr);
        instance->waitForFirstPass();
        return *instance;
    }

    unsigned port() const { return static_cast<unsigned>(server.discoveryPort()); }

    // Goes last: the discovery thread may post until the network goes.
    CollectingRouter router;
    ClientNetwork network;
    TestServer server;
};

TEST_F(DiscoveryTest, FirstPassAsksTheGroupAndFetchesTheListOfTheServerOfThisHost) {
    server.stop();
    TestServer local({"--storage-id", "L", "--simulate-servers", "3", "--simulate-address",
                      "127.77.0.1", "--discovery-port", std::to_string(port())},
                     serverEnvironment(network));
    ASSERT_TRUE(local.started()) << local.error();
    // The pass runs on the discovery thread; look-ups made meanwhile wait for its end and
    // see what it found, the servers of the daemon list included.
    VantleMulticastClient* client = VantleMulticastClient::getInstance();
    VantleDaemonInfo listed;
    ASSERT_TRUE(client->resolve(byStorageId("L-0002"), listed));
    EXPECT_STREQ(listed.getMetadataIP(0), "127.77.0.3");
    std::vector<std::string> known;
    for (const VantleDaemonInfo& info : knownServers())
        known.push_back(info.getStorageId());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(known, (std::vector<std::string>{"L", "L-0000", "L-0001", "L-0002"}));

    // The request on the wire, byte for byte, and the daemon list asked of the server.
    bool sawFind = false;
    for (const LoggedRequest& request : local.requests())
        sawFind = sawFind ||
                  (request.channel == "discovery" && request.line == "Version 1 1Type 2 74Data 0 ");
    EXPECT_TRUE(sawFind);
    const std::vector<std::string> methods = local.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "GetDaemonList"), methods.end());
    // Running: look-ups answer from the table at once and send nothing.
    EXPECT_EQ(discovery().getServers(nullptr, nullptr, nullptr, 0), 4);
}

TEST_F(DiscoveryTest, ServerThatComesIsAddedOnceAndOneThatStopsIsRemoved) {
    discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    {
        TestServer other({"--storage-id", "B", "--announce-every-ms", "50", "--discovery-port",
                          std::to_string(port())},
                         serverEnvironment(network));
        ASSERT_TRUE(other.started()) << other.error();
        ASSERT_TRUE(observer.waitFor(
            [](const std::vector<RecordingObserver::Event>& events) { return !events.empty(); }));
        // Announcements that say nothing new only keep the entry fresh.
        const uint64_t first = lastUpdateOf("B");
        ASSERT_TRUE(eventually([&] { return lastUpdateOf("B") > first; }));
        EXPECT_EQ(observer.count(Event::ADDED, "B"), 1);
        EXPECT_EQ(observer.count(Event::UPDATED, "B"), 0);
    }
    ASSERT_TRUE(observer.waitFor([](const std::vector<RecordingObserver::Event>& events) {
        return events.back().event == Event::REMOVED;
    }));
    EXPECT_EQ(observer.count(Event::REMOVED, "B"), 1);
    EXPECT_FALSE(knows("B"));
    EXPECT_TRUE(knows("home"));
}

TEST_F(DiscoveryTest, ChangedAnnouncementUpdatesTheEntryWhereItIs) {
    discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    Announcer announcer(port(), kElsewhere);
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                   remoteServer("Z", "zeta", kElsewhere));
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                   remoteServer("A", "alpha", kElsewhere));
    ASSERT_TRUE(eventually([] { return knows("Z") && knows("A"); }));
    auto order = [] {
        std::vector<std::string> names;
        for (const VantleDaemonInfo& info : knownServers())
            names.push_back(info.getStorageId());
        return names;
    };
    const std::vector<std::string> sorted = order();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_LT(std::find(sorted.begin(), sorted.end(), "A"),
              std::find(sorted.begin(), sorted.end(), "Z"));

    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY,
                   remoteServer("A", "zz", kElsewhere));
    ASSERT_TRUE(observer.waitFor([](const std::vector<RecordingObserver::Event>& events) {
        return !events.empty() && events.back().event == Event::UPDATED;
    }));
    EXPECT_EQ(observer.events().back().displayName, "zz");
    EXPECT_EQ(order(), sorted) << "an update is not sorted";
    EXPECT_EQ(observer.count(Event::ADDED, "A"), 1);
}

// A server leaves the table only at the word of one of its own addresses: any other host
// of the network could otherwise take it away from every client.
TEST_F(DiscoveryTest, RemovalIsHonouredOnlyFromAnAddressOfTheServer) {
    discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    Announcer announcer(port());
    Announcer elsewhere(port(), kElsewhere);
    const VantleDaemonInfo remote = remoteServer("R", "remote", kElsewhere);
    const VantleDaemonInfo local = remoteServer("LOC", "local", "127.0.0.1");
    elsewhere.send(VantleMulticastProtocol::DISCOVER_SERVERS, remote);
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS, local);
    ASSERT_TRUE(eventually([] { return knows("R") && knows("LOC"); }));

    announcer.send(VantleMulticastProtocol::REMOVE_SERVER, remoteServer("nobody", "none"));
    announcer.send(VantleMulticastProtocol::REMOVE_SERVER, remote);
    announcer.send(VantleMulticastProtocol::REMOVE_SERVER, local);
    // Observers are told after the table has changed.
    ASSERT_TRUE(observer.waitFor([](const std::vector<RecordingObserver::Event>& events) {
        return events.back().event == Event::REMOVED;
    }));
    EXPECT_FALSE(knows("LOC"));
    EXPECT_TRUE(knows("R"));
    EXPECT_EQ(observer.count(Event::REMOVED, "LOC"), 1);
    EXPECT_EQ(observer.count(Event::REMOVED, "R"), 0);
    EXPECT_EQ(observer.events().size(), 3u) << "two added, one removed";
    EXPECT_EQ(messagesWith(router, "ignoring REMOVE_SERVER of 'R' from '127.0.0.1:").size(), 1u);
}

TEST_F(DiscoveryTest, SenderOutsideTheAcceptedRangesIsNotHeard) {
    network.configure(port(), "[Filtering]\nReject=127.0.0.1/32\n");
    discovery();
    Announcer announcer(port());
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS, remoteServer("F", "filtered"));
    ASSERT_TRUE(eventually(
        [&] { return !messagesWith(router, "rejected by IP range filtering").empty(); }));
    EXPECT_FALSE(knows("F"));
    EXPECT_FALSE(knows("home")) << "the test server of this host sends from 127.0.0.1 too";
}

TEST_F(DiscoveryTest, BadDatagramsAreLoggedEscapedAtABoundedRate) {
    discovery();
    Announcer announcer(port());
    for (int i = 0; i < 15; ++i)
        announcer.send(std::string("\x1b[2J\x07junk") + std::to_string(i));
    // The datagrams of one sender are handled in order: once this one is known, the bad
    // ones have been read.
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                   remoteServer("M", "marker", "127.0.0.1"));
    ASSERT_TRUE(eventually([] { return knows("M"); }));
    const std::vector<std::string> warnings = messagesWith(router, "Invalid/Corrupted packet");
    ASSERT_EQ(warnings.size(), 10u);
    EXPECT_NE(warnings[0].find("\\x1b[2J\\x07junk0"), std::string::npos) << warnings[0];
    for (const std::string& warning : warnings)
        EXPECT_EQ(warning.find('\x1b'), std::string::npos) << warning;
    EXPECT_TRUE(messagesWith(router, "Error parsing attribute stream").empty());
    EXPECT_EQ(knownServers().size(), 2u);
}

TEST_F(DiscoveryTest, RequestsAreTheExactBytesAndAnEmptyStorageIdSendsNothing) {
    VantleMulticastClient& client = discovery();
    GroupMember member(port());
    client.refresh(nullptr);
    EXPECT_EQ(member.next(), "Version 1 1Type 2 74Data 0 ");

    client.find("");
    client.find(nullptr);
    VantleDaemonInfo wanted;
    wanted.setDatabase("PELIX");
    client.refresh("PELIX");
    EXPECT_EQ(member.next(), VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS,
                                                             wanted.toAttrStream()))
        << "nothing went out before";

    VantleDaemonInfo byId;
    byId.setStorageId("S9");
    client.find("S9");
    EXPECT_EQ(member.next(), VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS,
                                                             byId.toAttrStream()));
}

// The discovery thread opens the sockets while the caller that started it goes on: a
// request made at once, from that caller, waits for them rather than go nowhere.
TEST_F(DiscoveryTest, ARequestMadeAsDiscoveryStartsGoesOut) {
    GroupMember member(port());
    VantleMulticastClient* client = VantleMulticastClient::getInstance();
    ASSERT_NE(client, nullptr);
    client->find("S9");
    EXPECT_GE(client->getPrivateSocketCount(), 1u);
    VantleDaemonInfo byId;
    byId.setStorageId("S9");
    const std::string wanted =
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, byId.toAttrStream());
    // Before and after it, the first pass's own requests.
    std::vector<std::string> heard;
    for (std::string datagram = member.next(); !datagram.empty() && heard.size() < 8;
         datagram = member.next(datagram == wanted ? 0 : 5000))
        heard.push_back(datagram);
    EXPECT_NE(std::find(heard.begin(), heard.end(), wanted), heard.end())
        << heard.size() << " datagrams, none of them the request";
}

TEST_F(DiscoveryTest, ResyncDropsServersSilentForTwoPeriodsAndTellsNobody) {
    Settings settings;
    VantleMulticastClient::getResyncPeriodSec();  // registers the setting
    settings.set("VANTLE_MULTICAST_RESYNC_TIME_SEC", 300);
    VantleMulticastClient& client = discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    Announcer announcer(port(), kElsewhere);
    announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                   remoteServer("OLD", "old", kElsewhere));
    ASSERT_TRUE(eventually([] { return knows("OLD"); }));
    const uint64_t stamp = lastUpdateOf("OLD");

    client.resyncAt(stamp + 599 * kSecond);
    EXPECT_TRUE(knows("OLD"));
    EXPECT_EQ(client.getNextResync(), stamp + 899 * kSecond);
    client.resyncAt(stamp + 601 * kSecond);
    EXPECT_FALSE(knows("OLD"));
    EXPECT_EQ(observer.count(Event::REMOVED, "OLD"), 0);
}

// A period of 0 or less would have the thread resync without end, and drop every server
// between two of its announcements.
TEST_F(DiscoveryTest, ResyncPeriodBelowOneSecondIsClamped) {
    Settings settings;
    VantleMulticastClient::getResyncPeriodSec();
    VantleMulticastClient& client = discovery();
    for (int period : {0, -5}) {
        settings.set("VANTLE_MULTICAST_RESYNC_TIME_SEC", period);
        client.add(remoteServer("FRESH", "fresh"));
        EXPECT_EQ(VantleMulticastClient::getResyncPeriodSec(), 1);
        const uint64_t before = CoTime::getTime();
        client.resync();
        EXPECT_GE(client.getNextResync(), before + kSecond);
        EXPECT_TRUE(knows("FRESH")) << "a server heard of just now stays";
    }
}

TEST_F(DiscoveryTest, ObserverRegisteredTwiceHearsTwiceUntilRemovedOnce) {
    VantleMulticastClient& client = discovery();
    RecordingObserver observer;
    VantleMulticastClient::addObserver(&observer);
    VantleMulticastClient::addObserver(&observer);
    client.add(remoteServer("T1", "one"));
    VantleMulticastClient::removeObserver(&observer);
    client.add(remoteServer("T2", "two"));
    VantleMulticastClient::removeObserver(&observer);
    client.add(remoteServer("T3", "three"));
    EXPECT_EQ(observer.count(Event::ADDED, "T1"), 2);
    EXPECT_EQ(observer.count(Event::ADDED, "T2"), 1);
    EXPECT_EQ(observer.count(Event::ADDED, "T3"), 0);
}

TEST_F(DiscoveryTest, TableOrderAndLookUps) {
    VantleMulticastClient& client = discovery();
    VantleDaemonInfo first = remoteServer("S1", "same");
    first.setDatabase("ZDB");
    VantleDaemonInfo second = remoteServer("S2", "same", "10.9.9.8");
    second.setDatabase("ADB");
    client.add(first);
    client.add(second);
    std::vector<VantleDaemonInfo> list;
    EXPECT_EQ(client.getServers(&list, "ADB", nullptr, 0), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].getStorageId(), "S2");
    client.getServers(&list, nullptr, nullptr, 0);
    std::vector<std::string> order;
    for (const VantleDaemonInfo& info : list)
        order.push_back(info.getStorageId());
    // "Test server ..." sorts before "same".
    EXPECT_EQ(order, (std::vector<std::string>{"home", "S2", "S1"}));

    // A storage ID decides alone; a bare local name finds the server of this host.
    VantleServerId byStorage("PELIX", "10.1.1.1", 5);
    byStorage.storageId = "S1";
    VantleDaemonInfo out;
    ASSERT_TRUE(client.resolve(byStorage, out));
    EXPECT_STREQ(out.getStorageId(), "S1");
    ASSERT_TRUE(client.resolve(VantleServerId("localhost"), out));
    EXPECT_STREQ(out.getStorageId(), "home");
    VantleDaemonInfo untouched = remoteServer("U", "untouched");
    VantleServerId nowhere;
    nowhere.storageId = "nowhere";
    EXPECT_FALSE(client.resolve(nowhere, untouched));
    EXPECT_STREQ(untouched.getStorageId(), "U");

    client.remove(VantleServerId("ZDB", "10.9.9.9", 0));
    EXPECT_FALSE(knows("S1"));
    client.connectedTo(second);
    client.remove(second);
    EXPECT_FALSE(knows("S2"));
}

TEST_F(DiscoveryTest, TableHoldsAtMostItsMaximum) {
    VantleMulticastClient& client = discovery();
    const size_t before = knownServers().size();
    for (size_t i = 0; i < VantleMulticastClient::kMaxServers + 3; ++i)
        client.add(remoteServer(("X" + std::to_string(i)).c_str(), "many"));
    EXPECT_EQ(knownServers().size(), VantleMulticastClient::kMaxServers);
    const size_t refused = 3 + before;
    EXPECT_EQ(messagesWith(router, "is not added").size(), std::min<size_t>(refused, 10));
}

TEST_F(DiscoveryTest, DaemonListThatIsTooLongOrCutIsRefusedAndAddsNothing) {
    Settings settings;
    settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 0);
    VantleMulticastClient& client = discovery();
    for (const char* fault : {"--oversized-daemon-list", "--drop-after"}) {
        std::vector<std::string> switches = {"--storage-id",   "big", "--simulate-servers", "2",
                                             "--no-discovery", fault};
        if (std::string(fault) == "--drop-after")
            switches.push_back("0");
        TestServer faulty(switches, serverEnvironment(network));
        ASSERT_TRUE(faulty.started()) << faulty.error();
        EXPECT_FALSE(
            client.fetchListFromServer(VantleServerId(faulty.nodePort(), "127.0.0.1"), nullptr))
            << fault;
        EXPECT_FALSE(knows("big-0000")) << fault;
        EXPECT_FALSE(knows("big-0001")) << fault;
    }
}

TEST_F(DiscoveryTest, DaemonListOfAServerIsMergedIntoTheTable) {
    VantleMulticastClient& client = discovery();
    TestServer lister({"--storage-id", "lister", "--simulate-servers", "2", "--no-discovery",
                       "--database", "OTHER"},
                      serverEnvironment(network));
    ASSERT_TRUE(lister.started()) << lister.error();
    std::vector<VantleDaemonInfo> list;
    EXPECT_EQ(
        client.getServers(&list, "OTHER", "127.0.0.1", static_cast<unsigned>(lister.nodePort())),
        3);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(knows("lister-0001"));
}

TEST_F(DiscoveryTest, ConcurrentLookUpsAndChangesKeepTheTableWhole) {
    VantleMulticastClient& client = discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    Announcer announcer(port(), kElsewhere);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string id = "C" + std::to_string(t) + "-" + std::to_string(i % 20);
                const VantleDaemonInfo info = remoteServer(id.c_str(), id.c_str());
                client.add(info);
                VantleDaemonInfo out;
                VantleServerId wanted;
                wanted.storageId = id.c_str();
                client.resolve(wanted, out);
                client.connectedTo(info);
                if (i % 3 == 0)
                    client.remove(info);
                client.getServers(nullptr, "PELIX", nullptr, 0);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 100 && !done; ++i)
            announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                           remoteServer(("N" + std::to_string(i)).c_str(), "net", kElsewhere));
    });
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    for (const VantleDaemonInfo& info : knownServers())
        EXPECT_NE(info.getStorageId()[0], '\0');
}

// Observers belong to the process, not to one instance of discovery: a connection that
// outlives a stop (the pool lets it) still hears of its server.
TEST_F(DiscoveryTest, ObserversAreKeptWhenDiscoveryIsStoppedAndMadeAgain) {
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    VantleMulticastClient::stop();
    discovery().add(remoteServer("AGAIN", "again"));
    EXPECT_EQ(observer.count(Event::ADDED, "AGAIN"), 1);
}

// Two hosts that claim one storage ID for different places: neither is resolved, whichever
// was heard first, the look-up names both, and the conflict is reported once. It clears
// when one claim is withdrawn by its own sender or expires. A look-up of the real server's
// address still finds it: what an address says of itself comes before what another host
// says of it.
TEST_F(DiscoveryTest, TwoClaimsOfAStorageIdAreAConflictWhicheverCameFirst) {
    const char* const real = "127.0.0.3";
    const char* const attacker = "127.0.0.2";
    const std::string conflict =
        "Storage ID 'REAL' is claimed by 127.0.0.2:7549 and 127.0.0.3:7549";
    for (bool attackerFirst : {false, true}) {
        SCOPED_TRACE(attackerFirst ? "attacker first" : "real server first");
        VantleMulticastClient::stop();
        VantleMulticastClient& client = discovery();
        const std::string reported = "Vantle Multicast: " + conflict;
        const size_t reportedBefore = messagesWith(router, reported).size();
        Announcer realHost(port(), real);
        Announcer attackerHost(port(), attacker);
        const VantleDaemonInfo theReal = remoteServer("REAL", "real", real);
        VantleDaemonInfo theFake = remoteServer("REAL", "fake", attacker);
        // It names the real address too, after its own.
        theFake.setMetadataIP(1, real);
        for (int i = 0; i < 2; ++i) {
            if (attackerFirst)
                attackerHost.send(Protocol::DISCOVER_SERVERS, theFake);
            realHost.send(Protocol::DISCOVER_SERVERS, theReal);
            if (!attackerFirst)
                attackerHost.send(Protocol::DISCOVER_SERVERS, theFake);
        }
        ASSERT_TRUE(eventually([&] { return client.conflictOf("REAL") == conflict; }));
        VantleMulticastClient::Resolution found;
        EXPECT_FALSE(client.lookUp(byStorageId("REAL"), found));
        EXPECT_EQ(found.conflict, conflict);
        VantleDaemonInfo byAddress;
        ASSERT_TRUE(client.resolve(VantleServerId("PELIX", real, 0), byAddress));
        EXPECT_STREQ(byAddress.getDisplayName(), "real");
        // Announced again and again, the conflict is reported once.
        for (int i = 0; i < 3; ++i)
            attackerHost.send(Protocol::DISCOVER_SERVERS, theFake);
        const std::string marker = attackerFirst ? "M1" : "M2";
        attackerHost.send(Protocol::DISCOVER_SERVERS,
                          remoteServer(marker.c_str(), "marker", attacker));
        ASSERT_TRUE(eventually([&] { return knows(marker); }));
        EXPECT_EQ(messagesWith(router, reported).size(), reportedBefore + 1);

        // Withdrawn by its own sender: the other claim is the server.
        attackerHost.send(Protocol::REMOVE_SERVER, theFake);
        ASSERT_TRUE(eventually([&] { return client.conflictOf("REAL").empty(); }));
        ASSERT_TRUE(client.lookUp(byStorageId("REAL"), found));
        EXPECT_STREQ(found.info.getMetadataIP(0), real);

        // Claimed again, the conflict is reported again; it clears when one claim expires.
        attackerHost.send(Protocol::DISCOVER_SERVERS, theFake);
        ASSERT_TRUE(eventually([&] { return client.conflictOf("REAL") == conflict; }));
        EXPECT_EQ(messagesWith(router, reported).size(), reportedBefore + 2);
        auto stampOf = [](const std::string& name) {
            for (const VantleDaemonInfo& info : knownServers()) {
                if (name == info.getDisplayName())
                    return info.getLastUpdate();
            }
            return uint64_t{0};
        };
        const uint64_t fakeStamp = stampOf("fake");
        realHost.send(Protocol::DISCOVER_SERVERS, theReal);
        ASSERT_TRUE(eventually([&] { return stampOf("real") > fakeStamp; }));
        const uint64_t period =
            static_cast<uint64_t>(VantleMulticastClient::getResyncPeriodSec()) * kSecond;
        client.resyncAt(fakeStamp + 2 * period + 1);
        EXPECT_EQ(client.conflictOf("REAL"), "");
        ASSERT_TRUE(client.lookUp(byStorageId("REAL"), found));
        EXPECT_STREQ(found.info.getDisplayName(), "real");
    }
}

// A host speaks for itself: an announcement of a server on none of its addresses is not
// taken, a reply from an address the server does not list is (a host answers from the
// address its route chooses), and the server's own host changes its entry from any of
// the addresses the server names.
TEST_F(DiscoveryTest, AHostSpeaksForItselfAndTheServerItsHostAnnounces) {
    VantleMulticastClient& client = discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    Announcer realHost(port(), "127.0.0.3");
    Announcer otherHost(port(), "127.0.0.2");
    VantleDaemonInfo twoInterfaces = remoteServer("REAL", "real", "127.0.0.3");
    twoInterfaces.setMetadataIP(1, "127.0.0.4");
    realHost.send(Protocol::DISCOVER_SERVERS, twoInterfaces);
    otherHost.send(Protocol::DISCOVER_SERVERS, remoteServer("OTHER", "other", "127.0.0.9"));
    otherHost.send(Protocol::DISCOVER_SERVERS_REPLY, remoteServer("MULTI", "multi", "127.0.0.8"));
    ASSERT_TRUE(eventually([] { return knows("REAL") && knows("MULTI"); }));
    EXPECT_FALSE(knows("OTHER"));
    EXPECT_FALSE(
        messagesWith(router, "ignoring DISCOVER_SERVERS of 'OTHER' from '127.0.0.2:").empty());
    VantleDaemonInfo found;
    ASSERT_TRUE(client.resolve(byStorageId("MULTI"), found));
    EXPECT_STREQ(found.getMetadataIP(0), "127.0.0.8");

    Announcer secondInterface(port(), "127.0.0.4");
    twoInterfaces.setDisplayName("real renamed");
    secondInterface.send(Protocol::DISCOVER_SERVERS, twoInterfaces);
    ASSERT_TRUE(observer.waitFor([](const std::vector<RecordingObserver::Event>& events) {
        return !events.empty() && events.back().displayName == "real renamed";
    }));
    EXPECT_EQ(client.conflictOf("REAL"), "");
}

// End to end, in a long-lived client: with a host announcing the real server's storage ID,
// and another naming the real server's address as its second one, a look-up by storage ID
// asks both claimants who they are, is refused as both answer as that storage ID, and
// names both; one by the real server's address logs in there. The host that took the
// storage ID is asked nothing else, and the one that named the address sees no login.
TEST_F(DiscoveryTest, LookUpsLogInAtTheRealServerOrNowhereWhateverOtherHostsAnnounce) {
    discovery();
    const std::vector<std::string> environment = serverEnvironment(network);
    const std::string group = std::to_string(port());
    TestServer real({"--address", "127.0.0.3", "--storage-id", "REAL", "--discovery-port", group},
                    environment);
    ASSERT_TRUE(real.started()) << real.error();
    ASSERT_TRUE(eventually([] { return knows("REAL"); }));
    TestServer sameId({"--address", "127.0.0.2", "--storage-id", "REAL", "--display-name", "A",
                       "--discovery-port", group, "--announce-every-ms", "50"},
                      environment);
    TestServer shadow(
        {"--address", "127.0.0.2", "--storage-id", "EVIL", "--display-name", "A", "--extra-address",
         "127.0.0.3", "--discovery-port", group, "--announce-every-ms", "50"},
        environment);
    ASSERT_TRUE(sameId.started()) << sameId.error();
    ASSERT_TRUE(shadow.started()) << shadow.error();
    ASSERT_TRUE(
        eventually([&] { return knows("EVIL") && !discovery().conflictOf("REAL").empty(); }));

    VantleClientConnection byId(byStorageId("REAL"));
    std::string reply;
    std::string refused;
    try {
        byId.callMethod("_ping", "", true, reply, 5000, 5000, 0);
    } catch (const CoException& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused,
              "Storage ID 'REAL' is claimed by 127.0.0.2:" + std::to_string(sameId.nodePort()) +
                  " and 127.0.0.3:" + std::to_string(real.nodePort()));
    VantleClientConnection byAddress(VantleServerId("PELIX", "127.0.0.3", 0));
    byAddress.callMethod("_ping", "", true, reply, 5000, 5000, 0);
    EXPECT_STREQ(byAddress.getDaemonInfo(true).getStorageId(), "REAL");
    EXPECT_FALSE(real.methods().empty());
    EXPECT_EQ(sameId.methods(), (std::vector<std::string>{"_login", "GetDaemonInfo"}))
        << "the host that took the storage ID was asked who it is, and nothing more";
    EXPECT_TRUE(shadow.methods().empty()) << "nothing reached the host that named the address";
}

// A host cannot forge where the real server is while the real server is heard: a forged
// announcement from the real server's address that puts it elsewhere is a second claim,
// and the look-up is refused; one that keeps the real address first still sends the
// client there. A forged removal takes the real server away until it is heard again, and
// then the look-up is refused once more.
TEST_F(DiscoveryTest, AForgedSourceYieldsARefusedLookUpNotATakeover) {
    discovery();
    const char* const real = "127.0.0.3";
    const char* const attacker = "127.0.0.2";
    Announcer realHost(port(), real);
    Announcer attackerHost(port(), attacker);
    const VantleDaemonInfo theReal = remoteServer("REAL", "real", real);
    // What a raw socket makes: a datagram that seems to come from the real server.
    auto forged = [&](Protocol::RequestType type, const VantleDaemonInfo& info) {
        VantleMulticastClient::getInstance()->handle(type, info.toAttrStream(), real, port());
    };
    auto firstAddress = [&] {
        VantleDaemonInfo found;
        return VantleMulticastClient::getInstance()->resolve(byStorageId("REAL"), found)
                   ? std::string(found.getMetadataIP(0))
                   : std::string("refused");
    };

    // An answer that puts it elsewhere, and an announcement that names the real address
    // after another (an announcement must name the address it comes from).
    VantleDaemonInfo otherFirst = remoteServer("REAL", "other first", attacker);
    otherFirst.setMetadataIP(1, real);
    for (const auto& forgery : {std::make_pair(Protocol::DISCOVER_SERVERS_REPLY,
                                               remoteServer("REAL", "elsewhere", attacker)),
                                std::make_pair(Protocol::DISCOVER_SERVERS, otherFirst)}) {
        VantleMulticastClient::stop();
        discovery();
        realHost.send(Protocol::DISCOVER_SERVERS, theReal);
        ASSERT_TRUE(eventually([] { return knows("REAL"); }));
        forged(forgery.first, forgery.second);
        EXPECT_EQ(firstAddress(), "refused") << forgery.second.getDisplayName();
    }
    VantleMulticastClient::stop();
    discovery();
    realHost.send(Protocol::DISCOVER_SERVERS, theReal);
    ASSERT_TRUE(eventually([] { return knows("REAL"); }));
    VantleDaemonInfo realFirst = remoteServer("REAL", "real first", real);
    realFirst.setMetadataIP(1, attacker);
    forged(Protocol::DISCOVER_SERVERS, realFirst);
    EXPECT_NE(firstAddress(), attacker);

    // The attacker's own claim, then a forged removal of the real one.
    VantleMulticastClient::stop();
    VantleMulticastClient& fresh = discovery();
    realHost.send(Protocol::DISCOVER_SERVERS, theReal);
    attackerHost.send(Protocol::DISCOVER_SERVERS, remoteServer("REAL", "fake", attacker));
    ASSERT_TRUE(eventually([&] { return !fresh.conflictOf("REAL").empty(); }));
    fresh.handle(Protocol::REMOVE_SERVER, theReal.toAttrStream(), real, port());
    realHost.send(Protocol::DISCOVER_SERVERS, theReal);
    ASSERT_TRUE(eventually([&] { return !fresh.conflictOf("REAL").empty(); }));
    VantleDaemonInfo found;
    EXPECT_FALSE(fresh.resolve(byStorageId("REAL"), found));
}

// A contest names each place by its claimant and port, and, where those do not tell two
// apart, by the first of its frame port, database, host UUID and addresses that does, so
// that one address claiming a storage ID for two ports is seen and no place is named
// twice; the look-up gives the claims, the one heard of longest ago first, and dropping
// one ends the contest with the other as the server.
TEST_F(DiscoveryTest, AContestNamesItsPlacesAndEndsWhenOneClaimIsDropped) {
    VantleMulticastClient& client = discovery();
    auto place = [](int nodePort, int framePort) {
        VantleDaemonInfo info = remoteServer("TWO", "two", "10.5.0.1");
        info.setNodePort(nodePort);
        info.setFramePort(framePort);
        return info;
    };
    auto withAddresses = [&](const char* first, const char* second) {
        VantleDaemonInfo info = place(7549, 7550);
        info.setMetadataIP(0, first);
        info.setMetadataIP(1, second);
        return info;
    };
    auto with = [&](void (VantleDaemonInfo::*set)(const char*), const char* value) {
        VantleDaemonInfo info = place(7549, 7550);
        (info.*set)(value);
        return info;
    };
    struct Case {
        VantleDaemonInfo first;
        VantleDaemonInfo second;
        // The other place's sender: none for this process, which learned it from a server it
        // asked and puts it at its first address; else an answer from that address.
        const char* from;
        std::string conflict;
    };
    const Case cases[] = {
        {place(7549, 7550), place(17549, 7550), nullptr,
         "Storage ID 'TWO' is claimed by 10.5.0.1:17549 and 10.5.0.1:7549"},
        {place(7549, 7550), place(7549, 7551), nullptr,
         "Storage ID 'TWO' is claimed by 10.5.0.1:7549 (frame port 7550) and 10.5.0.1:7549 "
         "(frame port 7551)"},
        {place(7549, 7550), with(&VantleDaemonInfo::setDatabase, "OTHER"), nullptr,
         "Storage ID 'TWO' is claimed by 10.5.0.1:7549 (database 'OTHER') and 10.5.0.1:7549 "
         "(database 'PELIX')"},
        {place(7549, 7550), with(&VantleDaemonInfo::setHostUUID, "elsewhere"), nullptr,
         "Storage ID 'TWO' is claimed by 10.5.0.1:7549 (host UUID '') and 10.5.0.1:7549 "
         "(host UUID 'elsewhere')"},
        {withAddresses("10.5.0.1", "10.5.0.2"), withAddresses("10.5.0.2", "10.5.0.1"), "10.5.0.1",
         "Storage ID 'TWO' is claimed by 10.5.0.1:7549 (addresses 10.5.0.1 10.5.0.2) and "
         "10.5.0.1:7549 (addresses 10.5.0.2 10.5.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conflict);
        const VantleDaemonInfo& first = c.first;
        client.handle(Protocol::DISCOVER_SERVERS, first.toAttrStream(), "10.5.0.1", port());
        // The other place, learned now.
        VantleDaemonInfo second = c.second;
        second.stampWithCurrentTime();
        if (c.from == nullptr)
            client.add(second);
        else
            client.handle(Protocol::DISCOVER_SERVERS_REPLY, second.toAttrStream(), c.from, port());
        EXPECT_EQ(client.conflictOf("TWO"), c.conflict);
        VantleMulticastClient::Resolution found;
        EXPECT_FALSE(client.lookUp(byStorageId("TWO"), found));
        EXPECT_EQ(found.conflict, c.conflict);
        ASSERT_EQ(found.claims.size(), 2u);
        EXPECT_TRUE(found.claims[0].info.isSamePlace(first)) << "the older claim first";
        EXPECT_TRUE(found.claims[1].info.isSamePlace(c.second));
        for (const VantleMulticastClient::Claim& claim : found.claims)
            EXPECT_EQ(claim.claimant, "10.5.0.1");

        RecordingObserver observer;
        ObserverRegistration registration(&observer);
        client.dropClaim(found.claims[0].info);
        EXPECT_EQ(client.conflictOf("TWO"), "");
        ASSERT_TRUE(client.lookUp(byStorageId("TWO"), found));
        EXPECT_TRUE(found.info.isSamePlace(c.second));
        ASSERT_EQ(observer.events().size(), 1u);
        EXPECT_EQ(observer.events()[0].event, Event::REMOVED);
        // Another place, or another storage ID at that place, is nothing to drop.
        client.dropClaim(first);
        VantleDaemonInfo elsewhere = c.second;
        elsewhere.setStorageId("OTHER");
        client.dropClaim(elsewhere);
        EXPECT_TRUE(client.lookUp(byStorageId("TWO"), found));
        EXPECT_EQ(observer.events().size(), 1u);
        client.handle(Protocol::REMOVE_SERVER, c.second.toAttrStream(), "10.5.0.1", port());
        EXPECT_FALSE(knows("TWO"));
    }
}

// 64 addresses that hold their share each fill the table; a server of another address is
// still taken, in place of the oldest entry of an address that holds the most.
TEST_F(DiscoveryTest, AFullTableStillTakesANewSender) {
    VantleMulticastClient& client = discovery();
    const std::size_t perSender = VantleMulticastClient::kMaxServersPerSender;
    for (std::size_t s = 0; s < VantleMulticastClient::kMaxServers / perSender; ++s) {
        const std::string from = "10.1.0." + std::to_string(s + 1);
        for (std::size_t i = 0; i < perSender; ++i) {
            const std::string id = "F" + std::to_string(s) + "-" + std::to_string(i);
            client.handle(Protocol::DISCOVER_SERVERS,
                          remoteServer(id.c_str(), "filler", from.c_str()).toAttrStream(),
                          from.c_str(), port());
        }
    }
    ASSERT_EQ(knownServers().size(), VantleMulticastClient::kMaxServers);
    client.handle(Protocol::DISCOVER_SERVERS,
                  remoteServer("LATE", "late", "10.2.0.1").toAttrStream(), "10.2.0.1", port());
    EXPECT_TRUE(knows("LATE"));
    EXPECT_EQ(knownServers().size(), VantleMulticastClient::kMaxServers);
    EXPECT_TRUE(knows("home")) << "the address that holds one keeps it";
}

// Answers that repeat a server's description from ever new addresses (a forged source
// each) are claims of its one place: the entry keeps the address it lists and a few
// others as its senders, not one for each datagram, and its own address still takes it
// away.
TEST_F(DiscoveryTest, AnswersFromEverNewAddressesKeepABoundedListOfSenders) {
    VantleMulticastClient& client = discovery();
    const VantleDaemonInfo real = remoteServer("MANY", "many", "10.3.0.1");
    client.handle(Protocol::DISCOVER_SERVERS, real.toAttrStream(), "10.3.0.1", port());
    for (int i = 0; i < 5000; ++i) {
        const std::string from =
            "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        client.handle(Protocol::DISCOVER_SERVERS_REPLY, real.toAttrStream(), from.c_str(), port());
    }
    VantleMulticastClient::Resolution found;
    ASSERT_TRUE(client.lookUp(byStorageId("MANY"), found));
    EXPECT_STREQ(found.info.getMetadataIP(0), "10.3.0.1");
    ASSERT_FALSE(found.senders.empty());
    EXPECT_EQ(found.senders.front(), "10.3.0.1");
    EXPECT_EQ(found.senders.size(), 1 + VantleMulticastClient::kMaxUnlistedSenders);
    client.handle(Protocol::REMOVE_SERVER, real.toAttrStream(), "10.3.0.1", port());
    EXPECT_FALSE(knows("MANY"));
}

// A daemon list is its server's word about others: a server named by its host and port
// makes at most as many entries through it as one sender may.
TEST_F(DiscoveryTest, ADaemonListMakesAtMostOneSendersShare) {
    VantleMulticastClient& client = discovery();
    TestServer lister({"--storage-id", "lister", "--simulate-servers", "100", "--no-discovery"},
                      serverEnvironment(network));
    ASSERT_TRUE(lister.started()) << lister.error();
    const std::size_t before = knownServers().size();
    client.getServers(nullptr, nullptr, "127.0.0.1", static_cast<unsigned>(lister.nodePort()));
    // The server itself, and as many of those it lists as one sender may make.
    EXPECT_EQ(knownServers().size(), before + 1 + VantleMulticastClient::kMaxServersPerSender);
    EXPECT_FALSE(messagesWith(router, "'127.0.0.1' lists 64 servers already").empty());
}

// One address that announces ever new servers holds a bounded share of the table: the
// servers of other hosts are still heard during the flood and after it.
TEST_F(DiscoveryTest, OneHostFloodingTheGroupLeavesRoomForTheOthers) {
    VantleMulticastClient& client = discovery();
    RecordingObserver observer;
    ObserverRegistration registration(&observer);
    const char* const flooder = "127.0.0.2";
    Announcer flood(port(), flooder);
    Announcer pacer(port(), "127.0.0.4");
    const size_t total = VantleMulticastClient::kMaxServers + 500;
    size_t sent = 0;
    for (int chunk = 0; sent < total; ++chunk) {
        // Chunks the kernel's receive queue holds whole.
        for (int i = 0; i < 50 && sent < total; ++i, ++sent)
            flood.send(Protocol::DISCOVER_SERVERS,
                       remoteServer(("F" + std::to_string(sent)).c_str(), "flood", flooder));
        // The group's datagrams are queued on one socket in the order sent: once this one
        // is heard, the chunk before it has been read.
        const std::string pace = "pace " + std::to_string(chunk);
        pacer.send(Protocol::DISCOVER_SERVERS, remoteServer("PACE", pace.c_str(), "127.0.0.4"));
        ASSERT_TRUE(observer.waitFor([&](const std::vector<RecordingObserver::Event>& events) {
            return !events.empty() && events.back().displayName == pace;
        })) << pace;
    }
    EXPECT_EQ(client.getServerCountOfSender(flooder), VantleMulticastClient::kMaxServersPerSender);
    EXPECT_TRUE(knows("F0")) << "what the flooding host announced first stays";
    EXPECT_FALSE(messagesWith(router, "'127.0.0.2' announces 64 servers already").empty());

    Announcer late(port(), "127.0.0.7");
    late.send(Protocol::DISCOVER_SERVERS, remoteServer("LATE", "late", "127.0.0.7"));
    EXPECT_TRUE(eventually([] { return knows("LATE"); }));
}

// A connection to a host and port needs nothing of the table: it does not wait for the
// first pass, which here waits a minute for a server of this host that never answers.
TEST(VantleMulticastClientFirstPass, ConnectionToAHostAndPortDoesNotWaitForIt) {
    CollectingRouter router;
    ClientNetwork network;
    VantleMulticastClient::setFirstPassTimeForTest(60 * static_cast<int64_t>(kSecond));
    Vantle::ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    TestServer server({"--no-discovery"}, serverEnvironment(network));
    ASSERT_TRUE(server.started()) << server.error();
    VantleClientConnection connection(VantleServerId(server.nodePort(), "127.0.0.1"));
    std::string reply;
    connection.callMethod("_ping", "", true, reply, 5000, 5000, 0);
    EXPECT_TRUE(connection.isConnected());
    const VantleMulticastClient::Ref client = VantleMulticastClient::existing();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->firstPassEnded());
    // A stop ends the pass at once, and whoever waits for it.
    std::thread waiter([client] { client->waitForFirstPass(); });
    VantleMulticastClient::stop();
    waiter.join();
}

// A UDP port that no socket holds now: discovery of its own in a child.
unsigned freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    unsigned port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A connect through discovery waits for its first pass (here a minute, for a server of
// this host that never answers): what ends a call also ends that wait, at once.
const char* const kFirstPassEnd = "VANTLE_TEST_FIRST_PASS_END";

struct FirstPassEnd {
    const char* name;
    const char* error;  // the call's failure
    bool uninits;       // the API is stopped with it
    std::function<void(VantleServerHandle&)> end;
};

const std::vector<FirstPassEnd>& firstPassEnds() {
    static const std::vector<FirstPassEnd> ends = {
        {"a stop of the handle", "Stopped by the test", false,
         [](VantleServerHandle& handle) { handle.stop("Stopped by the test"); }},
        {"the last VantleClientUninit", "The client API was stopped", true,
         [](VantleServerHandle&) { VantleClientUninit(); }},
    };
    return ends;
}

// The child: a call through a handle of a storage ID that nobody claims, ended as the
// kind says once its connect waits for the first pass.
TEST(VantleMulticastClientFirstPass, ChildEndsACallThatWaitsForIt) {
    const FirstPassEnd* kind = childCase(firstPassEnds(), kFirstPassEnd);
    if (kind == nullptr)
        GTEST_SKIP() << "run by WhatEndsACallEndsItsWaitForIt";
    ClientNetwork network(freeUdpPort());
    VantleMulticastClient::setFirstPassTimeForTest(60 * static_cast<int64_t>(kSecond));
    ASSERT_TRUE(VantleClientInit());
    VantleServerHandle handle(byStorageId("NOBODY"));
    bool answered = true;
    std::string error;
    std::thread caller([&] {
        VantleStr id;
        answered = handle.getStorageId(id);
        error = handle.lastError();
    });
    ASSERT_TRUE(eventually([] {
        const VantleMulticastClient::Ref client = VantleMulticastClient::existing();
        return client != nullptr && client->firstPassWaiters() == 1;
    }));
    const auto ended = std::chrono::steady_clock::now();
    kind->end(handle);
    caller.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - ended)
                          .count();
    std::printf("ended %lld ms after\n", static_cast<long long>(took));
    EXPECT_FALSE(answered);
    EXPECT_EQ(error, kind->error);
    if (!kind->uninits)
        VantleClientUninit();
}

// For each thing that ends a call: a call whose connect waits for discovery's first pass
// ends with it, with its failure. Before, the wait went on to the end of the pass.
TEST(VantleMulticastClientFirstPass, WhatEndsACallEndsItsWaitForIt) {
    if (isTestChild())
        GTEST_SKIP();
    runChildCases(
        firstPassEnds(), "VantleMulticastClientFirstPass.ChildEndsACallThatWaitsForIt",
        kFirstPassEnd, 20000, noChanges, [](const FirstPassEnd&, const ChildResult& result) {
            EXPECT_NE(result.out.find("ended "), std::string::npos) << result.out << result.err;
        });
}

// A stop made during a caller's operation (a handle's), before the connect that the
// operation begins, is not forgotten by that connect: it fails with the stop at once
// rather than wait for discovery's first pass (here a minute, for a server of this host
// that never answers). Before, the connect forgot it and waited.
TEST(VantleMulticastClientFirstPass, AStopMadeInAnOperationBeforeItsConnectEndsTheConnect) {
    CollectingRouter router;
    ClientNetwork network(freeUdpPort());
    VantleMulticastClient::setFirstPassTimeForTest(60 * static_cast<int64_t>(kSecond));
    Vantle::ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    VantleClientConnection connection(byStorageId("NOBODY"));
    std::string failed;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        VantleClientConnection::Operation operation(connection);
        connection.stop("Stopped by the test");
        failed = failure([&] {
            std::string reply;
            connection.callMethod("_ping", "", true, reply, 5000, 5000, 0);
        });
        done = true;
    });
    // Bounded: a connect that waits for the pass is the failure looked for.
    const bool ended = eventually([&] { return done.load(); }, 10000);
    VantleMulticastClient::stop();
    caller.join();
    EXPECT_TRUE(ended) << "the connect waited for the first pass";
    EXPECT_EQ(failed, "Stopped by the test");
}

// The handle whose stop the callback makes when told that the pool gives it its connection.
VantleServerHandle* g_stoppedWhileTaken = nullptr;

void stopWhenTaken(VantleLogLevel, const char* text) {
    if (g_stoppedWhileTaken != nullptr &&
        std::strstr(text, "Referencing shared connection") != nullptr)
        g_stoppedWhileTaken->stop("Stopped by the test");
}

// A handle's stop that comes while its first call takes its pooled connection (here from
// the log callback told of it), before the connection is its own, ends that call: it does
// not go on to wait for discovery's first pass (a minute, here).
TEST(VantleMulticastClientFirstPass, AStopWhileAHandleTakesItsConnectionEndsTheCall) {
    ClientNetwork network(freeUdpPort());
    VantleMulticastClient::setFirstPassTimeForTest(60 * static_cast<int64_t>(kSecond));
    Vantle::ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    ASSERT_TRUE(VantleClientInit());
    VantleServerHandle handle(byStorageId("NOBODY"));
    VantleRegisterLogCallBack(&stopWhenTaken);
    VantleSetLogLevel(VANTLE_LOG_DEBUG);
    std::atomic<bool> done{false};
    std::string error;
    std::thread caller([&] {
        g_stoppedWhileTaken = &handle;
        VantleStr id;
        if (!handle.getStorageId(id))
            error = handle.lastError();
        done = true;
    });
    const bool ended = eventually([&] { return done.load(); }, 10000);
    // Bounded: a call that waits for the pass is the failure looked for.
    VantleClientUninit();
    caller.join();
    VantleRegisterLogCallBack(nullptr);
    VantleSetLogLevel(VANTLE_LOG_USER);
    g_stoppedWhileTaken = nullptr;
    EXPECT_TRUE(ended) << "the call waited for the first pass";
    EXPECT_EQ(error, "Stopped by the test");
}

// ---- The lifetime of discovery in the client API's lifecycle

// A TCP port of this host that closes every connection as soon as it comes: listened on,
// yet no login succeeds there.
class ClosingListener {
public:
    ClosingListener() : _socket(listenLoopback(16, &port)), _closer([this] { run(); }) {}
    ~ClosingListener() {
        _stop = true;
        _closer.join();
    }
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;

    int port = 0;

private:
    void run() {
        while (!_stop) {
            pollfd ready{_socket.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1)
                continue;
            const int connection = ::accept(_socket.get(), nullptr, nullptr);
            if (connection >= 0)
                ::close(connection);
        }
    }

    Fd _socket;
    std::atomic<bool> _stop{false};
    std::thread _closer;
};

// A network.cfg in `dir` whose discovery port is the server's; its path.
std::string discoveryConfig(const TempDir& dir, const TestServer& server) {
    return dir.write("network.cfg",
                     "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[SelfDiscovery]\nPort=" +
                         std::to_string(server.discoveryPort()) + "\n");
}

// Runs the child test `runs` times: each ends by itself with status 0 (no sanitizer
// report either), and the library's threads were stopped before the thread manager's
// end, which names any it finds.
void expectCleanExits(const std::string& child, int runs,
                      const std::vector<std::string>& environment) {
    for (int run = 0; run < runs; ++run) {
        const ChildResult result = runThisTest(child, environment, 60000);
        ASSERT_FALSE(result.timedOut) << result.out << result.err;
        ASSERT_TRUE(result.exited()) << "signal " << result.termSignal() << "\n" << result.err;
        ASSERT_EQ(result.exitCode(), 0) << "run " << run << "\n" << result.out << result.err;
        EXPECT_EQ(result.err.find("was not deleted by its owner"), std::string::npos) << result.err;
    }
}

// In a child that checks its exit: a hook set before main, so that it runs after every
// object that the library made has been destroyed. Discovery must be gone by then; its
// thread would otherwise be using them as they go.
const struct ExitCheck {
    ExitCheck() {
        if (std::getenv("VANTLE_TEST_EXIT_CHECK") == nullptr)
            return;
        std::atexit([] {
            if (VantleMulticastClient::_getInstance(false) != nullptr) {
                std::fputs("discovery still running when the process ended\n", stderr);
                std::_Exit(3);
            }
        });
    }
} s_exitCheck;

// The child: starts the API, lets discovery hear the servers, and returns from main with
// the API still started, as a program does on an error path.
TEST(VantleClientExit, ChildReturnsFromMainWhileDiscoveryHearsServers) {
    if (!isTestChild())
        GTEST_SKIP() << "run by ProgramThatReturnsFromMainWithoutUninitEndsCleanly";
    ASSERT_TRUE(VantleClientInit());
    VantleMulticastClient* client = VantleMulticastClient::getInstance();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(eventually([&] { return client->getServers(nullptr, nullptr, nullptr, 0) > 5; }));
}

TEST(VantleClientExit, ProgramThatReturnsFromMainWithoutUninitEndsCleanly) {
    if (isTestChild())
        GTEST_SKIP();
    TempDir dir;
    // Servers of this host announcing themselves again and again.
    TestServer server({"--simulate-servers", "20", "--announce-every-ms", "5", "--announce-burst",
                       "21", "--announce-gap-ms", "1"},
                      {"ZK_NETWORK_CFG_FILE=" + dir.file("server.cfg")});
    ASSERT_TRUE(server.started()) << server.error();
    // A thread that no stop request reaches and that is still running at exit holds the
    // exit for the whole stop time, here far beyond the child's time-out.
    expectCleanExits("VantleClientExit.ChildReturnsFromMainWhileDiscoveryHearsServers", 2,
                     {"ZK_NETWORK_CFG_FILE=" + discoveryConfig(dir, server),
                      "VANTLE_TEST_EXIT_CHECK=1", "ZK_THREAD_STOP_TIMEOUT_MS=600000"});
}

// The child: returns from main while discovery's first pass fetches the daemon list of
// the server of this host, whose node port (listened on here, as a server of this host's
// is) closes every connection at once. The fetch goes on during the process's exit: it
// has looked the resolver's memory up (made during the pass, after discovery's own exit
// hook was set), is turned away, pauses and tries again, until the exit hook stops it.
TEST(VantleClientExit, ChildReturnsFromMainDuringTheFirstPass) {
    if (!isTestChild())
        GTEST_SKIP() << "run by ProgramThatReturnsFromMainDuringTheFirstPassEndsCleanly";
    ASSERT_TRUE(VantleClientInit());
    VantleMulticastClient* client = VantleMulticastClient::getInstance();
    ASSERT_NE(client, nullptr);
    // The fetch has looked the memory up (nothing else here makes it) and waits before its
    // attempt; it goes on trying for a minute.
    ASSERT_TRUE(eventually([] { return UnresolvableCache::existing() != nullptr; }));
    EXPECT_FALSE(client->firstPassEnded());
}

// Whatever the order in which the process's static objects go at exit, none that the
// discovery thread still uses is gone: the child ends with status 0, and the sanitizers
// find no use of a destroyed object and no race with a destructor.
TEST(VantleClientExit, ProgramThatReturnsFromMainDuringTheFirstPassEndsCleanly) {
    if (isTestChild())
        GTEST_SKIP();
    TempDir dir;
    const ClosingListener refuser;
    ASSERT_GT(refuser.port, 0);
    TestServer server({"--described-node-port", std::to_string(refuser.port)},
                      {"ZK_NETWORK_CFG_FILE=" + dir.file("server.cfg")});
    ASSERT_TRUE(server.started()) << server.error();
    expectCleanExits(
        "VantleClientExit.ChildReturnsFromMainDuringTheFirstPass", 5,
        {"ZK_NETWORK_CFG_FILE=" + discoveryConfig(dir, server),
         "VANTLE_CONNECTION_RETRY_TIMEOUT_MS=60000", "ZK_VANTLE_CONNECT_EXTRA_LATENCY_MSEC=200"});
}

// A connection that is inside its connect when the last VantleClientUninit comes keeps the
// discovery client it holds until it is done, and nothing makes a new one afterwards: a
// call after the uninit fails as the API says.
TEST(VantleClientLifecycle, LastUninitWhileAConnectionUsesDiscovery) {
    // The API's start chooses the router and the filter level: the other tests' come back.
    FilterLevelGuard keepLevel;
    CollectingRouter router;
    ClientNetwork network;
    // The description comes late: the caller holds discovery meanwhile.
    TestServer server(
        {"--no-discovery", "--delay-method", "GetDaemonInfo", "--reply-delay-ms", "3000"},
        serverEnvironment(network));
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(VantleClientInit());
    Vantle::ScopeGuard reopen([] { VantleMulticastClient::open(); });
    VantleClientConnection connection(VantleServerId(server.nodePort(), "127.0.0.1"));
    auto call = [&connection] {
        try {
            std::string reply;
            connection.callMethod("_ping", "", true, reply, 10000, 5000, 0);
        } catch (const CoException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::string during;
    std::thread caller([&] { during = call(); });
    ASSERT_TRUE(server.waitForRequests([](const std::vector<LoggedRequest>& requests) {
        return std::any_of(requests.begin(), requests.end(),
                           [](const LoggedRequest& r) { return r.method() == "GetDaemonInfo"; });
    }));
    VantleClientUninit();
    caller.join();
    EXPECT_TRUE(during.empty() || during == VantleMulticastClient::kNotInitialized) << during;
    EXPECT_EQ(VantleMulticastClient::_getInstance(false), nullptr) << "made again after the uninit";

    connection.disconnect();
    EXPECT_EQ(call(), VantleMulticastClient::kNotInitialized);
    EXPECT_EQ(VantleMulticastClient::_getInstance(false), nullptr) << "made again after the uninit";
    ASSERT_TRUE(VantleClientInit());
    EXPECT_NE(VantleMulticastClient::getInstance(), nullptr) << "a new start may make it";
    VantleClientUninit();
}

// One sending socket per IPv4 multicast interface, following the interfaces as they
// come and go; a removed interface's socket is closed by the next poll cycle, which its
// removal wakes at once.
TEST(VantleMulticastClient, PrivateSocketsFollowTheMulticastInterfaces) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "new interfaces are told by the netlink monitor of Linux";
    inOwnNetworkNamespace([] {
        TempDir dir;
        setenv("ZK_NETWORK_CFG_FILE", dir.file("network.cfg").c_str(), 1);
        dir.write("network.cfg",
                  "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[SelfDiscovery]\n"
                  "Port=47555\n");
        // Here lo cannot multicast: vda is the only multicast interface.
        CHILD_CHECK(makeVethPair("vda", "10.61.0.1/24"), 1);
        CHILD_CHECK(CoNetwork::init(), 1);
        CoNetworkDispatcher::refresh(true);
        VantleMulticastClient* discovery = VantleMulticastClient::getInstance();
        CHILD_CHECK(discovery->getPrivateSocketCount() == 1, 2);
        CHILD_CHECK(makeVethPair("vdb", "10.62.0.1/24"), 1);
        CHILD_CHECK(eventually([&] { return discovery->getPrivateSocketCount() == 2; }), 3);
        // Neither a non-multicast interface nor an IPv6 one gets a socket.
        CHILD_CHECK(makeVethPair("vdc", "10.63.0.1/24", false), 1);
        CHILD_CHECK(makeVethPair("vdd", "fd00:64::1/64"), 1);
        auto listed = [](const char* name) {
            std::vector<CoNetworkInterface> all;
            CoNetworkDispatcher::getInterfaces(all, CoNetworkDispatcher::ALL);
            return std::any_of(all.begin(), all.end(), [&](const CoNetworkInterface& i) {
                return std::string(i.getName()) == name;
            });
        };
        CHILD_CHECK(eventually([&] { return listed("vdc") && listed("vdd"); }), 5);
        CHILD_CHECK(discovery->getPrivateSocketCount() == 2, 6);
        CHILD_CHECK(sh("ip link del vda"), 1);
        CHILD_CHECK(eventually([&] { return discovery->getPrivateSocketCount() == 1; }), 4);
        VantleMulticastClient::stop();
        CoNetwork::uninit();
        return 0;
    });
}

TEST(VantleMulticastClient, FixKeepsLoopbackAddressesOnlyForServersOfThisHost) {
    ClientNetwork network;
    VantleDaemonInfo remote = remoteServer("R", "remote", "127.0.0.1");
    remote.setMetadataIP(1, "10.0.0.1");
    remote.setMetadataIP(2, "::1");
    remote.setDataIP(0, "10.0.0.2");
    remote.setHostUUID("another-host");
    remote.setNodePort(0);
    remote.setDatabase("");
    VantleMulticastClient::fixVantleDaemonInfo(remote);
    EXPECT_STREQ(remote.getMetadataIP(0), "10.0.0.1");
    EXPECT_STREQ(remote.getMetadataIP(1), "");
    EXPECT_STREQ(remote.getDataIP(0), "10.0.0.2");
    EXPECT_EQ(remote.getNodePort(), 7549);
    EXPECT_STREQ(remote.getDatabase(), "PELIX");

    VantleDaemonInfo local = remoteServer("L", "local", "127.0.0.1");
    VantleMulticastClient::fixVantleDaemonInfo(local);
    EXPECT_STREQ(local.getMetadataIP(0), "127.0.0.1");
    setenv("VANTLE_NO_LOOPBACK", "", 1);
    VantleMulticastClient::fixVantleDaemonInfo(local);
    unsetenv("VANTLE_NO_LOOPBACK");
    EXPECT_STREQ(local.getMetadataIP(0), "");
}

TEST(VantleMulticastClient, LocalMetadataAddressesFallBackToLoopback) {
    ClientNetwork network;
    VantleStrList list;
    list.push_back("kept");
    ASSERT_TRUE(VantleOS::getLocalMetadataIPs(list));
    ASSERT_EQ(list.size(), 2u) << "the namespace has only lo";
    EXPECT_STREQ(list[0], "kept");
    EXPECT_STREQ(list[1], "127.0.0.1");
}

// ---- A log callback told of the table or the sockets, which uses them again

const char* const kToldKind = "VANTLE_TEST_TOLD_KIND";
const char* const kToldPart = "VANTLE_TEST_TOLD_PART";
// A server the table knows whose node port nobody listens on: a call to it looks the table
// up, fails to connect, and asks the group for it again.
const char* const kGone = "GONE";

// Told a message with the kind's part in it (on whichever thread told it), makes a call to
// that server through a handle, as a program's log callback may, then notes it; what its
// own call tells it passes over.
// Set by a kind whose callback, rather than call itself, waits for another thread's call
// to end (as a program that hands its messages to a window's thread and waits until they
// are shown): what the wait came to.
std::function<const char*()> g_toldWait;

void callingCallback(VantleLogLevel, const char* text) {
    thread_local bool inside = false;
    const char* part = std::getenv(kToldPart);
    if (inside || part == nullptr || std::strstr(text, part) == nullptr)
        return;
    inside = true;
    if (g_toldWait) {
        std::printf("told: %s (%s)\n", text, g_toldWait());
        std::fflush(stdout);
        inside = false;
        return;
    }
    VantleServerHandle handle(byStorageId(kGone));
    VantleStr id;
    const bool answered = handle.getStorageId(id);
    std::printf("told: %s (the call %s)\n", text, answered ? "succeeded" : "failed");
    std::fflush(stdout);
    inside = false;
}

// Discovery started, its first pass over, the unreachable server in its table.
VantleMulticastClient& readyDiscovery() {
    VantleMulticastClient* client = VantleMulticastClient::getInstance();
    EXPECT_NE(client, nullptr);
    client->waitForFirstPass();
    int port = 0;
    listenLoopback(1, &port);  // closed again at once: nobody listens there
    VantleDaemonInfo gone = remoteServer(kGone, "gone", "127.0.0.1");
    gone.setNodePort(port);
    client->add(gone);
    return *client;
}

// Each kind of message told under one of discovery's locks, and what tells it.
struct ToldKind {
    const char* name;
    const char* told;        // part of the message
    const char* settings;    // network.cfg after the UUID; null: discovery on a port of its own
    const char* traceLevel;  // VANTLE_MULTICAST_DEBUG; null: unset
    std::function<void()> tell;
};

const std::vector<ToldKind>& toldKinds() {
    static const std::vector<ToldKind> kinds = {
        {"a contested storage ID", "is claimed by", nullptr, nullptr,
         [] {
             VantleMulticastClient& client = readyDiscovery();
             for (const char* from : {"10.9.0.1", "10.9.0.2"})
                 client.handle(Protocol::DISCOVER_SERVERS,
                               remoteServer("TWICE", from, from).toAttrStream(), from,
                               client.getPort());
         }},
        {"a sender beyond its share", "announces 64 servers already", nullptr, nullptr,
         [] {
             VantleMulticastClient& client = readyDiscovery();
             for (std::size_t i = 0; i <= VantleMulticastClient::kMaxServersPerSender; ++i) {
                 const std::string id = "S" + std::to_string(i);
                 client.handle(Protocol::DISCOVER_SERVERS,
                               remoteServer(id.c_str(), "one", "10.9.1.1").toAttrStream(),
                               "10.9.1.1", client.getPort());
             }
         }},
        {"a full table", "servers known already", nullptr, nullptr,
         [] {
             VantleMulticastClient& client = readyDiscovery();
             for (std::size_t i = 0; i <= VantleMulticastClient::kMaxServers; ++i)
                 client.add(remoteServer(("X" + std::to_string(i)).c_str(), "many"));
         }},
        {"servers silent for two periods", "Vantle Multicast: discarding", nullptr, nullptr,
         [] {
             const uint64_t period =
                 static_cast<uint64_t>(VantleMulticastClient::getResyncPeriodSec()) * kSecond;
             readyDiscovery().resyncAt(CoTime::getTime() + 3 * period);
         }},
        // Closed (as at exit) while its first pass waits for a local server's daemon list,
        // with another thread's call waiting for that pass: the stop of the list's fetch is
        // told while the callback waits for that call.
        {"discovery closed while a call waits for its first pass", "stopping I/O", nullptr, nullptr,
         [] {
             unsigned port = 0;
             CoNetworkConfig::getInstance().getSelfDiscoveryPort(port);
             TempDir dir;
             TestServer server({"--storage-id", "home", "--discovery-port", std::to_string(port),
                                "--reply-delay-ms", "60000", "--delay-method", "GetDaemonList"},
                               {"ZK_NETWORK_CFG_FILE=" + dir.file("server.cfg")});
             if (!server.started()) {
                 std::printf("no server: %s\n", server.error().c_str());
                 return;
             }
             VantleMulticastClient::setFirstPassTimeForTest(2000000);
             const VantleMulticastClient::Ref discovery = VantleMulticastClient::acquire();
             std::promise<void> ended;
             const std::shared_future<void> callEnded = ended.get_future().share();
             std::thread caller([&] {
                 VantleServerHandle handle(byStorageId(kGone));
                 VantleStr id;
                 handle.getStorageId(id);
                 ended.set_value();
             });
             const bool fetching =
                 server.waitForRequests([](const std::vector<LoggedRequest>& all) {
                     return !all.empty() && all.back().method() == "GetDaemonList";
                 });
             const bool waiting = eventually([&] { return discovery->firstPassWaiters() > 0; });
             if (!fetching || !waiting)
                 std::printf("no call waits for the list's fetch\n");
             g_toldWait = [callEnded] {
                 return callEnded.wait_for(std::chrono::seconds(5)) == std::future_status::ready
                            ? "the call ended"
                            : "waited for the call in vain";
             };
             VantleMulticastClient::close();
             caller.join();
             g_toldWait = nullptr;
         }},
        {"a request sent, traced", "Sending 'FIND_SERVERS'", nullptr, "1",
         [] {
             VantleMulticastClient& client = readyDiscovery();
             if (client.getPrivateSocketCount() == 0)
                 std::printf("no private socket\n");
             client.refresh(nullptr);
         }},
        // Discovery reads its settings as it starts, asked for by a look-up (as the event
        // monitor and vantle_lookup_server ask), or by the first call, whose connection
        // is made under the connection pool's lock.
        {"a discovery port that is no number, at a look-up", "Invalid value 'abc' of Port",
         "[SelfDiscovery]\nPort=abc\n", nullptr, [] { VantleMulticastClient::getInstance(); }},
        {"a discovery port that is no number, at a call", "Invalid value 'abc' of Port",
         "[SelfDiscovery]\nPort=abc\n", nullptr,
         [] {
             VantleServerHandle handle(byStorageId(kGone));
             VantleStr id;
             handle.getStorageId(id);
         }},
    };
    return kinds;
}

// The child: the API started with the callback, the kind told once.
TEST(VantleMulticastClientToldCallback, Child) {
    const ToldKind* kind = childCase(toldKinds(), kToldKind);
    if (kind == nullptr)
        GTEST_SKIP() << "run by ACallbackToldOfDiscoveryMayUseItAgain";
    VantleRegisterLogCallBack(&callingCallback);
    ASSERT_TRUE(VantleClientInit());
    VantleSetLogLevel(VANTLE_LOG_NOTICE);
    VantleMulticastClient::setFirstPassTimeForTest(1000);
    kind->tell();
    std::printf("told it all\n");
    std::fflush(stdout);
    VantleClientUninit();
}

// For each kind of message that discovery tells while it holds its table's, its sockets'
// or its registry's lock (or the connection pool's): the callback is told it, its call
// returns, and so does what told it. Told under the lock, the call waited for ever on a
// lock its own thread held.
TEST(VantleMulticastClientToldCallback, ACallbackToldOfDiscoveryMayUseItAgain) {
    if (isTestChild())
        GTEST_SKIP();
    TempDir dir;
    unsigned made = 0;
    auto environment = [&](const ToldKind& kind) {
        std::string settings = "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n";
        settings += kind.settings != nullptr
                        ? kind.settings
                        : "[SelfDiscovery]\nPort=" + std::to_string(freeUdpPort()) + "\n";
        const std::string path = dir.write("network-" + std::to_string(++made) + ".cfg", settings);
        std::vector<std::string> changes = {
            std::string(kToldPart) + "=" + kind.told, "ZK_NETWORK_CFG_FILE=" + path, "ZK_MSG_LEVEL",
            "VANTLE_CONNECTION_RETRY_TIMEOUT_MS=0", "VANTLE_CONNECTION_TIMEOUT_MS=1000"};
        changes.push_back(kind.traceLevel != nullptr
                              ? std::string("VANTLE_MULTICAST_DEBUG=") + kind.traceLevel
                              : "VANTLE_MULTICAST_DEBUG");
        return changes;
    };
    // Bounded well above the slowest kind's time (the full table's, under the thread
    // sanitizer about 10 s): a call that waits for ever is the failure looked for.
    runChildCases(
        toldKinds(), "VantleMulticastClientToldCallback.Child", kToldKind, 60000, environment,
        [](const ToldKind& kind, const ChildResult& result) {
            EXPECT_NE(result.out.find("told it all"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("no private socket"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("no call waits"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("in vain"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("no server"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find(std::string("told: ")), std::string::npos) << result.out;
            EXPECT_NE(result.out.find(kind.told), std::string::npos) << result.out << result.err;
        });
}

}  // namespace
}  // namespace Vantle::test
