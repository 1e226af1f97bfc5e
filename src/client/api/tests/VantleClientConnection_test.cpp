#include "connection/VantleClientConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "CoNetwork.h"
#include "CoTime.h"
#include "FrameTestSupport.h"
#include "ScopeGuard.h"
#include "SocketTestSupport.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerHandle.h"

namespace Vantle::test {
namespace {

const std::string kAborted = CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
const std::string kRefused = CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_REFUSED);
const std::string kTimedOut = textOf(ETIMEDOUT);

// The disconnect callback of these tests: counts and keeps the last server named.
std::atomic<int> g_disconnects{0};
std::mutex g_lostMutex;
std::string g_lostStorageId;

void onDisconnect(const VantleServerId& id) {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    g_lostStorageId = id.storageId.c_str();
    ++g_disconnects;
}

class CountingCallback : public VantleClientConnection::ConnectCallback {
public:
    void connected() override { ++calls; }
    std::atomic<int> calls{0};
};

// The text of the CoException that `call` throws, or "no exception".
template <class Call>
std::string failure(Call call) {
    try {
        call();
    } catch (const CoException& e) {
        return e.what();
    }
    return "no exception";
}

using Connections = std::map<int, std::vector<std::string>>;

// The node methods of each connection the server accepted after connection `after`, by
// connection number from 1 on (discovery's first pass may have made some before).
Connections byConnection(const TestServer& server, int after = 0) {
    Connections connections;
    for (const LoggedRequest& request : server.requests()) {
        const int number = std::atoi(request.source.c_str());
        if (request.channel == "node" && number > after)
            connections[number - after].push_back(request.method());
    }
    return connections;
}

// The number of the last connection the server accepted.
int lastConnection(const TestServer& server) {
    int last = 0;
    for (const LoggedRequest& request : server.requests()) {
        if (request.channel == "node")
            last = std::max(last, std::atoi(request.source.c_str()));
    }
    return last;
}

VantleServerId byStorageId(const char* storageId) {
    VantleServerId id;
    id.storageId = storageId;
    return id;
}

// A test server of this host that discovery finds at once, short time-outs, and every
// message collected.
class ConnectionTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> switches = {}) {
        switches.insert(switches.begin(), {"--storage-id", "home"});
        server = std::make_unique<TestServer>(switches, serverEnvironment(network));
        ASSERT_TRUE(server->started()) << server->error();
        network.configure(static_cast<unsigned>(std::max(server->discoveryPort(), 0)));
        settings.set("VANTLE_CONNECTION_TIMEOUT_MS", 1000);
        settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 200);
        settings.set("VANTLE_DEFAULT_CALL_TIMEOUT_MS", 5000);
        settings.set("VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS", 2000);
        VantleClientConnection::getDisconnectCB()->store(&onDisconnect);
        g_disconnects = 0;
        news = std::make_unique<DiscoveryNews>();
        // Discovery's first pass, with its own connections, is over before the test's.
        if (VantleMulticastClient* discovery = VantleMulticastClient::getInstance())
            discovery->waitForFirstPass();
    }
    void TearDown() override { VantleClientConnection::getDisconnectCB()->store(nullptr); }

    VantleServerId explicitId() const { return VantleServerId(server->nodePort(), "127.0.0.1"); }
    void startMultiHomed();

    static void call(VantleClientConnection& connection, const char* method,
                     unsigned callTimeoutMs = 5000, const char* params = "") {
        std::string reply;
        connection.callMethod(method, params, true, reply, callTimeoutMs, 1000, 200);
    }

    CollectingRouter router;
    FilterLevelGuard everything{CoMsg::DEBUGGING_LEVEL};
    ClientNetwork network;
    Settings settings;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<DiscoveryNews> news;  // from the start of the discovery of start()
};

// A server named by its address and port is connected there once: the connection made
// there is the one used, and the description it asks for before anything else is sent,
// which checks who answered, is the one the API objects fetch first: one "GetDaemonInfo"
// on one connection, whether discovery knew the server or not.
TEST_F(ConnectionTest, ANamedAddressAndPortIsConnectedOnceAndAskedWhoItIsOnce) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "discovery knows the server" : "discovery does not know it");
        start(announced ? std::vector<std::string>{} : std::vector<std::string>{"--no-discovery"});
        VantleClientConnection connection(explicitId());
        const int before = lastConnection(*server);
        EXPECT_STREQ(connection.getDaemonInfo(false).getStorageId(), "home");
        EXPECT_STREQ(connection.getDaemonInfo(false).getStorageId(), "home");
        call(connection, "_ping");
        EXPECT_EQ(byConnection(*server, before),
                  (Connections{{1, {"_login", "GetDaemonInfo", "_ping"}}}));
        EXPECT_TRUE(connection.isConnected());
        EXPECT_TRUE(knows("home")) << "the description went to the table";
        VantleMulticastClient::stop();
    }
}

// A description that comes late is waited for once: within its time-out the connection
// is used, beyond it the connect fails saying which wait ran out, either way after one
// request for it.
TEST_F(ConnectionTest, ASlowDescriptionIsWaitedForOnce) {
    struct Case {
        const char* delayMs;
        std::string error;  // empty: the call is answered
    };
    const Case cases[] = {
        {"600", ""},
        {"3000", "No reply to GetDaemonInfo within 2000 ms: " + kTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delayMs);
        start({"--no-discovery", "--reply-delay-ms", c.delayMs, "--delay-method", "GetDaemonInfo"});
        settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 0);
        VantleClientConnection connection(explicitId());
        const int before = lastConnection(*server);
        if (c.error.empty()) {
            EXPECT_STREQ(connection.getDaemonInfo(false).getStorageId(), "home");
            call(connection, "_ping");
            EXPECT_EQ(byConnection(*server, before),
                      (Connections{{1, {"_login", "GetDaemonInfo", "_ping"}}}));
        } else {
            EXPECT_EQ(failure([&] { connection.getDaemonInfo(false); }), c.error);
            EXPECT_EQ(byConnection(*server, before),
                      (Connections{{1, {"_login", "GetDaemonInfo"}}}));
        }
        VantleMulticastClient::stop();
    }
}

// Named with its port, the server is the one there whatever node port its description
// gives (a port forward, a NAT or a container's mapping): nothing connects where the
// description says, and the description is the server's own.
TEST_F(ConnectionTest, ANamedPortIsUsedWhateverNodePortTheDescriptionGives) {
    int elsewhere = 0;
    const Fd impostor = listenLoopback(4, &elsewhere);
    ASSERT_GE(impostor.get(), 0);
    // Unknown to discovery, whose first pass would ask a server of this host for its list
    // where it describes itself.
    start({"--described-node-port", std::to_string(elsewhere), "--no-discovery"});
    VantleClientConnection connection(explicitId());
    const int before = lastConnection(*server);
    const VantleDaemonInfo described = connection.getDaemonInfo(false);
    EXPECT_EQ(described.getNodePort(), elsewhere);
    call(connection, "_ping");
    EXPECT_EQ(byConnection(*server, before),
              (Connections{{1, {"_login", "GetDaemonInfo", "_ping"}}}));
    EXPECT_FALSE(readableWithin(impostor.get(), 0)) << "nothing connected where it describes";
    VantleDaemonInfo data = described;
    connection.keepToNamedAddress(data);
    EXPECT_EQ(data.getNodePort(), server->nodePort()) << "frames follow the port reached";
    EXPECT_STREQ(data.getDataIP(0), "127.0.0.1");
}

