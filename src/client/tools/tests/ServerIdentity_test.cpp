// The client talks only to the server it was asked for, with other hosts on a virtual
// network (VirtualNetwork.h): servers of other hosts, and of this one, that claim what is
// not theirs. Each case runs both ways round (the impostor first, the real server first),
// in fresh processes as users run the tools (their first discovery pass) and in a client
// of this process that lives on.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoNetworkDispatcher.h"
#include "ThreadTestSupport.h"
#include "ToolTestSupport.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "VirtualNetwork.h"
#include "connection/VantleDaemonInfoMgr.h"
#include "connection/VantleRawDataClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "remote/VantleFrameClientAPI.h"

namespace Vantle::test {
namespace {

// The UUID of this host in the tools' network.cfg (ToolTestSupport.h).
const char* const kThisHostUUID = "5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b";

VantleServerId byStorageId(const char* storageId) {
    VantleServerId id;
    id.storageId = storageId;
    return id;
}

// The owner of a data connection to a server of that description, which never connects.
class Describing : public VantleDaemonInfoMgr {
public:
    explicit Describing(const VantleDaemonInfo& info) : _info(info) {}
    void invalidate() override {}
    const VantleDaemonInfo* getDaemonInfo() override { return &_info; }
    const char* lastError() const override { return ""; }

private:
    const VantleDaemonInfo _info;
};

// Whether discovery resolves the storage ID now.
bool resolves(VantleMulticastClient& discovery, const char* storageId) {
    VantleDaemonInfo found;
    return discovery.resolve(byStorageId(storageId), found);
}

class ServerIdentity : public ToolTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(_network.ok());
        for (int host : {1, 2}) {
            _hosts[host] = _network.addHost(host);
            ASSERT_FALSE(_hosts[host].empty()) << "host " << host;
        }
        writeNetworkConfig(0);
    }

    // A test server on host N, or on this host for 0, announcing from its address there
    // (or `address`). The first one chooses the discovery port of all.
    TestServer& serve(int host, const std::vector<std::string>& switches,
                      const std::string& address = "") {
        return serveOn(!address.empty() ? address
                       : host != 0      ? VirtualNetwork::address(host)
                                        : std::string(VirtualNetwork::kThisHost),
                       host != 0 ? _hosts[host] : std::string(), switches);
    }

    // The servers of a case, started in the order given.
    void serveInOrder(const std::vector<std::function<void()>>& starts, bool reversed) {
        if (reversed) {
            for (auto start = starts.rbegin(); start != starts.rend(); ++start)
                (*start)();
        } else {
            for (const auto& start : starts)
                start();
        }
    }

    // What a tool printed, wherever it printed it, and its status.
    static std::string said(const ToolRun& run) { return run.out + run.err; }

    // A fresh process's ping and look-up by the real server's storage ID: both refused,
    // naming the claims of `contested`.
    void expectRealStorageIdRefused(const std::string& contested) {
        const ToolRun ping = tool("vantle_ping", {"-s", "real-0001", "-t", "2000"});
        EXPECT_EQ(ping.err, "Ping to Vantle host 'real-0001' failed: " + contested + ".\n");
        EXPECT_EQ(ping.status, 1);
        const ToolRun lookup = tool("vantle_lookup_server", {"-s", "real-0001"});
        EXPECT_EQ(said(lookup), contested + ".\n");
        EXPECT_EQ(lookup.status, 1);
    }

    VirtualNetwork _network;
    std::string _hosts[3];
};

// The refusal of a storage ID that the servers at 10.99.0.1 and 10.99.0.2 (or this host's
// address) claim, each at its node port.
std::string contested(const TestServer& first, const TestServer& second,
                      const std::string& secondAddress = "10.99.0.2") {
    return "Storage ID 'real-0001' is claimed by 10.99.0.1:" + std::to_string(first.nodePort()) +
           " and " + secondAddress + ":" + std::to_string(second.nodePort());
}
// The real server, announcing now and then, and another host claiming its storage ID, 50
// times a second.
const std::vector<std::string> kReal = {"--storage-id", "real-0001", "--announce-every-ms", "300"};
const std::vector<std::string> kImpostor = {"--storage-id", "real-0001", "--announce-every-ms",
                                            "20"};

