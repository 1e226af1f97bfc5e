// The pool of shared connections behind VantleClientConnection::Shared.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "CoMsgTestSupport.h"
#include "TestServerProcess.h"
#include "connection/VantleClientConnection.h"

namespace Vantle::test {
namespace {

using Shared = VantleClientConnection::Shared;

size_t countOf(const CollectingRouter& router, const std::string& part) {
    return messagesWith(router, part).size();
}

VantleServerId byStorageId(const char* storageId) {
    VantleServerId id;
    id.storageId = storageId;
    return id;
}

// Servers nobody connects to: the pool makes their connections without connecting.
VantleServerId elsewhere(int i) {
    return VantleServerId(7549, ("10.0.0." + std::to_string(i)).c_str());
}

// A pool of VANTLE_SHARED_CONNECTIONS (unset by default) and a test server of this host.
class PoolTest : public ::testing::Test {
protected:
    PoolTest() : server({"--storage-id", "home"}, serverEnvironment(network)) {}

    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.error();
        network.configure(static_cast<unsigned>(server.discoveryPort()));
        settings.set("VANTLE_CONNECTION_TIMEOUT_MS", 1000);
        settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 200);
    }
    void TearDown() override {
        Shared::uninit();
        unsetenv("VANTLE_SHARED_CONNECTIONS");
    }

    void init(const char* size = nullptr) {
        if (size != nullptr)
            setenv("VANTLE_SHARED_CONNECTIONS", size, 1);
        Shared::init();
    }

    static void ping(VantleClientConnection* connection) {
        ASSERT_NE(connection, nullptr);
        std::string reply;
        connection->callMethod("_ping", "", true, reply, 5000, 1000, 200);
    }

    CollectingRouter router;
    FilterLevelGuard everything{CoMsg::DEBUGGING_LEVEL};
    ClientNetwork network;
    Settings settings;
    TestServer server;
};

TEST_F(PoolTest, HandlesOfOneServerShareOneConnectionThatOutlivesThem) {
    init();
    const VantleServerId id = byStorageId("home");
    VantleClientConnection* shared = nullptr;
    {
        Shared a(id);
        Shared b(id);
        shared = a.get();
        EXPECT_TRUE(b == shared);
        ping(b.get());
        EXPECT_EQ(countOf(router, "Creating shared connection"), 1u);
        // A handle that names the server by its storage ID alone has the text ":0".
        EXPECT_EQ(countOf(router, "' to ':0' (1)"), 1u);
        EXPECT_EQ(countOf(router, "' to ':0' (2)"), 1u);
    }
    EXPECT_EQ(countOf(router, "Unreferencing shared connection"), 2u);
    EXPECT_EQ(countOf(router, "Releasing shared connection"), 0u);
    // The pings and the connections they came on: discovery's own requests to the server
    // come and go beside them.
    const auto pings = [this] {
        std::vector<std::string> connections;
        for (const LoggedRequest& request : server.requests()) {
            if (request.channel == "node" && request.method() == "_ping")
                connections.push_back(request.source);
        }
        return connections;
    };
    ASSERT_EQ(pings().size(), 1u);
    Shared again(id);
    EXPECT_TRUE(again == shared) << "idle, not closed";
    EXPECT_TRUE(again->isConnected());
    ping(again.get());
    const std::vector<std::string> after = pings();
    ASSERT_EQ(after.size(), 2u) << "one more request";
    EXPECT_EQ(after[1], after[0]) << "no new connection";
}

// A connection made for a named host serves the handles that name its address (by a name
// too) and the port it reaches, whatever node port its server describes (a forward); a
// handle that names the server by its storage ID goes where discovery's table puts it, on
// a connection of its own, which a named one never is.
TEST_F(PoolTest, ANamedConnectionServesItsAddressAndPortAndNoStorageId) {
    init();
    TestServer forwarded({"--storage-id", "far", "--no-discovery", "--described-node-port", "7549"},
                         serverEnvironment(network));
    ASSERT_TRUE(forwarded.started()) << forwarded.error();
    for (const TestServer* s : {&server, &forwarded}) {
        SCOPED_TRACE(s == &server ? "the server's own port"
                                  : "a port its description does not give");
        Shared byAddress(VantleServerId(s->nodePort(), "127.0.0.1"));
        ping(byAddress.get());
        Shared again(VantleServerId(s->nodePort(), "127.0.0.1"));
        EXPECT_TRUE(again == byAddress.get());
        Shared byName(VantleServerId(s->nodePort(), "localhost"));
        EXPECT_TRUE(byName == byAddress.get()) << "a name that gives that address";
        Shared otherPort(VantleServerId(s->nodePort() + 1, "127.0.0.1"));
        EXPECT_FALSE(otherPort == byAddress.get());
    }
    Shared named(VantleServerId(server.nodePort(), "127.0.0.1"));
    Shared byStorage(byStorageId("home"));
    EXPECT_FALSE(byStorage == named.get());
    ping(byStorage.get());
    Shared byStorageAgain(byStorageId("home"));
    EXPECT_TRUE(byStorageAgain == byStorage.get());
    Shared other(byStorageId("other"));
    EXPECT_FALSE(other == byStorage.get());
}