// A connection that reaches another server than named is dropped before anything but the
// description is asked, and the failure says what answered instead.
TEST_F(ConnectionTest, ConnectionToAnotherServerThanNamedIsAborted) {
    struct Case {
        std::vector<std::string> switches;
        std::function<VantleServerId(const TestServer&)> id;
        const char* warning;
        std::function<std::string(const TestServer&)> error;
    };
    auto at = [](const TestServer& s) {
        return "The server at 127.0.0.1:" + std::to_string(s.nodePort());
    };
    const Case cases[] = {
        {{},
         [](const TestServer& s) { return VantleServerId("OTHER", "127.0.0.1", s.nodePort()); },
         "] [OTHER vs PELIX] [ vs home]: ",
         [&](const TestServer& s) { return at(s) + " serves database 'PELIX', not 'OTHER'"; }},
        {{},
         [](const TestServer& s) {
             VantleServerId id(s.nodePort(), "127.0.0.1");
             id.storageId = "elsewhere";
             return id;
         },
         "] [ vs PELIX] [elsewhere vs home]: ",
         [&](const TestServer& s) { return at(s) + " is 'home', not 'elsewhere'"; }},
        // Found through discovery, the address now answers as another server.
        {{"--wrong-storage-id", "impostor"},
         [](const TestServer&) { return byStorageId("home"); },
         "] [PELIX vs PELIX] [home vs impostor]: ",
         [&](const TestServer& s) { return at(s) + " is 'impostor', not 'home'"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        start(c.switches);
        VantleClientConnection connection(c.id(*server));
        // What the API objects do first on a new connection, and again at their next
        // operation, and what a call that needs no description does.
        for (int i = 0; i < 3; ++i) {
            if (i < 2)
                EXPECT_EQ(failure([&] { connection.getDaemonInfo(false); }), c.error(*server));
            else
                EXPECT_EQ(failure([&] { call(connection, "_ping"); }), c.error(*server));
            const std::vector<std::string> warnings =
                messagesWith(router, "Mismatching server information [127.0.0.1:");
            ASSERT_FALSE(warnings.empty());
            EXPECT_NE(warnings.back().find(c.warning), std::string::npos) << warnings.back();
            EXPECT_FALSE(connection.isConnected());
        }
        for (const std::string& method : server->methods())
            EXPECT_TRUE(method == "_login" || method == "GetDaemonInfo" ||
                        method == "GetDaemonList")
                << method << " reached another server than named";
        VantleMulticastClient::stop();
    }
}

// A server named by its address is connected at that address alone, whatever address its
// description gives first; with VANTLE_USE_CLIENT_IP the description kept names it first.
TEST_F(ConnectionTest, ANamedAddressIsWhereTheConnectionGoes) {
    for (bool useClientIP : {false, true}) {
        start({"--address", "127.0.0.2", "--no-discovery"});
        settings.set("VANTLE_USE_CLIENT_IP", useClientIP ? "true" : "false");
        VantleClientConnection connection(explicitId());
        connection.getDaemonInfo(false);
        call(connection, "_ping");
        const std::string used = "[127.0.0.1:" + std::to_string(server->nodePort()) + "]";
        const std::vector<std::string> connected = messagesWith(router, "Connected to server [");
        ASSERT_FALSE(connected.empty());
        EXPECT_NE(connected.back().find(used), std::string::npos) << connected.back();
        EXPECT_TRUE(
            messagesWith(router, "127.0.0.2:" + std::to_string(server->nodePort())).empty());
        EXPECT_STREQ(connection.getDaemonInfo(true).getMetadataIP(0),
                     useClientIP ? "127.0.0.1" : "127.0.0.2");
        VantleMulticastClient::stop();
    }
}

// The connection found dead is made again, checked again, and the call made once more.
TEST_F(ConnectionTest, DroppedConnectionIsMadeAgainWithBothCallbacks) {
    // The third request after the login: discovery's list fetch makes two.
    start({"--drop-after", "2", "--drop-connections", "1"});
    VantleClientConnection connection(byStorageId("home"));
    const int before = lastConnection(*server);
    CountingCallback callback;
    connection.addConnectCallback(&callback);
    call(connection, "_ping");
    EXPECT_EQ(callback.calls, 1);
    call(connection, "_ping");  // the server closes the connection instead of answering
    EXPECT_EQ(g_disconnects, 1);
    {
        std::lock_guard<std::mutex> lock(g_lostMutex);
        EXPECT_EQ(g_lostStorageId, "home");
    }
    EXPECT_EQ(callback.calls, 2);
    EXPECT_EQ(byConnection(*server, before),
              (Connections{{1, {"_login", "GetDaemonInfo", "_ping", "_ping"}},
                           {2, {"_login", "GetDaemonInfo", "_ping"}}}));
    connection.removeConnectCallback(&callback);
}

TEST_F(ConnectionTest, ReplyTimeOutDisconnectsAndTheNextCallConnectsAgain) {
    start({"--reply-delay-ms", "10000", "--delay-method", "GetDaemonList"});
    VantleClientConnection connection(byStorageId("home"));
    const int before = lastConnection(*server);
    call(connection, "_ping");
    // Discovery's first pass asked for the list too, and timed out.
    const size_t timedOutBefore = messagesWith(router, "GetDaemonList timed-out").size();
    g_disconnects = 0;
    EXPECT_EQ(failure([&] { call(connection, "GetDaemonList", 300); }),
              "No reply to GetDaemonList within 300 ms: " + kTimedOut);
    EXPECT_EQ(messagesWith(router, "GetDaemonList timed-out").size(), timedOutBefore + 1);
    EXPECT_EQ(g_disconnects, 1);
    EXPECT_FALSE(connection.isConnected());
    call(connection, "_ping");
    EXPECT_EQ(byConnection(*server, before).size(), 2u);
}

TEST_F(ConnectionTest, UnreachableServerIsNotFoundAfterTheRetryTimeThenAtOnce) {
    start();
    int port = 0;
    listenLoopback(1, &port);  // closed again at once: nobody listens there
    const VantleServerId id(port, "127.0.0.1");
    VantleClientConnection connection(id);
    auto attempts = [&] {
        return messagesWith(router, "Connecting to '127.0.0.1:" + std::to_string(port) + " [")
            .size();
    };
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), kRefused);
    const std::string notFound =
        "Server not found [127.0.0.1:" + std::to_string(port) + "] [] []: " + kRefused + ".";
    EXPECT_EQ(messagesWith(router, notFound).size(), 1u);
    EXPECT_EQ(attempts(), 2u) << "two passes within the retry time";
    // Flagged unreachable: one pass, no pause.
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), kRefused);
    EXPECT_EQ(attempts(), 3u);
}