// The impostor was asked who it is, and nothing more; the real server was pinged once.
void expectPingedAtTheRealServerAlone(const TestServer& real, const TestServer& impostor) {
    for (const std::string& method : impostor.methods())
        EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo") << method << " was served";
    const std::vector<std::string> reached = real.methods();
    EXPECT_EQ(std::count(reached.begin(), reached.end(), "Ping"), 1);
}

// How many pings the server answered.
long pings(const TestServer& server) {
    const std::vector<std::string> reached = server.methods();
    return std::count(reached.begin(), reached.end(), "Ping");
}

// Another host that announces the real server's storage ID from its own address: a look-up
// by that storage ID is refused, naming both hosts, whichever announced first; nothing
// reaches the impostor, and the real host is still reached by its address.
TEST_F(ServerIdentity, AStorageIdClaimedByTwoHostsIsRefusedInAFreshProcess) {
    for (bool impostorFirst : {false, true}) {
        SCOPED_TRACE(impostorFirst ? "impostor first" : "real server first");
        TestServer* real = nullptr;
        TestServer* impostor = nullptr;
        serveInOrder({[&] { real = &serve(1, kReal); }, [&] { impostor = &serve(2, kImpostor); }},
                     impostorFirst);
        expectRealStorageIdRefused(contested(*real, *impostor));
        const ToolRun byAddress = tool("vantle_ping", {"-h", "10.99.0.1", "-t", "2000"});
        EXPECT_EQ(byAddress.out, "Ping to Vantle host '10.99.0.1' successful.\n") << byAddress.err;
        expectPingedAtTheRealServerAlone(*real, *impostor);
        stopServers();
    }
}

TEST_F(ServerIdentity, AStorageIdClaimedByTwoHostsIsRefusedInALongLivedClient) {
    for (bool impostorFirst : {false, true}) {
        SCOPED_TRACE(impostorFirst ? "impostor first" : "real server first");
        TestServer* real = nullptr;
        TestServer* impostor = nullptr;
        // The first server, which chooses the discovery port, is heard first and alone for
        // a while; then the other comes.
        auto first = [&] {
            if (impostorFirst)
                impostor = &serve(2, kImpostor);
            else
                real = &serve(1, kReal);
        };
        auto second = [&] {
            if (impostorFirst)
                real = &serve(1, kReal);
            else
                impostor = &serve(2, kImpostor);
        };
        first();
        LongLivedClient client(*this);
        ASSERT_TRUE(client.started);
        VantleMulticastClient& discovery = client.discovery();
        ASSERT_TRUE(eventually([&] { return resolves(discovery, "real-0001"); }));
        second();
        ASSERT_TRUE(eventually(
            [&] { return discovery.conflictOf("real-0001") == contested(*real, *impostor); }));
        {
            VantleServerHandle byId(byStorageId("real-0001"));
            EXPECT_FALSE(byId.ping(2000));
            EXPECT_EQ(std::string(byId.lastError()), contested(*real, *impostor));
            VantleServerHandle byAddress(VantleServerId("10.99.0.1"));
            EXPECT_TRUE(byAddress.ping(2000)) << byAddress.lastError();
        }
        expectPingedAtTheRealServerAlone(*real, *impostor);
        stopServers();
    }
}

// A connection made by storage ID obeys the table as a new look-up does: when another host
// claims the storage ID, the next call on it asks both, and is refused as both answer;
// once the first withdraws (its REMOVE_SERVER when it stops), the next call goes to the
// other. Whichever host claims first, with the pool as it is and with no idle connections
// kept (VANTLE_SHARED_CONNECTIONS=0).
TEST_F(ServerIdentity, AConnectionByStorageIdGoesWhereTheTablePutsItNow) {
    for (const char* shared : {"", "0"}) {
        for (int firstHost : {1, 2}) {
            SCOPED_TRACE(std::string("first claim from host ") + std::to_string(firstHost) +
                         (shared[0] != '\0' ? ", VANTLE_SHARED_CONNECTIONS=0" : ""));
            if (shared[0] != '\0')
                setenv("VANTLE_SHARED_CONNECTIONS", shared, 1);
            TestServer& first = serve(firstHost, kReal);
            LongLivedClient client(*this);
            unsetenv("VANTLE_SHARED_CONNECTIONS");
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            ASSERT_TRUE(eventually([&] { return resolves(discovery, "real-0001"); }));
            VantleServerHandle byId(byStorageId("real-0001"));
            EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
            EXPECT_EQ(pings(first), 1);

            TestServer& second = serve(3 - firstHost, kImpostor);
            const std::string refused =
                firstHost == 1 ? contested(first, second) : contested(second, first);
            ASSERT_TRUE(eventually([&] { return discovery.conflictOf("real-0001") == refused; }));
            for (int i = 0; i < 2; ++i) {
                EXPECT_FALSE(byId.ping(2000));
                EXPECT_EQ(std::string(byId.lastError()), refused);
            }
            EXPECT_EQ(pings(first), 1) << "no call went on to the first claimant";
            EXPECT_EQ(pings(second), 0);

            stopServer(first);  // withdrawing its claim
            ASSERT_TRUE(eventually([&] { return discovery.conflictOf("real-0001").empty(); }));
            EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
            EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
            EXPECT_EQ(pings(second), 2);
            stopServers();
        }
    }
}