TEST_F(PoolTest, IdleConnectionIsClosedOnceItsTimeIsUp) {
    init("2");  // two connections, each kept 2 seconds
    {
        Shared a(byStorageId("home"));
        ping(a.get());
    }
    Shared held(elsewhere(1));
    Shared::releaseUnusedConnections(false);
    ASSERT_TRUE(eventually(
        [&] {
            Shared::releaseUnusedConnections(false);
            return countOf(router, "Releasing shared connection") == 1;
        },
        20000));
    EXPECT_NE(held.get(), nullptr) << "a held connection is never closed";
}

TEST_F(PoolTest, FullPoolHasNoConnectionForAFurtherServer) {
    init("2");
    Shared a(elsewhere(1));
    Shared b(elsewhere(2));
    Shared c(elsewhere(3));
    EXPECT_NE(a.get(), nullptr);
    EXPECT_NE(b.get(), nullptr);
    EXPECT_EQ(c.get(), nullptr);
    EXPECT_FALSE(c == nullptr) << "holding nothing equals no connection";
    a.reset(nullptr);
    const VantleServerId third = elsewhere(3);
    c.reset(&third);
    EXPECT_NE(c.get(), nullptr) << "an idle connection makes room";
}

TEST_F(PoolTest, ReleasingUnusedConnectionsLeavesTheHeldOnes) {
    init();
    Shared held(elsewhere(1));
    { Shared idle(elsewhere(2)); }
    Shared::releaseUnusedConnections(false);
    EXPECT_EQ(countOf(router, "Releasing shared connection"), 0u) << "still within its time";
    Shared::releaseUnusedConnections(true);
    EXPECT_EQ(countOf(router, "Releasing shared connection"), 1u);
    EXPECT_EQ(countOf(router, "to '10.0.0.2:7549'"), 4u)
        << "created, referenced, unreferenced, released";
    EXPECT_NE(held.get(), nullptr);
}

// The pool's shutdown closes the idle connections; one still held stays with its handle
// until it lets it go, also across a new start of the pool.
TEST_F(PoolTest, ShutdownLeavesHeldConnectionsToTheirHandles) {
    init();
    const VantleServerId id = byStorageId("home");
    Shared before(id);
    ping(before.get());
    { Shared idle(elsewhere(1)); }
    Shared::uninit();
    EXPECT_EQ(countOf(router, "Releasing shared connection"), 1u) << "the idle one";
    ping(before.get());

    init();
    Shared after(id);
    EXPECT_NE(after.get(), nullptr);
    EXPECT_FALSE(after == before.get()) << "a new pool makes its own";
    before.reset(nullptr);
    EXPECT_EQ(countOf(router, "Releasing shared connection"), 2u);
    ping(after.get());

    Shared::uninit();
    Shared none;
    none.reset(&id);
    EXPECT_EQ(none.get(), nullptr) << "without a pool a handle holds nothing";
}

TEST_F(PoolTest, ThreadsShareConnectionsWhileTheirDescriptionsChange) {
    init("4");
    {
        Shared first(byStorageId("home"));
        ping(first.get());
    }
    VantleMulticastClient* discovery = VantleMulticastClient::getInstance();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                Shared handle(t % 2 == 0 ? byStorageId("home") : elsewhere(i % 3));
                if (handle.get() == nullptr) {
                    ++failures;
                    continue;
                }
                if (t == 0) {
                    // Marks the description stale and fetches it again while the other
                    // threads match against it.
                    const VantleDaemonInfo info = handle->getDaemonInfo(true);
                    discovery->notifyObservers(VantleMulticastClient::Observer::UPDATED, info);
                    handle->getDaemonInfo(false);
                }
                if (i % 10 == 0)
                    Shared::releaseUnusedConnections(i % 20 == 0);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace Vantle::test