// A call whose connect waits for its server longer than one pause says once, as the wait
// begins, what it waits for; the look-up that found nothing is told once, as the call
// gives up, not at every pass. A wait of one pause says nothing of it.
TEST_F(ConnectionTest, AConnectThatWaitsSaysSoOnceAndWarnsOnce) {
    start();
    int port = 0;
    listenLoopback(1, &port);  // closed again at once: nobody listens there
    const std::string named = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        VantleServerId id;
        unsigned retryMs;
        std::string waitText;  // empty: no wait told
        std::string unresolved;
        std::string refusal;
        std::size_t passes;  // 0: not counted
    };
    const Case cases[] = {
        {"a refusing port, 2.5 s", VantleServerId(port, "127.0.0.1"), 2500,
         "Server [" + named + "] [] [] not reached: " + kRefused + ". Trying again for up to 3 s.",
         "", kRefused, 4},
        {"an unknown storage ID, 2.5 s", byStorageId("nosuch"), 2500,
         "Server [:0] [] [nosuch] not reached: No such server found by discovery. Trying again "
         "for up to 3 s.",
         "Unable to resolve VantleServerId( 'nosuch' [:0/] ).", "No such server found by discovery",
         0},
        {"an unknown storage ID, 1 s", byStorageId("nosuch1"), 1000, "",
         "Unable to resolve VantleServerId( 'nosuch1' [:0/] ).",
         "No such server found by discovery", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t told = messagesWith(router, "not reached: ").size();
        VantleClientConnection connection(c.id);
        std::string reply;
        EXPECT_EQ(failure([&] {
                      connection.callMethod("_ping", "", true, reply, 5000, 1000, c.retryMs);
                  }),
                  c.refusal);
        if (c.waitText.empty()) {
            EXPECT_EQ(messagesWith(router, "not reached: ").size(), told);
        } else {
            EXPECT_EQ(messagesWith(router, c.waitText).size(), 1u);
        }
        if (!c.unresolved.empty()) {
            EXPECT_EQ(messagesWith(router, c.unresolved).size(), 1u);
        }
        EXPECT_EQ(messagesWith(router, "Server not found [" + std::string(c.id.getIPAddr()) + ":" +
                                           std::to_string(c.id.getPort()) + "] [] [" +
                                           c.id.storageId.c_str() + "]: " + c.refusal + ".")
                      .size(),
                  1u);
        if (c.passes != 0) {
            EXPECT_EQ(messagesWith(router, "Connecting to '" + named + " [").size(), c.passes);
        }
    }

    // Told while the wait goes on, not once it has ended.
    VantleClientConnection connection(byStorageId("nosuch2"));
    std::string text;
    std::thread caller([&] {
        std::string reply;
        text = failure([&] { connection.callMethod("_ping", "", true, reply, 5000, 1000, 60000); });
    });
    EXPECT_TRUE(eventually([&] {
        return !messagesWith(router, "Server [:0] [] [nosuch2] not reached: ").empty();
    })) << "told as the wait begins";
    connection.stop("Stopped by test");
    caller.join();
    EXPECT_EQ(text, "Stopped by test");
}

TEST_F(ConnectionTest, SilentServerFailsWithinTheConnectionTimeOut) {
    start();
    int port = 0;
    Fd silent = listenLoopback(4, &port);  // accepts at the system's level, never answers
    VantleClientConnection connection(VantleServerId(port, "127.0.0.1"));
    EXPECT_EQ(
        failure([&] { connection.connect(1000, 5000); }),
        "Could not connect to 127.0.0.1:" + std::to_string(port) + " within 1000 ms: " + kTimedOut);
}

TEST_F(ConnectionTest, StopFromAnotherThreadEndsACallAndAConnect) {
    start({"--reply-delay-ms", "60000", "--delay-method", "GetDaemonList"});
    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    std::string text;
    std::thread caller([&] { text = failure([&] { call(connection, "GetDaemonList", 60000); }); });
    ASSERT_TRUE(server->waitForRequests([](const std::vector<LoggedRequest>& requests) {
        return !requests.empty() && requests.back().method() == "GetDaemonList";
    }));
    connection.stop("Stopped by test");
    caller.join();
    EXPECT_EQ(text, "Stopped by test");
    call(connection, "_ping");

    // Between two passes of a connect (the failed resolution is the pass's last step): the
    // stop ends the pause at once, and the connect with it. Whoever stops a connection,
    // as discovery's stop and with it the client API's shutdown and the exit do, does
    // not wait for the rest of the pause (a second here).
    // A port that takes the connection and closes it: no login succeeds there, and the
    // accept shows that the connect's first pass is under way (what the connect tells is
    // told once it has ended).
    int port = 0;
    const Fd listener = listenLoopback(4, &port);
    VantleClientConnection nowhere(VantleServerId(port, "127.0.0.1"));
    std::thread connector([&] { text = failure([&] { nowhere.connect(1000, 60000); }); });
    ASSERT_TRUE(readableWithin(listener.get(), 10000));
    ::close(::accept(listener.get(), nullptr, nullptr));
    const auto stopped = std::chrono::steady_clock::now();
    nowhere.stop("Stopped by test");
    connector.join();
    EXPECT_EQ(text, "Stopped by test");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - stopped)
                  .count(),
              500)
        << "ms: the pause ended with the stop";
    EXPECT_EQ(
        messagesWith(router, "Connecting to '127.0.0.1:" + std::to_string(port) + " [").size(), 1u)
        << "no pass after the stop";

    // A closed connection begins no connect, also one that was not under way when it came.
    VantleClientConnection closed(explicitId());
    closed.close("Closed by test");
    EXPECT_EQ(failure([&] { call(closed, "_ping"); }), "Closed by test");
}

// isConnected is what a thread asks while another one waits for a reply: it must not
// wait for that reply (60 s here) to answer.
TEST_F(ConnectionTest, IsConnectedAnswersWhileAnotherThreadWaitsForAReply) {
    start({"--reply-delay-ms", "60000", "--delay-method", "GetDaemonList"});
    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    const int before = static_cast<int>(server->methods().size());
    std::string text;
    std::thread caller([&] { text = failure([&] { call(connection, "GetDaemonList", 60000); }); });
    ASSERT_TRUE(server->waitForRequests([&](const std::vector<LoggedRequest>& requests) {
        int node = 0;
        for (const LoggedRequest& request : requests)
            node += request.channel == "node" ? 1 : 0;
        return node > before && requests.back().method() == "GetDaemonList";
    }));
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = connection.isConnected() ? 1 : 0; });
    const bool answered = eventually([&] { return answer.load() != -1; });
    connection.stop("Stopped by test");
    caller.join();
    asker.join();
    EXPECT_TRUE(answered) << "isConnected waited for the call in progress";
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(text, "Stopped by test");
}