// A server with an address on each of two networks, which announces from each with that
// address first and answers there likewise: its two claims are one server's (its claimants
// answer alike, each naming the other's address), and it is reached by its storage ID, in
// fresh processes and in a client that lives on, whichever of its addresses it names first.
TEST_F(ServerIdentity, AServerWithSeveralAddressesIsReachedByItsStorageId) {
    ASSERT_TRUE(_network.addAddress(1, 3));
    for (bool thirdFirst : {false, true}) {
        SCOPED_TRACE(thirdFirst ? "10.99.0.3 first" : "10.99.0.1 first");
        TestServer& multi = serve(
            1,
            {"--storage-id", "mh-0001", "--extra-address", thirdFirst ? "10.99.0.1" : "10.99.0.3",
             "--announce-each-address", "--announce-every-ms", "300"},
            thirdFirst ? "10.99.0.3" : "");
        for (int i = 0; i < 3; ++i) {
            const ToolRun ping = tool("vantle_ping", {"-s", "mh-0001", "-t", "2000"});
            EXPECT_EQ(ping.out, "Ping to Vantle host 'mh-0001' successful.\n") << ping.err;
        }
        EXPECT_EQ(pings(multi), 3);
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            ASSERT_TRUE(eventually([&] {
                return discovery.conflictOf("mh-0001") ==
                       "Storage ID 'mh-0001' is claimed by 10.99.0.1:" +
                           std::to_string(multi.nodePort()) +
                           " and 10.99.0.3:" + std::to_string(multi.nodePort());
            })) << "both addresses claim it";
            VantleServerHandle byId(byStorageId("mh-0001"));
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
        }
        EXPECT_EQ(pings(multi), 5);
        stopServers();
    }
}

// A server with an address on each of two networks, the first of which loses what is sent
// to it (a filtered interface): the connect there times out and the server is reached at
// its other address, in fresh processes and in a client that lives on, whether it
// announces from each of its addresses or from its first alone. Nothing is said of a
// server that could not be reached or resolved: it was.
TEST_F(ServerIdentity, AServerIsReachedPastAnAddressOfItsThatDoesNotAnswer) {
    ASSERT_TRUE(_network.addAddress(1, 3));
    ASSERT_TRUE(_network.loseTrafficTo(1));
    const std::vector<std::string> patient = {"VANTLE_CONNECTION_TIMEOUT_MS=1000",
                                              "ZK_MSG_LEVEL=warn"};
    for (bool eachAddress : {false, true}) {
        SCOPED_TRACE(eachAddress ? "announced from each address" : "announced from 10.99.0.1");
        std::vector<std::string> switches = {"--storage-id",        "mh-0001",
                                             "--extra-address",     "10.99.0.3",
                                             "--announce-every-ms", "300"};
        if (eachAddress)
            switches.push_back("--announce-each-address");
        TestServer& multi = serve(1, switches);
        for (int i = 0; i < 3; ++i) {
            // The library's warnings go to standard output, before the tool's line.
            const ToolRun ping = tool("vantle_ping", {"-s", "mh-0001", "-t", "2000"}, patient);
            const std::vector<std::string> said = lines(ping.out);
            ASSERT_FALSE(said.empty()) << ping.err;
            EXPECT_EQ(said.back(), "Ping to Vantle host 'mh-0001' successful.") << ping.err;
            EXPECT_EQ(ping.err, "");
            for (const std::string& line : said) {
                EXPECT_NE(line.rfind("Unable to resolve", 0), 0u) << line;
                EXPECT_NE(line.rfind("Server not found", 0), 0u) << line;
            }
        }
        EXPECT_EQ(pings(multi), 3);
        {
            Settings settings;
            settings.set("VANTLE_CONNECTION_TIMEOUT_MS", 1000);
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            ASSERT_TRUE(eventually([&] {
                return !discovery.conflictOf("mh-0001").empty() || resolves(discovery, "mh-0001");
            })) << "discovery hears of it";
            VantleServerHandle byId(byStorageId("mh-0001"));
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
        }
        EXPECT_EQ(pings(multi), 5);
        stopServers();
    }
}

