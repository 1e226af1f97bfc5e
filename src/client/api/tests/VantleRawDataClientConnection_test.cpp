#include "connection/VantleRawDataClientConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "FrameTestSupport.h"
#include "TempDir.h"

namespace Vantle::test {
namespace {

// A loopback port on which nothing listens.
int closedPort(const char* address) {
    ScriptedPeer probe({}, address);
    return probe.port();  // the listener closes with the probe
}

// Whether a message with `part` was posted after the first `from` messages.
bool posted(const CollectingRouter& router, std::size_t from, const std::string& part) {
    const std::vector<CoMsg::Msg> msgs = router.msgs();
    for (std::size_t i = from; i < msgs.size(); ++i) {
        if (msgs[i].text().find(part) != std::string::npos)
            return true;
    }
    return false;
}

// One network (and one discovery start) per suite: each test that connects by TCP would
// otherwise wait for discovery's first pass.
class DataConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { network = std::make_unique<ClientNetwork>(); }
    static void TearDownTestSuite() { network.reset(); }
    static std::unique_ptr<ClientNetwork> network;
};
std::unique_ptr<ClientNetwork> DataConnectionTest::network;

TEST_F(DataConnectionTest, RequestAndReplyTravelOverTcpToTheDataAddressAtTheFramePort) {
    ScriptedPeer peer({{"ping", "pong"}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("ping", 4);
    char reply[4];
    connection.read(reply, sizeof reply);
    EXPECT_EQ(std::string(reply, 4), "pong");
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(daemon.invalidated, 0);
}

TEST_F(DataConnectionTest, FramePortZeroMeans7550) {
    ScriptedPeer peer({{"x", "y"}}, "127.0.0.1", VantleRawDataClientConnection::kDefaultFramePort);
    if (peer.port() != VantleRawDataClientConnection::kDefaultFramePort)
        GTEST_SKIP() << "port 7550 is taken in this namespace";
    TestDaemon daemon(remoteDaemon("127.0.0.1", 0));
    VantleRawDataClientConnection connection(daemon);
    connection.write("x", 1);
    char reply;
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'y');
}

TEST_F(DataConnectionTest, WithoutDescriptionTheManagersErrorIsThrown) {
    TestDaemon daemon;
    daemon.missing = true;
    daemon.error = "Server not found";
    VantleRawDataClientConnection connection(daemon);
    EXPECT_EQ(failure([&] { connection.write("x", 1); }), "Server not found");
}

TEST_F(DataConnectionTest, RefusedAddressesAreSkippedAndNoneLeftFailsWithTheConnectionsError) {
    ScriptedPeer peer({{"a", "b"}});
    VantleDaemonInfo info = remoteDaemon("127.0.0.21", closedPort("127.0.0.21"));
    info.setFramePort(peer.port());
    info.setDataIP(1, "127.0.0.1");
    TestDaemon daemon(info);
    VantleRawDataClientConnection connection(daemon);
    connection.write("a", 1);
    char reply;
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'b');

    TestDaemon nowhere(remoteDaemon("127.0.0.22", closedPort("127.0.0.22")));
    VantleRawDataClientConnection lost(nowhere);
    EXPECT_EQ(failure([&] { lost.connect(); }), textOf(ECONNREFUSED));
    EXPECT_EQ(nowhere.invalidated, 1);
    EXPECT_FALSE(lost.isConnected());

    // Only a daemon without any address to try has no data interface.
    VantleDaemonInfo none = remoteDaemon("127.0.0.22", peer.port());
    none.resetIPs();
    TestDaemon unnamed(none);
    VantleRawDataClientConnection unnamedConnection(unnamed);
    EXPECT_EQ(failure([&] { unnamedConnection.connect(); }), "No data interface found");
}

// A frame port that refused once is tried again by every request, says why it failed, and
// serves as soon as it listens: no request waits for the memory of the failure to lapse.
TEST_F(DataConnectionTest, AFramePortThatRefusedServesAsSoonAsItListensAgain) {
    int port = 0;
    const Fd listener = boundNotListening("127.0.0.31", port);
    ASSERT_GE(listener.get(), 0);
    TestDaemon daemon(remoteDaemon("127.0.0.31", port));
    VantleRawDataClientConnection connection(daemon);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(failure([&] { connection.write("a", 1); }), textOf(ECONNREFUSED)) << i;
    EXPECT_EQ(daemon.invalidated, 3);

    ASSERT_EQ(::listen(listener.get(), 4), 0);
    connection.write("a", 1);  // the handshake completes in the kernel's backlog
    const Fd accepted(::accept(listener.get(), nullptr, nullptr));
    char request = 0;
    ASSERT_TRUE(readAll(accepted.get(), &request, 1));
    EXPECT_EQ(request, 'a');
    ASSERT_TRUE(writeAll(accepted.get(), "b", 1));
    char reply = 0;
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'b');
    // Reached again, the address is no longer one to skip, for the node connection either.
    ASSERT_NE(UnresolvableCache::existing(), nullptr);
    EXPECT_FALSE(UnresolvableCache::existing()->isInaccessibleIP("127.0.0.31"));
}