// A stop or a disconnect that comes right after a connect (here from a connect callback,
// as another thread's may): the call fails with the stop's message, or with the state the
// connection was left in, after one more connection.
TEST_F(ConnectionTest, StopOrDisconnectRightAfterAConnectFailsTheCallWithItsReason) {
    class Disrupting : public VantleClientConnection::ConnectCallback {
    public:
        Disrupting(VantleClientConnection& connection, bool stop)
            : _connection(connection), _stop(stop) {}
        void connected() override {
            if (_stop)
                _connection.stop("Stopped by test");
            else
                _connection.disconnect();
        }

    private:
        VantleClientConnection& _connection;
        bool _stop;
    };
    start();
    for (bool stop : {true, false}) {
        VantleClientConnection connection(byStorageId("home"));
        Disrupting disrupting(connection, stop);
        connection.addConnectCallback(&disrupting);
        EXPECT_EQ(failure([&] { call(connection, "_ping"); }),
                  stop ? "Stopped by test" : "Connection not established.");
        connection.removeConnectCallback(&disrupting);
    }
    const std::vector<std::string> methods = server->methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "_ping"), 0);
}

// A stop that comes between two waits of a call in progress (here from its connect
// callback) ends that call, and no call that begins after it: another thread's call made
// meanwhile on the same connection, while the stopped call is still in progress, is
// answered.
TEST_F(ConnectionTest, AStopBetweenWaitsEndsTheCallInProgressAndNoneThatBeganAfterIt) {
    class StopThenCall : public VantleClientConnection::ConnectCallback {
    public:
        explicit StopThenCall(std::function<void()> job) : _job(std::move(job)) {}
        void connected() override {
            if (!_done.exchange(true))
                _job();
        }

    private:
        std::function<void()> _job;
        std::atomic<bool> _done{false};
    };
    start();
    VantleClientConnection connection(byStorageId("home"));
    std::string later;
    StopThenCall stopThenCall([&] {
        connection.stop("Stopped by test");
        std::thread caller([&] { later = failure([&] { call(connection, "_ping"); }); });
        caller.join();
    });
    connection.addConnectCallback(&stopThenCall);
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "Stopped by test");
    connection.removeConnectCallback(&stopThenCall);
    EXPECT_EQ(later, "no exception");
    const std::vector<std::string> methods = server->methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "_ping"), 1) << "the later call's";
    call(connection, "_ping");
}

// The disconnect callback runs without the call lock, so that another thread's call may
// run meanwhile. A call whose connection was lost, and a stop that ends another thread's
// call during its disconnect callback: the call, which was in progress at the stop, ends
// with the stop's reason, not with the loss it met before.
TEST_F(ConnectionTest, AStopDuringTheDisconnectCallbackEndsTheCallInProgressWithItsReason) {
    // The third request after the login: discovery's list fetch makes two.
    start({"--drop-after", "2", "--drop-connections", "1", "--reply-delay-ms", "60000",
           "--delay-method", "GetRootNode"});
    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    static std::function<void()> s_job;
    s_job = [&] {
        std::string stopped;
        std::thread caller(
            [&] { stopped = failure([&] { call(connection, "GetRootNode", 60000); }); });
        const bool waiting =
            server->waitForRequests([](const std::vector<LoggedRequest>& requests) {
                return !requests.empty() && requests.back().method() == "GetRootNode";
            });
        connection.stop("Stopped by test");
        caller.join();
        EXPECT_TRUE(waiting);
        EXPECT_EQ(stopped, "Stopped by test");
    };
    VantleClientConnection::getDisconnectCB()->store([](const VantleServerId&) {
        if (s_job) {
            const std::function<void()> job = std::move(s_job);
            s_job = nullptr;
            job();
        }
    });
    // The server closes the connection instead of answering.
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "Stopped by test");
    EXPECT_EQ(s_job, nullptr) << "the callback ran";
    call(connection, "_ping");
}