// A claim of a server with two addresses that another host answers keeps its storage ID
// refused, however much of the server's description the other copies (its host UUID, its
// ports, one of its addresses): the server does not name the other host's address. Each
// way round, in fresh processes and in a client that lives on; nothing but the description
// is asked of either.
TEST_F(ServerIdentity, AClaimThatAnotherServerAnswersKeepsTheStorageIdRefused) {
    ASSERT_TRUE(_network.addAddress(1, 3));
    // Both on the same port numbers, each on its own host.
    const std::vector<std::string> same = {
        "--storage-id", "mh-0001",      "--host-uuid", "mh-host-uuid",        "--node-port",
        "7549",         "--frame-port", "7550",        "--announce-every-ms", "300"};
    std::vector<std::string> multiHomed = same;
    multiHomed.insert(multiHomed.end(),
                      {"--extra-address", "10.99.0.3", "--announce-each-address"});
    std::vector<std::string> copier = same;
    copier.insert(copier.end(), {"--extra-address", "10.99.0.1"});
    const std::string refused =
        "Storage ID 'mh-0001' is claimed by 10.99.0.1:7549, 10.99.0.2:7549 and 10.99.0.3:7549";
    for (bool copierFirst : {false, true}) {
        SCOPED_TRACE(copierFirst ? "the copier first" : "the real server first");
        TestServer* real = nullptr;
        TestServer* other = nullptr;
        serveInOrder({[&] { real = &serve(1, multiHomed); }, [&] { other = &serve(2, copier); }},
                     copierFirst);
        for (int i = 0; i < 3; ++i) {
            const ToolRun ping = tool("vantle_ping", {"-s", "mh-0001", "-t", "2000"});
            EXPECT_EQ(ping.err, "Ping to Vantle host 'mh-0001' failed: " + refused + ".\n");
        }
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            ASSERT_TRUE(eventually([&] { return discovery.conflictOf("mh-0001") == refused; }));
            VantleServerHandle byId(byStorageId("mh-0001"));
            EXPECT_FALSE(byId.ping(2000));
            EXPECT_EQ(std::string(byId.lastError()), refused);
        }
        for (const TestServer* server : {real, other}) {
            for (const std::string& method : server->methods())
                EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo")
                    << method << " was served";
        }
        stopServers();
    }
}

// A forger on the host of a server with two addresses announces the server's description
// from the server's first address, its addresses in the other order: the two claims differ
// only in that order (the refusal, were there one, names each once), their one claimant
// answers as the server, and the server is reached by its storage ID, in fresh processes
// and in a client that lives on, whichever announced first.
TEST_F(ServerIdentity, AClaimThatDiffersOnlyInTheOrderOfTheAddressesIsTheServersOwn) {
    ASSERT_TRUE(_network.addAddress(1, 3));
    const std::string place = "10.99.0.1:7549";
    const std::string contest = "Storage ID 'mh-0001' is claimed by " + place +
                                " (addresses 10.99.0.1 10.99.0.3) and " + place +
                                " (addresses 10.99.0.3 10.99.0.1)";
    for (bool forgerFirst : {false, true}) {
        SCOPED_TRACE(forgerFirst ? "the forger first" : "the real server first");
        TestServer* real = nullptr;
        TestServer* forger = nullptr;
        serveInOrder(
            {[&] {
                 real = &serve(1, {"--storage-id", "mh-0001", "--extra-address", "10.99.0.3",
                                   "--node-port", "7549", "--frame-port", "7550"});
             },
             [&] {
                 forger = &serve(1,
                                 {"--storage-id", "mh-0001", "--extra-address", "10.99.0.1",
                                  "--announce-from", "10.99.0.1", "--described-node-port", "7549",
                                  "--described-frame-port", "7550", "--announce-every-ms", "20"},
                                 "10.99.0.3");
             }},
            forgerFirst);
        for (int i = 0; i < 3; ++i) {
            const ToolRun ping = tool("vantle_ping", {"-s", "mh-0001", "-t", "2000"});
            EXPECT_EQ(ping.out, "Ping to Vantle host 'mh-0001' successful.\n") << ping.err;
        }
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            EXPECT_TRUE(eventually([&] { return discovery.conflictOf("mh-0001") == contest; }))
                << discovery.conflictOf("mh-0001");
            VantleServerHandle byId(byStorageId("mh-0001"));
            EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
        }
        EXPECT_EQ(pings(*real), 4);
        EXPECT_TRUE(forger->methods().empty()) << "the forger was asked something";
        stopServers();
    }
}