TEST_F(DataConnectionTest, AnInvalidFramePortIsNoAddressToConnectTo) {
    TestDaemon daemon(remoteDaemon("127.0.0.23", -5));
    VantleRawDataClientConnection connection(daemon);
    EXPECT_EQ(failure([&] { connection.connect(); }), "No data interface found");
    daemon.info.setFramePort(70000);
    EXPECT_EQ(failure([&] { connection.connect(); }), "No data interface found");
}

TEST_F(DataConnectionTest, PeerClosingInTheMiddleOfAReplyFailsTheReadWithoutReconnecting) {
    ScriptedPeer peer({{"q", "ab", true}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("q", 1);
    char reply[4];
    // A new connection could never carry the rest of this reply: the read fails at once.
    EXPECT_EQ(failure([&] { connection.read(reply, sizeof reply); }), "Connection closed");
    EXPECT_EQ(daemon.invalidated, 1);
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(DataConnectionTest, AConnectionTheServerClosedIsReplacedBeforeTheNextRequest) {
    ScriptedPeer peer({{"a", "x", true}, {"b", "y"}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("a", 1);
    char reply;
    connection.read(&reply, 1);
    for (int i = 0; i < 2000 && connection.isConnected(); ++i)
        usleep(1000);  // until the peer's close has arrived
    // Nothing to send still opens a new connection.
    connection.write(nullptr, 0);
    EXPECT_TRUE(peer.waitForConnections(2));
    connection.write("b", 1);
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'y');
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(daemon.invalidated, 0);
}

TEST_F(DataConnectionTest, BytesLeftOfAnEarlierReplyMakeTheNextRequestUseANewConnection) {
    ScriptedPeer peer({{"a", "xy"}, {"b", "z", false, true}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("a", 1);
    char reply;
    connection.read(&reply, 1);  // "y" stays behind
    connection.write("b", 1);
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'z');
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(DataConnectionTest, AReplyThatStallsEndsAfterTheStallTime) {
    ScriptedPeer peer({{"q", "ab"}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.setStallTimeoutMs(100);
    connection.write("q", 1);
    char reply[4];
    EXPECT_EQ(failure([&] { connection.read(reply, sizeof reply); }),
              "Cannot read data on socket: " + textOf(ETIMEDOUT));
    EXPECT_EQ(daemon.invalidated, 1);
}

TEST_F(DataConnectionTest, ATooLongTextDropsTheConnection) {
    ScriptedPeer peer({{"q", std::string(100, 'e')}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("q", 1);
    char text[64];
    EXPECT_FALSE(connection.readText(text, 63));
    EXPECT_EQ(std::string(text), std::string(63, 'e'));
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(daemon.invalidated, 1);
}

TEST_F(DataConnectionTest, StopFromAnotherThreadEndsAReadInProgress) {
    ScriptedPeer peer({{"q", ""}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("q", 1);
    std::string error;
    std::thread reader([&] {
        char reply[4];
        error = failure([&] { connection.read(reply, sizeof reply); });
    });
    connection.stop();
    reader.join();
    EXPECT_EQ(error, "Cannot read data on socket: " + textOf(ECONNABORTED));
}

TEST_F(DataConnectionTest, StopRacingConnectsAndDisconnectsNeverTouchesAClosedDescriptor) {
    TestServer server({"--no-discovery"});
    ASSERT_TRUE(server.started()) << server.error();
    TestDaemon daemon(remoteDaemon("127.0.0.1", server.port("frame")));
    VantleRawDataClientConnection connection(daemon);
    const FilterLevelGuard quiet(CoMsg::USER_LEVEL);  // a notice per stop
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done)
            connection.stop();
    });
    for (int i = 0; i < 200; ++i) {
        try {
            connection.write("NoOp", 5);
        } catch (const CoException&) {
            // a stop may end a connect
        }
        connection.disconnect();
    }
    done = true;
    stopper.join();
}

TEST_F(DataConnectionTest, AttachedSocketIsUsedAsItIs) {
    auto pair = localPair();
    TestDaemon daemon;
    daemon.missing = true;
    VantleRawDataClientConnection connection(daemon);
    connection.attach(pair.first.release());
    ASSERT_TRUE(writeAll(pair.second.get(), "hello", 5));
    char reply[5];
    connection.read(reply, sizeof reply);
    EXPECT_EQ(std::string(reply, 5), "hello");
}

// ---- the local socket file ------------------------------------------------------------

TEST(DataConnectionSocketFile, OnlyASocketInAStickyDirectoryIsUsable) {
    TempDir plain;
    TempDir sticky;
    ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
    const Fd stickySocket = listenLocal(sticky.file("s"));
    const Fd plainSocket = listenLocal(plain.file("s"));
    ASSERT_GE(stickySocket.get(), 0);
    ASSERT_GE(plainSocket.get(), 0);
    sticky.write("file", "x");
    ASSERT_EQ(::symlink(sticky.file("s").c_str(), sticky.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(sticky.path().c_str(), plain.file("dirlink").c_str()), 0);
    struct Case {
        std::string path;
        bool usable;
        const char* why;
    } cases[] = {
        {sticky.file("s"), true, ""},
        {plain.file("s"), false, "its directory is not sticky"},
        {sticky.file("file"), false, "it is not a socket"},
        {sticky.file("link"), false, "it is a symbolic link"},
        {plain.file("dirlink/s"), false, "its directory is a symbolic link or no directory"},
        {sticky.file("missing"), false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(VantleRawDataClientConnection::isUsableSocketFile(c.path, why), c.usable)
            << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
}

// The router that collects what the connection posts lives as long as the suite's
// network: the discovery thread that the first connect starts posts from its own thread,
// and a router must never go while another thread may be posting to it.
class LocalDaemonTest : public DataConnectionTest {
protected:
    static void SetUpTestSuite() {
        router = std::make_unique<CollectingRouter>();
        DataConnectionTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        DataConnectionTest::TearDownTestSuite();  // stops discovery first
        router.reset();
    }

    void SetUp() override {
        database = uniqueDatabase("VTSLOCAL");
        path = localDaemon(peer.port(), database).getFrameMsgQ().c_str();
    }
    void TearDown() override { ::unlink(path.c_str()); }

    // The daemon answers through the peer, which listens on TCP only.
    void expectReachedByTcp(const VantleDaemonInfo& info) {
        TestDaemon daemon(info);
        VantleRawDataClientConnection connection(daemon);
        connection.write("a", 1);
        char reply = 0;
        connection.read(&reply, 1);
        EXPECT_EQ(reply, 'b');
    }

    // What was posted so far: a test looks at what comes after.
    static std::size_t mark() { return router->msgs().size(); }

    static std::unique_ptr<CollectingRouter> router;
    ScriptedPeer peer{{"a", "b"}};
    std::string database;
    std::string path;
};
std::unique_ptr<CollectingRouter> LocalDaemonTest::router;

TEST_F(LocalDaemonTest, WithoutSocketFileTheDaemonIsReachedByTcpQuietly) {
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), database));
    EXPECT_FALSE(posted(*router, from, "socket pipe file"));
}

TEST_F(LocalDaemonTest, ASocketFileNobodyListensOnIsReportedAndTcpUsed) {
    {
        const Fd gone = listenLocal(path);
        ASSERT_GE(gone.get(), 0);
    }
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), database));
    EXPECT_TRUE(posted(*router, from, "Could not connect to socket pipe file '" + path + "'"));
}

TEST_F(LocalDaemonTest, ALinkPlantedAsTheSocketFileIsRefusedAndTcpUsed) {
    TempDir elsewhere;
    const Fd planted = listenLocal(elsewhere.file("s"));
    ASSERT_GE(planted.get(), 0);
    ASSERT_EQ(::symlink(elsewhere.file("s").c_str(), path.c_str()), 0);
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), database));
    EXPECT_TRUE(
        posted(*router, from, "Not using socket pipe file '" + path + "': it is a symbolic link"));
}

TEST_F(LocalDaemonTest, ADatabaseThatCannotNameASocketFileIsReachedByTcp) {
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), "../../etc/x"));
    EXPECT_TRUE(posted(*router, from, "Not using a local socket"));
}

}  // namespace
}  // namespace Vantle::test