// Threads that keep overlapping their calls on one connection, and stops in the middle:
// a call that a stop overlapped succeeds or ends with the stop's reason, and every call
// that began after the last stop before its end is answered, however the calls of the
// other threads overlap it.
TEST_F(ConnectionTest, CallsThatBeganAfterAStopAreAnsweredWhileOthersOverlapThem) {
    start();
    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    constexpr int kThreads = 3;
    constexpr int kStops = 200;
    std::atomic<int> stopsBegun{0};
    std::atomic<int> stopsDone{0};
    std::atomic<int> callsEnded{0};
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<std::string> wrong;
    int stoppedCalls = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 100000 && running; ++i) {
                const int stopsBefore = stopsDone.load();
                const std::string text = failure([&] { call(connection, "_ping"); });
                const bool overlapped = stopsBegun.load() != stopsBefore;
                ++callsEnded;
                std::lock_guard<std::mutex> lock(mutex);
                if (overlapped && text == "Stopped by test")
                    ++stoppedCalls;
                else if (text != "no exception")
                    wrong.push_back((overlapped ? "overlapped by a stop: " : "after a stop: ") +
                                    text);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Some calls between two stops, so that every stop falls among the threads' calls.
    const auto callsSince = [&](int before, int count) {
        while (callsEnded.load() < before + count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    for (int i = 0; i < kStops; ++i) {
        callsSince(callsEnded.load(), 2 * kThreads);
        ++stopsBegun;
        connection.stop("Stopped by test");
        ++stopsDone;
    }
    callsSince(callsEnded.load(), 2 * kThreads);
    running = false;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls failed (" << stoppedCalls
                               << " stopped as they should), the first " << wrong.front();
}

// Calls while another thread disconnects and stops the connection, on the way in (the
// first call of new connections, which connects) and between calls of several threads:
// a call fails or succeeds, and every failure says why.
TEST_F(ConnectionTest, EveryFailedCallSaysWhyWhileOthersDisconnectAndStop) {
    start();
    std::mutex mutex;
    int failures = 0;
    std::vector<std::string> withoutReason;
    auto ping = [&](VantleClientConnection& connection, const std::string& what) {
        try {
            call(connection, "_ping");
        } catch (const CoException& e) {
            std::lock_guard<std::mutex> lock(mutex);
            ++failures;
            if (e.what()[0] == '\0')
                withoutReason.push_back(what);
        }
    };
    for (int i = 0; i < 200; ++i) {
        VantleClientConnection connection(byStorageId("home"));
        std::atomic<bool> done{false};
        std::thread caller([&] {
            ping(connection, "first call " + std::to_string(i));
            done = true;
        });
        for (int n = 0; n < 100000 && !done; ++n) {
            if ((n + i) % 2 == 0)
                connection.disconnect();
            else
                connection.stop("Stopped by test");
            std::this_thread::yield();
        }
        caller.join();
    }

    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    std::atomic<int> running{3};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                ping(connection, "call " + std::to_string(i));
            --running;
        });
    }
    for (int i = 0; i < 2000 && running > 0; ++i) {
        if (i % 2 == 0)
            connection.disconnect();
        else
            connection.stop("Stopped by test");
        std::this_thread::yield();
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_TRUE(withoutReason.empty())
        << withoutReason.size() << " of " << failures << " failures without a reason, the first "
        << withoutReason.front();
}

// A server that drops every connection right after its login: the description asked on
// each new connection, before anything else, never comes, so the call is never sent; the
// connect tries again after its pause (200 ms here), then gives up with the reason. An ID
// with a port is asked who it is on its one connection of each pass, whether discovery
// knows it or not.
TEST_F(ConnectionTest, ServerThatDropsItsConnectionsIsTriedAgainThenSaysWhy) {
    const std::string reset = textOf(ECONNRESET);
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool byPort;
        Connections expected;
    };
    const Case cases[] = {
        {"found by discovery",
         {"--drop-after", "0"},
         false,
         {{1, {"_login", "GetDaemonInfo"}}, {2, {"_login", "GetDaemonInfo"}}}},
        // Dropped at the call: made again once, checked, and the call sent once more.
        {"found by discovery, dropped at the call",
         {"--drop-after", "1"},
         false,
         {{1, {"_login", "GetDaemonInfo", "_ping"}}, {2, {"_login", "GetDaemonInfo", "_ping"}}}},
        {"with its port, known to discovery",
         {"--drop-after", "0"},
         true,
         {{1, {"_login", "GetDaemonInfo"}}, {2, {"_login", "GetDaemonInfo"}}}},
        {"with its port, unknown to discovery",
         {"--drop-after", "0", "--no-discovery"},
         true,
         {{1, {"_login", "GetDaemonInfo"}}, {2, {"_login", "GetDaemonInfo"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.switches);
        VantleClientConnection connection(c.byPort ? explicitId() : byStorageId("home"));
        const int before = lastConnection(*server);
        EXPECT_EQ(failure([&] { call(connection, "_ping"); }), reset);
        EXPECT_EQ(byConnection(*server, before), c.expected);
        EXPECT_FALSE(connection.isConnected());
        VantleMulticastClient::stop();
    }
}

// A claim of the storage ID heard from `from` now, of the place `info` names: the
// announcement as the discovery thread would take it.
void claim(const VantleDaemonInfo& info, const char* from) {
    VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
    const uint64_t before = CoTime::getTime();
    discovery.handle(VantleMulticastProtocol::DISCOVER_SERVERS, info.toAttrStream(), from, 7549);
    // Claims are told apart by when they were heard: the next one is heard later.
    for (int i = 0; i < 1000000 && CoTime::getTime() == before; ++i)
        std::this_thread::yield();
}

// A contest whose last claim standing is one that the facility's ranges refuse: nothing
// was connected to it, so it is never taken for the server (no connection made, no
// description learnt), and the call fails saying why.
TEST_F(ConnectionTest, AClaimOutsideTheRangesIsNeverTakenForTheServer) {
    start();
    // The older claim: another address of this host, at a port that refuses.
    Fd refusing(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &at.sin_addr), 1);
    ASSERT_EQ(::bind(refusing.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(refusing.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    VantleDaemonInfo gone = remoteServer("RANGED", "gone", "127.0.0.2");
    gone.setNodePort(ntohs(at.sin_port));
    claim(gone, "127.0.0.2");
    claim(remoteServer("RANGED", "outside", "10.77.0.1"), "10.77.0.1");
    VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
    ASSERT_FALSE(discovery.conflictOf("RANGED").empty());
    network.configure(static_cast<unsigned>(server->discoveryPort()),
                      "[Filtering]\nReject=10.77.0.0/16\n");

    VantleClientConnection connection(byStorageId("RANGED"));
    const std::string error = failure([&] { call(connection, "_ping"); });
    EXPECT_NE(error, "no exception");
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(messagesWith(router, "Connected to server 'outside'"), std::vector<std::string>{});
    EXPECT_STREQ(connection.getCachedDaemonInfo().getStorageId(), "RANGED")
        << "no empty description taken for the server's";
}

// A socket bound to `address` at `port` (0: one the system chooses, which `port` then
// takes): listening with a full queue when `silent` (the system drops every further
// connection request unanswered, as a filtered network does), else not listening (a
// connection there is refused). `socket` is invalid when it could not be made.
struct BoundPlace {
    Fd socket;
    Fd queued;  // the connection that fills a silent one's queue
};
BoundPlace placeAt(const char* address, int& port, bool silent) {
    BoundPlace place{Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), Fd()};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof at;
    if (::inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
        ::bind(place.socket.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        ::getsockname(place.socket.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return {};
    port = ntohs(at.sin_port);
    if (!silent)
        return place;
    // A backlog of 0 holds one connection.
    place.queued = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::listen(place.socket.get(), 0) != 0 ||
        ::connect(place.queued.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        !readableWithin(place.socket.get(), 10000))
        return {};
    return place;
}

// A server whose first address does not answer (its connect times out) has its other
// addresses tried after it, within what is left of the connect's time (one connect time-out
// and the retry time); when none is reached the failure names each address and why, and
// the connect ends without another pass: a new pass would wait as long again.
TEST_F(ConnectionTest, AnAddressThatDoesNotAnswerLeavesTheOthersToTry) {
    start();
    struct Case {
        const char* storageId;
        bool secondSilent;
        unsigned retryMs;
        std::string secondWhy;  // the second address's failure
    };
    const Case cases[] = {
        {"the-second-refuses", false, 300, kRefused},
        {"both-silent-no-time-left", true, 0, "not tried, the time of the connect was used up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storageId);
        ClientNetwork::forgetFailures();
        int port = 0;
        const BoundPlace first = placeAt("127.0.0.5", port, true);
        const BoundPlace second = placeAt("127.0.0.6", port, c.secondSilent);
        ASSERT_GE(first.socket.get(), 0);
        ASSERT_GE(second.socket.get(), 0);
        VantleDaemonInfo far = remoteServer(c.storageId, "far", "127.0.0.5");
        far.setMetadataIP(1, "127.0.0.6");
        far.setNodePort(port);
        claim(far, "127.0.0.5");
        VantleClientConnection connection(byStorageId(c.storageId));
        const std::string at = ":" + std::to_string(port);
        EXPECT_EQ(failure([&] { connection.connect(1000, c.retryMs); }),
                  "Could not reach server 'far' / '" + std::string(c.storageId) +
                      "' at any of its addresses: 127.0.0.5" + at +
                      ": Could not connect to 127.0.0.5" + at + " within 1000 ms: " + kTimedOut +
                      "; 127.0.0.6" + at + ": " + c.secondWhy);
        EXPECT_EQ(messagesWith(router, "Connecting to '127.0.0.5" + at + " [").size(), 1u)
            << "one pass";
    }
}

// Claimants that accept the connection and never say who they are cost a connect no more
// together than one of them would: once the time of one ask is spent, the claims left are
// not asked, they stand, and the storage ID stays refused.
TEST_F(ConnectionTest, ClaimantsThatNeverAnswerCostNoMoreTogetherThanOne) {
    start({"--reply-delay-ms", "600000", "--delay-method", "GetDaemonInfo"});
    // The server's own claim, and three more at other addresses of this host, where the
    // same silent server listens.
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        VantleDaemonInfo place = remoteServer("home", from, from);
        place.setNodePort(server->nodePort());
        claim(place, from);
    }
    VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
    ASSERT_TRUE(eventually([&] { return !discovery.conflictOf("home").empty(); }));
    VantleClientConnection connection(byStorageId("home"));
    const int before = lastConnection(*server);
    const auto started = std::chrono::steady_clock::now();
    const std::string error = failure([&] { connection.connect(1000, 0); });
    const long long tookMs = elapsedMs(started);
    EXPECT_EQ(error.compare(0, 30, "Storage ID 'home' is claimed b"), 0) << error;
    int asked = 0;
    for (const auto& made : byConnection(*server, before))
        asked +=
            static_cast<int>(std::count(made.second.begin(), made.second.end(), "GetDaemonInfo"));
    // The first ask waits out the description's 2 s; the second has what is left of 3 s.
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 2) << "asked for " << tookMs << " ms";
}

// The connections the server accepted after connection `after`, each checked to be an ask
// (login and description) or the one used; the methods of the one used.
std::vector<std::string> usedAmongAsks(const TestServer& server, int after) {
    std::vector<std::string> used;
    for (const auto& made : byConnection(server, after)) {
        const std::vector<std::string> ask = {"_login", "GetDaemonInfo"};
        if (made.second != ask) {
            EXPECT_TRUE(used.empty()) << "a second connection used";
            used = made.second;
        }
    }
    return used;
}

// A server with two addresses, 127.0.0.2 and 127.0.0.3, that announces from each, that one
// first: its two claims of storage ID "home" contest it in the table, and every observer
// has been told of both (their news resets what the resolver knows of their addresses).
// Discovery's first pass is the caller's to set.
void ConnectionTest::startMultiHomed() {
    start({"--address", "127.0.0.2", "--extra-address", "127.0.0.3", "--announce-each-address"});
    VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
    const std::string port = std::to_string(server->nodePort());
    ASSERT_TRUE(eventually([&] {
        return discovery.conflictOf("home") ==
               "Storage ID 'home' is claimed by 127.0.0.2:" + port + " and 127.0.0.3:" + port;
    }));
    ASSERT_TRUE(news->heard({"home", "home"}));
}

// A server with two addresses that announces from each, that one first, and answers there
// likewise: its claimants answer as one server, whose description names both, and it is
// reached through the address the resolver picks (the first it names that is not known to
// refuse), each claimant asked once, the connection an ask left up used when it is there.
TEST_F(ConnectionTest, ClaimantsThatAnswerAsOneServerAreReachedWhereTheResolverPoints) {
    VantleMulticastClient::setFirstPassTimeForTest(1000);
    ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    ASSERT_NO_FATAL_FAILURE(startMultiHomed());
    const std::string port = std::to_string(server->nodePort());
    for (const char* refusing : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(std::string(refusing) + " known to refuse");
        const std::string picked = refusing[8] == '2' ? "127.0.0.3" : "127.0.0.2";
        ClientNetwork::forgetFailures();
        VantleResolver::flagInaccessibleIP(refusing);
        VantleClientConnection connection(byStorageId("home"));
        const int before = lastConnection(*server);
        EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "no exception");
        EXPECT_EQ(connection.getPeerAddress(), picked);
        EXPECT_EQ(usedAmongAsks(*server, before),
                  (std::vector<std::string>{"_login", "GetDaemonInfo", "_ping"}));
        EXPECT_LE(byConnection(*server, before).size(), 3u) << "each claimant asked once";
        EXPECT_FALSE(
            messagesWith(router,
                         "Connected to server '" +
                             std::string(connection.getCachedDaemonInfo().getDisplayName()) +
                             "' / 'home' using '" + picked + ":" + port + "'.")
                .empty());
    }
}

// A connection by storage ID to claimants that answered as one server stays with that
// server while discovery brings news of it that moves nothing (the server, renamed,
// announces from each of its addresses): its calls go on the one connection, nobody is
// asked again, no connect callback runs again. A claim of another place that comes later
// (another host UUID and node port, where nothing listens) is a contest again: the next
// call leaves, asks each claimant, and connects anew.
TEST_F(ConnectionTest, AConnectionToClaimantsThatAnswerAsOneServerStaysThroughTheirNews) {
    VantleMulticastClient::setFirstPassTimeForTest(1000);
    ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    ASSERT_NO_FATAL_FAILURE(startMultiHomed());
    VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
    const std::string port = std::to_string(server->nodePort());
    VantleMulticastClient::Resolution contested;
    ASSERT_FALSE(discovery.lookUp(byStorageId("home"), contested));
    ASSERT_EQ(contested.claims.size(), 2u);

    VantleClientConnection connection(byStorageId("home"));
    CountingCallback connects;
    connection.addConnectCallback(&connects);
    ScopeGuard unhook([&] { connection.removeConnectCallback(&connects); });
    RecordingObserver heard;
    VantleMulticastClient::addObserver(&heard);
    ScopeGuard unobserve([&] { VantleMulticastClient::removeObserver(&heard); });
    const int before = lastConnection(*server);
    const int calls = 5;
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "no exception");
    for (int i = 1; i < calls; ++i) {
        const int told = heard.count(VantleMulticastClient::Observer::UPDATED, "home");
        for (VantleMulticastClient::Claim renamed : contested.claims) {
            renamed.info.setDisplayName(("Renamed " + std::to_string(i)).c_str());
            claim(renamed.info, renamed.claimant.c_str());
        }
        ASSERT_EQ(heard.count(VantleMulticastClient::Observer::UPDATED, "home"), told + 2)
            << "the news of each claim told";
        EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "no exception");
    }
    EXPECT_EQ(connection.connectionsMade(), 1u);
    EXPECT_EQ(connects.calls, 1);
    EXPECT_EQ(messagesWith(router, "Leaving server"), std::vector<std::string>{});
    const std::vector<std::string> used = usedAmongAsks(*server, before);
    EXPECT_EQ(std::count(used.begin(), used.end(), "_ping"), calls);
    EXPECT_EQ(std::count(used.begin(), used.end(), "_login"), 1);
    EXPECT_LE(byConnection(*server, before).size(), 3u) << "each claimant asked once";

    // Another place claimed: refused where it is claimed, its claim is dropped, and the
    // server is reached again.
    int rivalPort = 0;
    const Fd refusing = boundNotListening("127.0.0.4", rivalPort);
    ASSERT_GE(refusing.get(), 0);
    VantleDaemonInfo rival = remoteServer("home", "rival", "127.0.0.4");
    rival.setNodePort(rivalPort);
    rival.setHostUUID("0badc0de-0000-4000-8000-000000000004");
    claim(rival, "127.0.0.4");
    ASSERT_NE(discovery.conflictOf("home").find("127.0.0.4:"), std::string::npos);
    const int rivalled = lastConnection(*server);
    EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "no exception");
    EXPECT_EQ(messagesWith(router, "Leaving server").size(), 1u);
    EXPECT_EQ(connection.connectionsMade(), 2u);
    EXPECT_EQ(connects.calls, 2);
    EXPECT_EQ(discovery.conflictOf("home"),
              "Storage ID 'home' is claimed by 127.0.0.2:" + port + " and 127.0.0.3:" + port)
        << "the rival's claim dropped";
    EXPECT_EQ(usedAmongAsks(*server, rivalled),
              (std::vector<std::string>{"_login", "GetDaemonInfo", "_ping"}));
}

// A claim that differs from the server's own only in the order of its addresses, from the
// same address (a forged datagram, or a server that lists its addresses in another order
// than it announces them), is the claim of one server: its one claimant, asked once,
// answers as that server, and the connection the ask made is the one used. The refusal a
// contest still gives names each place once. Coming first, that claim is only moved by
// the one that names its sender first.
TEST_F(ConnectionTest, ClaimsThatDifferOnlyInTheOrderOfTheAddressesAreOneServer) {
    VantleMulticastClient::setFirstPassTimeForTest(1000);
    ScopeGuard restore([] { VantleMulticastClient::setFirstPassTimeForTest(0); });
    start({"--address", "127.0.0.2", "--extra-address", "127.0.0.3", "--no-discovery"});
    VantleDaemonInfo own = remoteServer("home", "own", "127.0.0.2");
    own.setMetadataIP(1, "127.0.0.3");
    own.setDataIP(1, "127.0.0.3");
    own.setNodePort(server->nodePort());
    own.setFramePort(server->port("frame"));
    VantleDaemonInfo reordered = own;
    reordered.setMetadataIP(0, "127.0.0.3");
    reordered.setMetadataIP(1, "127.0.0.2");
    for (bool reorderedFirst : {false, true}) {
        SCOPED_TRACE(reorderedFirst ? "the reordered claim first" : "the server's own first");
        VantleMulticastClient::stop();
        VantleMulticastClient::getInstance()->waitForFirstPass();
        claim(reorderedFirst ? reordered : own, "127.0.0.2");
        claim(reorderedFirst ? own : reordered, "127.0.0.2");
        VantleMulticastClient& discovery = *VantleMulticastClient::getInstance();
        const std::string place = "127.0.0.2:" + std::to_string(server->nodePort());
        EXPECT_EQ(discovery.conflictOf("home"),
                  reorderedFirst ? std::string()
                                 : "Storage ID 'home' is claimed by " + place +
                                       " (addresses 127.0.0.2 127.0.0.3) and " + place +
                                       " (addresses 127.0.0.3 127.0.0.2)")
            << "each place named once";
        VantleClientConnection connection(byStorageId("home"));
        const int before = lastConnection(*server);
        EXPECT_EQ(failure([&] { call(connection, "_ping"); }), "no exception");
        EXPECT_EQ(byConnection(*server, before),
                  (Connections{{1, {"_login", "GetDaemonInfo", "_ping"}}}));
        EXPECT_EQ(connection.getPeerAddress(), "127.0.0.2");
    }
}

TEST_F(ConnectionTest, TooLongDescriptionFailsTheConnectWithoutReadingItAll) {
    start({"--oversized-reply", "--no-discovery"});
    // The server takes its time to make a reply that long, and the description's wait is
    // never longer than a call's.
    settings.set("VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS", 120000);
    settings.set("VANTLE_DEFAULT_CALL_TIMEOUT_MS", 120000);
    VantleClientConnection connection(explicitId());
    const std::string error = failure([&] { connection.connect(1000, 0); });
    EXPECT_NE(error.find("Remote-call line too long"), std::string::npos) << error;
    const std::vector<std::string> warnings =
        messagesWith(router, "Could not get the description of server [127.0.0.1:");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(error), std::string::npos) << warnings[0];
}

// The description is handed out as copies taken under its lock while other threads
// fetch it anew.
TEST_F(ConnectionTest, DescriptionCopiesStayWholeWhileOtherThreadsRefreshIt) {
    start();
    VantleClientConnection connection(byStorageId("home"));
    call(connection, "_ping");
    VantleMulticastClient* discovery = VantleMulticastClient::getInstance();
    const VantleDaemonInfo known = connection.getDaemonInfo(false);
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        for (int i = 0; i < 50; ++i) {
            discovery->notifyObservers(VantleMulticastClient::Observer::UPDATED, known);
            connection.getDaemonInfo(false);
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const VantleDaemonInfo copy = connection.getDaemonInfo(true);
            EXPECT_STREQ(copy.getStorageId(), "home");
            EXPECT_STREQ(copy.getMetadataIP(0), "127.0.0.1");
        }
    });
    refresher.join();
    reader.join();
    EXPECT_GE(server->methods().size(), 50u);
}