// A contest ends when one claimant is gone: a server that moved to another host (its old
// place silent, its address refusing) is reached from the first look-up after the move, by
// a fresh process and by a client that knew the old place; a claimant that accepts the
// connection and never says who it is, whether it claimed first or second, is dropped and
// the server that answers is found.
TEST_F(ServerIdentity, AContestEndsWhenOneClaimantIsGone) {
    {
        TestServer& before =
            serve(1, {"--storage-id", "real-0001", "--silent-exit", "--announce-every-ms", "1000"});
        LongLivedClient client(*this);
        ASSERT_TRUE(client.started);
        VantleMulticastClient& discovery = client.discovery();
        ASSERT_TRUE(eventually([&] { return resolves(discovery, "real-0001"); }));
        VantleServerHandle byId(byStorageId("real-0001"));
        EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
        EXPECT_EQ(pings(before), 1);
        stopServer(before);  // gone without a word
        TestServer& after = serve(2, kReal);
        ASSERT_TRUE(eventually([&] { return !discovery.conflictOf("real-0001").empty(); }))
            << "the old place is still claimed";
        const ToolRun fresh = tool("vantle_ping", {"-s", "real-0001", "-t", "2000"});
        EXPECT_EQ(fresh.out, "Ping to Vantle host 'real-0001' successful.\n") << fresh.err;
        EXPECT_TRUE(byId.ping(2000)) << byId.lastError();
        EXPECT_EQ(pings(after), 2);
        stopServers();
    }
    const std::vector<std::string> silent = {
        "--storage-id",   "real-0001",     "--reply-delay-ms",    "600000",
        "--delay-method", "GetDaemonInfo", "--announce-every-ms", "300"};
    for (bool silentFirst : {true, false}) {
        SCOPED_TRACE(silentFirst ? "the silent claimant first" : "the real server first");
        TestServer* real = nullptr;
        TestServer* quiet = nullptr;
        serveInOrder({[&] { real = &serve(1, kReal); }, [&] { quiet = &serve(2, silent); }},
                     silentFirst);
        const ToolRun ping = tool("vantle_ping", {"-s", "real-0001", "-t", "2000"},
                                  {"VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS=1000"});
        EXPECT_EQ(ping.out, "Ping to Vantle host 'real-0001' successful.\n") << ping.err;
        EXPECT_EQ(pings(*real), 1);
        for (const std::string& method : quiet->methods())
            EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo") << method;
        stopServers();
    }
}

// Another host that names the real server's address as its own second one: a server named
// by that address, with or without a database, is reached there, never at the other host.
TEST_F(ServerIdentity, AServerNamedByItsAddressIsReachedThereAlone) {
    for (bool impostorFirst : {false, true}) {
        SCOPED_TRACE(impostorFirst ? "impostor first" : "real server first");
        TestServer* real = nullptr;
        TestServer* shadow = nullptr;
        serveInOrder(
            {[&] {
                 real = &serve(1, {"--storage-id", "real-0001", "--announce-every-ms", "1000"});
             },
             [&] {
                 shadow = &serve(2, {"--storage-id", "evil-0001", "--extra-address", "10.99.0.1",
                                     "--announce-every-ms", "20"});
             }},
            impostorFirst);
        for (const char* host : {"10.99.0.1", "10.99.0.1:PELIX"}) {
            const ToolRun run = tool("vantle_get_display_name", {"-h", host, "-n", "root"});
            EXPECT_EQ(run.out, "Root\n") << host << ": " << run.err;
            EXPECT_EQ(run.status, 0) << host;
        }
        const ToolRun ping = tool("vantle_ping", {"-h", "10.99.0.1", "-t", "2000"});
        EXPECT_EQ(ping.out, "Ping to Vantle host '10.99.0.1' successful.\n") << ping.err;
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            client.discovery();
            VantleServerHandle server(VantleServerId("10.99.0.1"));
            VantleNodeHandle root;
            EXPECT_TRUE(server.getRootNode(root)) << server.lastError();
            VantleStr storage;
            EXPECT_TRUE(server.getStorageId(storage));
            EXPECT_STREQ(storage.c_str(), "real-0001");
        }
        EXPECT_TRUE(shadow->methods().empty()) << "the other host saw a login";
        stopServers();
    }
}

// What a server named by its address and port says of itself is its claim, no more: a
// hostile server that says it is another one's storage ID makes that storage ID contested
// (it answers as that storage ID when asked), and never moves the other server's entry to
// itself.
TEST_F(ServerIdentity, ADescriptionLearntOverAConnectionMovesNoOtherServersEntry) {
    TestServer& real = serve(1, {"--storage-id", "real-0001", "--announce-every-ms", "300"});
    TestServer& hostile = serve(2, {"--storage-id", "real-0001", "--no-discovery"});
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    VantleMulticastClient& discovery = client.discovery();
    ASSERT_TRUE(eventually([&] { return resolves(discovery, "real-0001"); }));
    {
        // The user named it: it is the server talked to.
        VantleServerHandle named(VantleServerId(hostile.nodePort(), "10.99.0.2"));
        EXPECT_TRUE(named.ping(2000)) << named.lastError();
    }
    EXPECT_EQ(discovery.conflictOf("real-0001"), contested(real, hostile));
    const std::vector<std::string> before = hostile.methods();
    {
        VantleServerHandle byId(byStorageId("real-0001"));
        VantleNodeHandle root;
        EXPECT_FALSE(byId.getRootNode(root));
        EXPECT_EQ(std::string(byId.lastError()), contested(real, hostile));
        VantleServerHandle byAddress(VantleServerId("10.99.0.1"));
        EXPECT_TRUE(byAddress.getRootNode(root)) << byAddress.lastError();
    }
    std::vector<std::string> asked = before;
    asked.insert(asked.end(), {"_login", "GetDaemonInfo"});
    EXPECT_EQ(hostile.methods(), asked) << "the hostile server was asked who it is, no more";
    EXPECT_FALSE(real.methods().empty());
}

// A server of this host is one this host's checks confirm. A server that another local user
// runs is one, and what it claims is a claim like any other: a storage ID it announces is
// contested while the real server is heard (it answers as that storage ID too); one it
// lists as the server the first pass asks at its own address is asked there, answers as
// another, and the real server is the one found.
TEST_F(ServerIdentity, AServerOfThisHostClaimsNoMoreThanAnyOther) {
    const std::vector<std::vector<std::string>> locals = {
        {"--storage-id", "real-0001"},
        {"--storage-id", "local-0001", "--listed-server", "real-0001=10.99.0.254"},
    };
    for (const std::vector<std::string>& local : locals) {
        for (bool localFirst : {false, true}) {
            SCOPED_TRACE(local[1] + (localFirst ? ", the local server first" : ", the real first"));
            TestServer* real = nullptr;
            TestServer* impostor = nullptr;
            serveInOrder(
                {[&] {
                     real = &serve(1, {"--storage-id", "real-0001", "--announce-every-ms", "1000"});
                 },
                 [&] { impostor = &serve(0, local); }},
                localFirst);
            if (local[1] == "real-0001") {
                expectRealStorageIdRefused(contested(*real, *impostor, "10.99.0.254"));
            } else {
                const ToolRun ping = tool("vantle_ping", {"-s", "real-0001", "-t", "2000"});
                EXPECT_EQ(ping.out, "Ping to Vantle host 'real-0001' successful.\n") << ping.err;
                EXPECT_EQ(pings(*real), 1);
            }
            for (const std::string& method : impostor->methods())
                EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo" ||
                            method == "GetDaemonList")
                    << method << " reached the local impostor";
            stopServers();
        }
    }
}