TEST_F(ConnectionTest, CallWithoutWaitingSendsAsyncAndGetsNoReply) {
    start();
    VantleClientConnection connection(byStorageId("home"));
    std::string reply = "untouched";
    connection.callMethod("_ping", "", false, reply, 5000, 1000, 200);
    EXPECT_EQ(reply, "");
    ASSERT_TRUE(server->waitForRequests([](const std::vector<LoggedRequest>& requests) {
        return !requests.empty() && requests.back().line.rfind("async 0 _ping", 0) == 0;
    }));
}

TEST_F(ConnectionTest, ConnectCallbacksRunInOrderAsOftenAsAdded) {
    start();
    VantleClientConnection connection(byStorageId("home"));
    CountingCallback a;
    CountingCallback b;
    connection.addConnectCallback(&a);
    connection.addConnectCallback(&b);
    connection.addConnectCallback(&a);
    connection.removeConnectCallback(&b);
    connection.removeConnectCallback(&b);
    call(connection, "_ping");
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 0);
    connection.connectCallbacks();
    EXPECT_EQ(a.calls, 4);
    connection.disconnect();
    connection.connectCallbacks();
    EXPECT_EQ(a.calls, 4) << "not told without a live connection";
    connection.removeConnectCallback(&a);
    connection.removeConnectCallback(&a);
}