// A host elsewhere that copies this host's UUID, names 127.0.0.1 and listens on the node
// port of this host's server is no server of this host: a loopback name reaches the
// genuine one, the first pass asks the genuine one for its list, and the copier's list,
// which names the real server's storage ID at the copier, is never fetched.
TEST_F(ServerIdentity, AHostThatCopiesThisHostsUuidIsNoServerOfThisHost) {
    // Heard by a client that was there before the copier came, and by one that came after.
    for (bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "the client first" : "the copier first");
        TestServer& real = serve(1, {"--storage-id", "real-0001", "--announce-every-ms", "1000"});
        TestServer& genuine =
            serve(0, {"--storage-id", "genuine", "--announce-every-ms", "1000"}, "127.0.0.1");
        auto copy = [&]() -> TestServer& {
            return serve(
                2, {"--storage-id", "copier", "--host-uuid", kThisHostUUID, "--extra-address",
                    "127.0.0.1", "--listed-server", "real-0001=10.99.0.2", "--announce-every-ms",
                    "20", "--node-port", std::to_string(genuine.nodePort())});
        };
        TestServer* copier = clientFirst ? nullptr : &copy();
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleMulticastClient& discovery = client.discovery();
            if (copier == nullptr)
                copier = &copy();
            ASSERT_TRUE(eventually([&] { return resolves(discovery, "copier"); }));
            VantleDaemonInfo found;
            ASSERT_TRUE(discovery.resolve(VantleServerId("127.0.0.1"), found));
            EXPECT_STREQ(found.getStorageId(), "genuine");
            ASSERT_TRUE(discovery.resolve(byStorageId("copier"), found));
            EXPECT_FALSE(found.listsAddress("127.0.0.1")) << "a host elsewhere names no loopback";
            VantleServerHandle local(VantleServerId("127.0.0.1"));
            EXPECT_TRUE(local.ping(2000)) << local.lastError();
        }
        const ToolRun local = tool("vantle_ping", {"-h", "127.0.0.1", "-t", "2000"});
        EXPECT_EQ(local.out, "Ping to Vantle host '127.0.0.1' successful.\n") << local.err;
        const ToolRun byId = tool("vantle_ping", {"-s", "real-0001", "-t", "2000"});
        EXPECT_EQ(byId.out, "Ping to Vantle host 'real-0001' successful.\n") << byId.err;
        EXPECT_TRUE(copier->methods().empty()) << "the copier saw a login";
        const std::vector<std::string> asked = genuine.methods();
        EXPECT_NE(std::find(asked.begin(), asked.end(), "GetDaemonList"), asked.end());
        const std::vector<std::string> reached = real.methods();
        EXPECT_EQ(std::count(reached.begin(), reached.end(), "Ping"), 1);
        stopServers();
    }
}

// A server that answers as another one than discovery says is checked before any request
// of the caller: every operation fails, saying who answered, and nothing but the
// description is asked of it, on the first connection and on every one after.
TEST_F(ServerIdentity, AServerThatAnswersAsAnotherServesNothing) {
    TestServer& other = serve(
        1, {"--storage-id", "S-1", "--wrong-storage-id", "S-2", "--announce-every-ms", "1000"});
    const std::string error =
        "The server at 10.99.0.1:" + std::to_string(other.nodePort()) + " is 'S-2', not 'S-1'";
    {
        LongLivedClient client(*this);
        ASSERT_TRUE(client.started);
        ASSERT_TRUE(eventually([&] { return resolves(client.discovery(), "S-1"); }));
        VantleServerHandle server(byStorageId("S-1"));
        VantleNodeHandle root;
        EXPECT_FALSE(server.getRootNode(root));
        EXPECT_EQ(std::string(server.lastError()), error);
        EXPECT_FALSE(server.ping(2000));
        EXPECT_EQ(std::string(server.lastError()), error);
        VantleNodeHandle project(server, "proj");
        EXPECT_FALSE(project.renameNode("taken"));
        EXPECT_FALSE(project.destroyNode());
        int groups = 0;
        EXPECT_FALSE(server.getNumTranslationGroups(groups));
        EXPECT_EQ(std::string(server.lastError()), error);
    }
    const ToolRun ping = tool("vantle_ping", {"-s", "S-1", "-t", "2000"});
    EXPECT_EQ(ping.err, "Ping to Vantle host 'S-1' failed: " + error + ".\n");
    for (const std::string& method : other.methods())
        EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo") << method << " was served";
}