TEST_F(ConnectionTest, NetworkDebugListsInterfacesAndFilters) {
    start();
    VantleClientConnection connection(byStorageId("home"));
    settings.set("VANTLE_NETWORK_DEBUG", 1);
    connection.connect(1000, 0);
    EXPECT_EQ(messagesWith(router, "Local metadata interfaces").size(), 1u);
    EXPECT_EQ(messagesWith(router, "Local multicast interfaces").size(), 1u);
    EXPECT_EQ(messagesWith(router, "IP Range Filters:").size(), 1u);
}

// What a server handle's lastError() says when its server cannot be reached: what failed,
// first (one pass: no retry time).
TEST(VantleServerHandleErrors, AFailedConnectionSaysWhatFailed) {
    ClientNetwork network;
    Settings settings;
    settings.set("VANTLE_CONNECTION_TIMEOUT_MS", 500);
    settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 0);
    VantleClient client;
    ASSERT_TRUE(client.init());
    int closed = 0;
    listenLoopback(1, &closed);  // closed again at once: nobody listens there
    const FullListener full = fullListener();
    ASSERT_NE(full.port, 0);
    const std::string loopback = "127.0.0.1:";
    const struct {
        std::string id;
        std::string error;
    } cases[] = {
        {"nosuchhost.invalid:49152",
         "Cannot resolve host name 'nosuchhost.invalid': " + resolverText("nosuchhost.invalid")},
        {"nosuchhost.invalid",
         "Cannot resolve host name 'nosuchhost.invalid': " + resolverText("nosuchhost.invalid")},
        // No route leaves the namespace, which has only loopback.
        {"10.1.2.3:49152", textOf(ENETUNREACH)},
        {loopback + std::to_string(closed), textOf(ECONNREFUSED)},
        {loopback + std::to_string(full.port),
         "Could not connect to 127.0.0.1:" + std::to_string(full.port) +
             " within 500 ms: " + textOf(ETIMEDOUT)},
        {loopback + "99999", "Not a valid port: 99999"},
        {loopback + "-3", "Not a valid port: -3"},
        // Named as written: not cut to 32 bits, where it would name port 7549, nor to int.
        {loopback + "4294974845", "Not a valid port: 4294974845"},
        // A database: discovery is asked for it, and knows none.
        {loopback + "abc", std::string(VantleClientConnection::kNotFoundText) +
                               ": no server of database 'abc' on '127.0.0.1' (what follows "
                               "the ':' names a database, or else a port number)"},
        {loopback + "PELIX", std::string(VantleClientConnection::kNotFoundText) +
                                 ": no server of database 'PELIX' on '127.0.0.1'"},
        {":49152", VantleClientConnection::kNoHostText},
    };
    for (const auto& c : cases) {
        VantleServerHandle server{VantleServerId(c.id.c_str())};
        VantleNodeHandle root;
        EXPECT_FALSE(server.getRootNode(root)) << c.id;
        EXPECT_EQ(std::string(server.lastError()), c.error) << c.id;
    }
}

// A failure that no later pass can mend ends the connect at once, however long the retry
// time: a host name the name service does not know (its own retries are over), a network
// without a route, an ID that names no host. Each took the whole retry time before.
TEST(VantleServerHandleErrors, AFailureNoWaitingCanMendEndsTheConnectAtOnce) {
    ClientNetwork network;
    Settings settings;
    settings.set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 60000);
    VantleClient client;
    ASSERT_TRUE(client.init());
    for (const char* id :
         {"nosuchhost.invalid:49152", "nosuchhost.invalid", "10.1.2.3:49152", ":49152"}) {
        const auto start = std::chrono::steady_clock::now();
        VantleServerHandle server{VantleServerId(id)};
        VantleNodeHandle root;
        EXPECT_FALSE(server.getRootNode(root)) << id;
        const auto took = std::chrono::steady_clock::now() - start;
        // Far above what it takes (a few milliseconds), far below the minute it waited.
        EXPECT_LT(took, std::chrono::seconds(20)) << id << ": " << server.lastError();
    }
}

TEST(VantleClientConnection, IdIsNormalisedAndSeedsTheDescription) {
    ClientNetwork network;
    // No server of this host: the first discovery pass waits its 2 seconds once.
    VantleClientConnection bare{VantleServerId("localhost")};
    EXPECT_STREQ(bare.getServerId().getDB(), "PELIX");
    EXPECT_TRUE(VantleOS::isLoopBackIP(bare.getServerId().getIPAddr()))
        << bare.getServerId().getIPAddr() << ": a host name becomes its address";
    const VantleDaemonInfo seeded = bare.getDaemonInfo(true);
    EXPECT_STREQ(seeded.getMetadataIP(0), bare.getServerId().getIPAddr());
    EXPECT_STREQ(seeded.getDatabase(), "PELIX");
    EXPECT_EQ(seeded.versionMajor, 2023);

    VantleServerId withStorage("name", "somehost", 0);
    withStorage.storageId = "S";
    VantleClientConnection kept(withStorage);
    EXPECT_STREQ(kept.getServerId().getIPAddr(), "somehost");
    EXPECT_STREQ(kept.getCachedDaemonInfo().getStorageId(), "S");
}

// The connect test aid holds every connection attempt, one to a named address and port
// too: a benchmark holds its tool at its connection with it. Read once per process, so
// the connection is made in a child.
TEST(ConnectionTestAid, TheConnectLatencyHoldsAConnectionToANamedAddressAndPort) {
    constexpr int kHoldMs = 300;
    if (isTestChild()) {
        const int port = std::atoi(std::getenv("VANTLE_TEST_NODE_PORT"));
        ClientNetwork network;
        const auto start = std::chrono::steady_clock::now();
        VantleClientConnection connection(VantleServerId(port, "127.0.0.1"));
        std::string reply;
        connection.callMethod("_ping", "", true, reply, 5000, 5000, 0);
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(held.count(), kHoldMs) << "ms the connection was held";
        return;
    }
    ClientNetwork network;
    TestServer server({"--no-discovery"}, serverEnvironment(network));
    ASSERT_TRUE(server.started()) << server.error();
    const ChildResult child =
        runThisTest("ConnectionTestAid.TheConnectLatencyHoldsAConnectionToANamedAddressAndPort",
                    {"ZK_VANTLE_CONNECT_EXTRA_LATENCY_MSEC=" + std::to_string(kHoldMs),
                     "VANTLE_TEST_NODE_PORT=" + std::to_string(server.nodePort())},
                    60000);
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

}  // namespace
}  // namespace Vantle::test