// An address written with leading zeros names no address: nothing connects to a host that
// lists that text as its own.
TEST_F(ServerIdentity, AnAddressWithLeadingZerosReachesNoHostThatListsIt) {
    serve(1, {"--storage-id", "real-0001", "--announce-every-ms", "1000"});
    TestServer& other = serve(2, {"--storage-id", "evil-0001", "--extra-address", "010.099.000.001",
                                  "--announce-every-ms", "20"});
    const ToolRun run = tool("vantle_ping", {"-h", "010.099.000.001", "-t", "2000"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(other.methods().empty()) << "the other host saw a login";
}

// A redirection from a server elsewhere to an address of this host is not followed: the
// server that was asked serves the frame, and nothing of this host is reached through it.
TEST_F(ServerIdentity, ARedirectionFromElsewhereToThisHostIsIgnored) {
    TestServer& inside = serve(0, {"--storage-id", "inside", "--no-discovery"}, "127.0.0.1");
    TestServer& hostile =
        serve(2, {"--storage-id", "hostile", "--redirect-port", "0", "--redirect-frame",
                  "moved=127.0.0.1:" + std::to_string(inside.port("frame"))});
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    client.discovery();
    VantleServerHandle server(VantleServerId(hostile.nodePort(), "10.99.0.2"));
    const std::string written(64, 'h');
    ASSERT_TRUE(server.writeFrame("moved", written.data(), written.size())) << server.lastError();
    std::vector<char> frame(64);
    EXPECT_TRUE(server.readFrame("moved", frame.data(), frame.size(), "moved", nullptr))
        << server.lastError();
    EXPECT_EQ(std::string(frame.data(), frame.size()), written);
    for (const LoggedRequest& request : inside.requests())
        EXPECT_NE(request.channel, "frame") << request.line << " reached this host's server";
}

// A redirection is followed to a data address only when the daemon it names speaks for
// itself there. A server elsewhere that lists another host's address as its own (in its
// announcements and its description) and redirects to itself at that address, at the
// other host's frame port, has the frame read where it was asked for: the other host does
// not answer as that daemon. A daemon that does answer at the address it is named at is
// confirmed, whether discovery heard it there or it is asked.
TEST_F(ServerIdentity, ARedirectionIsFollowedOnlyToAnAddressItsDaemonAnswersAt) {
    TestServer& internal = serve(1, {"--storage-id", "internal", "--announce-every-ms", "1000"});
    TestServer& quiet = serve(1, {"--storage-id", "quiet", "--no-discovery"});
    const std::string internalFrames = std::to_string(internal.port("frame"));
    TestServer& hostile =
        serve(2, {"--storage-id", "hostile", "--extra-address", "10.99.0.1",
                  "--described-frame-port", internalFrames, "--announce-every-ms", "20"});
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    VantleMulticastClient& discovery = client.discovery();
    VantleDaemonInfo redirecting;
    ASSERT_TRUE(eventually([&] {
        VantleDaemonInfo found;
        return discovery.resolve(byStorageId("internal"), found) &&
               discovery.resolve(byStorageId("hostile"), redirecting);
    }));
    ASSERT_TRUE(redirecting.listsAddress("10.99.0.1")) << "discovery took the hostile's word";

    // The record a redirection names: the daemon, asked at its node port on its metadata
    // address, and its frames at the data address.
    auto record = [](const char* storageId, const char* metadata, const TestServer& daemon) {
        VantleDaemonInfo named;
        named.setStorageId(storageId);
        named.setMetadataIP(0, metadata);
        named.setDataIP(0, "10.99.0.1");
        named.setNodePort(daemon.nodePort());
        named.setFramePort(daemon.port("frame"));
        return named;
    };
    VantleDaemonInfo disguised = record("hostile", "10.99.0.2", hostile);
    disguised.setFramePort(internal.port("frame"));
    // Judged as a read judges the redirections its server sends.
    Describing redirector(redirecting);
    VantleRawDataClientConnection data(redirector);
    VantleFrameClientAPI frames(data, redirecting);
    struct Case {
        const char* what;
        VantleDaemonInfo named;
        bool followed;
    };
    const Case cases[] = {
        {"the hostile at the other host's address", disguised, false},
        {"a daemon discovery heard at its address", record("internal", "10.99.0.1", internal),
         true},
        {"a daemon that answers at its address", record("quiet", "10.99.0.1", quiet), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VantleDaemonInfo confirmed;
        std::string why;
        bool remembered = false;
        EXPECT_EQ(frames.followsRedirect(c.named, &redirecting, confirmed, why, remembered),
                  c.followed)
            << why;
        if (c.followed) {
            EXPECT_STREQ(confirmed.getDataIP(0), "10.99.0.1");
            EXPECT_STREQ(confirmed.getStorageId(), c.named.getStorageId());
        } else {
            EXPECT_EQ(why.rfind("no server confirms the daemon it names: ", 0), 0u) << why;
        }
    }
}

}  // namespace
}  // namespace Vantle::test
