#include "connection/VantleRawDataClientConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "FrameTestSupport.h"
#include "PlatformBodies.h"
#include "TempDir.h"
#include "seams/SocketOwnerSeam.h"

namespace Vantle::test {
namespace {

// A loopback port on which nothing listens.
int closedPort(const char* address) {
    ScriptedPeer probe({}, address);
    return probe.port();  // the listener closes with the probe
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

// Reads on a connection whose peer never answers, and stops the read from this thread;
// the read's failure. `prepare` is given the connection first.
std::string failureOfAStoppedRead(
    const std::function<void(VantleRawDataClientConnection&)>& prepare = {}) {
    ScriptedPeer peer({{"q", ""}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.write("q", 1);
    if (prepare)
        prepare(connection);
    std::string error;
    std::thread reader([&] {
        char reply[4];
        error = failure([&] { connection.read(reply, sizeof reply); });
    });
    connection.stop();
    reader.join();
    return error;
}

TEST_F(DataConnectionTest, StopFromAnotherThreadEndsAReadInProgress) {
    EXPECT_EQ(failureOfAStoppedRead(), "Cannot read data on socket: " + textOf(ECONNABORTED));
}

// Told that a stop reaches the socket, a log callback may stop the connection again, as a
// program's callback that stops every transfer at such a notice does: told under the
// socket's lock, that stop waited for ever on a lock its own thread held.
TEST_F(DataConnectionTest, ACallbackToldOfAStopMayStopTheConnectionAgain) {
    if (!isTestChild()) {
        const ChildResult child = runThisTest(
            "DataConnectionTest.ACallbackToldOfAStopMayStopTheConnectionAgain", {}, 10000);
        EXPECT_FALSE(child.timedOut) << "hung\n" << child.out << child.err;
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    const FilterLevelGuard level(CoMsg::NOTICE_LEVEL);
    VantleRawDataClientConnection* stopped = nullptr;
    // Kept: the reader's messages may come until it has joined.
    static const CallingRouter& router =
        *new CallingRouter([&stopped] { stopped->stop(); }, "stopping I/O");
    const std::string error = failureOfAStoppedRead([&](VantleRawDataClientConnection& connection) {
        stopped = &connection;
        CoMsg::setRouter(&router);
    });
    CoMsg::setRouter(nullptr);
    EXPECT_EQ(error, "Cannot read data on socket: " + textOf(ECONNABORTED));
    const std::vector<std::string> told = router.told();
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& text) {
        return text.find("stopping I/O") != std::string::npos;
    }));
}

// A stop ends only a request under way: between requests the connection stays open for
// the next one.
TEST_F(DataConnectionTest, AStopBetweenRequestsLeavesTheConnectionToTheNextRequest) {
    ScriptedPeer peer({{"a", "x"}, {"b", "y"}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.setStallTimeoutMs(5000);
    connection.write("a", 1);
    char reply = 0;
    connection.read(&reply, 1);
    ASSERT_TRUE(connection.finishReply());
    connection.stop();
    EXPECT_TRUE(connection.isConnected());
    connection.write("b", 1);
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'y');
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(daemon.invalidated, 0);
}

// A request that failed is over, whether its failure left the connection in step (the
// owner's call was stopped before the request went out) or dropped it (the reply
// stalled): a stop after it leaves the connection, or the next connect, to the next
// request.
TEST_F(DataConnectionTest, AStopAfterAFailedRequestLeavesTheConnectionToTheNextRequest) {
    ScriptedPeer peer({{"a", "x"}, {"b", "y"}, {"q", ""}});
    TestDaemon daemon(remoteDaemon("127.0.0.1", peer.port()));
    VantleRawDataClientConnection connection(daemon);
    connection.setStallTimeoutMs(2000);
    std::atomic<uint64_t> stops{0};
    uint64_t before = 0;
    connection.setCallStops(&stops, &before);
    connection.write("a", 1);
    char reply = 0;
    connection.read(&reply, 1);
    ASSERT_TRUE(connection.finishReply());
    stops = 1;
    EXPECT_EQ(failure([&] { connection.write("b", 1); }), textOf(ECONNABORTED));
    before = 1;  // the owner's next call
    connection.stop();
    EXPECT_TRUE(connection.isConnected());
    connection.write("b", 1);
    connection.read(&reply, 1);
    EXPECT_EQ(reply, 'y');
    ASSERT_TRUE(connection.finishReply());
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(daemon.invalidated, 0);

    connection.setStallTimeoutMs(100);
    connection.write("q", 1);  // which the peer never answers
    EXPECT_EQ(failure([&] { connection.read(&reply, 1); }),
              "Cannot read data on socket: " + textOf(ETIMEDOUT));
    connection.stop();
    connection.connect();
    EXPECT_TRUE(connection.isConnected());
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

// Users of this host other than the test's, by number alone: the kernel needs no name.
constexpr uid_t kOther = 60123;
constexpr uid_t kThird = 60124;

// A socket of another process, made in a forked child that lives until the object goes:
// a TCP listener on `address` at `port` (0: any), or a local one at `path`, made as the
// user `uid` (this process's user when it is the same). It takes no connection from its
// queue, unless `accepts`: then it takes each and holds it.
class ForeignListener {
public:
    ForeignListener(uid_t uid, const char* address, int port, const std::string& path = {},
                    bool accepts = false) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::snprintf(local.sun_path, sizeof local.sun_path, "%s", path.c_str());
        const bool tcp = path.empty();
        _pid = ::fork();
        if (_pid == 0) {
            // Async-signal-safe calls only: the test is threaded.
            ::close(ready[0]);
            if (uid != ::getuid() && ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
            const int bound = tcp ? ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in)
                                  : ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
            if (bound != 0 || ::listen(fd, 8) != 0)
                ::_exit(1);
            socklen_t length = sizeof in;
            if (tcp)
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
            const uint16_t bound_port = tcp ? ntohs(in.sin_port) : 0;
            if (::write(ready[1], &bound_port, sizeof bound_port) != sizeof bound_port)
                ::_exit(1);
            while (accepts && ::accept(fd, nullptr, nullptr) >= 0) {
            }
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        uint16_t bound_port = 0;
        _ready = _pid > 0 && ::read(ready[0], &bound_port, sizeof bound_port) == sizeof bound_port;
        _port = bound_port;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool ok() const { return _ready; }
    int port() const { return _port; }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    bool _ready = false;
    int _port = 0;
};

// Who may own the socket file and its directory: root, or the user who serves the node
// port; and a directory others may write must be sticky.
TEST(DataConnectionSocketFile, OnlyTheServersOrRootsSocketInADirectoryNoOtherUserControlsIsUsable) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the files of other users are made by root";
    TempDir plain;
    TempDir sticky;
    TempDir open;
    TempDir others;
    TempDir thirds;
    ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(others.path().c_str(), 01777), 0);
    ASSERT_EQ(::chown(others.path().c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(thirds.path().c_str(), 01777), 0);
    ASSERT_EQ(::chown(thirds.path().c_str(), kThird, kThird), 0);
    std::vector<Fd> sockets;
    for (const std::string& path : {sticky.file("s"), plain.file("s"), open.file("s"),
                                    sticky.file("other"), others.file("s"), thirds.file("s")}) {
        sockets.push_back(listenLocal(path));
        ASSERT_GE(sockets.back().get(), 0) << path;
    }
    ASSERT_EQ(::chown(sticky.file("other").c_str(), kOther, kOther), 0);
    sticky.write("file", "x");
    ASSERT_EQ(::symlink(sticky.file("s").c_str(), sticky.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(sticky.path().c_str(), plain.file("dirlink").c_str()), 0);
    const std::string root = ", not to root, who serves node port 7549";
    struct Case {
        std::string path;
        uid_t server;
        std::string why;
    } cases[] = {
        {sticky.file("s"), 0, ""},
        {plain.file("s"), 0, ""},
        {sticky.file("other"), kOther, ""},
        {others.file("s"), kOther, ""},
        {open.file("s"), 0, "its directory is open to other users and not sticky"},
        {sticky.file("file"), 0, "it is not a socket"},
        {sticky.file("link"), 0, "it is a symbolic link"},
        {plain.file("dirlink/s"), 0, "its directory is a symbolic link or no directory"},
        {sticky.file("missing"), 0, "No such file or directory"},
        {sticky.file("other"), 0,
         "it belongs to uid 60123, not to root, who serves node port 7549"},
        {others.file("s"), 0, "its directory '" + others.path() + "' belongs to uid 60123" + root},
        {thirds.file("s"), kOther,
         "its directory '" + thirds.path() +
             "' belongs to uid 60124, neither to root nor to uid 60123, who serves node port 7549"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(VantleRawDataClientConnection::isUsableSocketFile(c.path, c.server, 7549, why),
                  c.why.empty())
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
        nodeListener = listenLoopback(4, &nodePort);
        ASSERT_GE(nodeListener.get(), 0);
        path = daemon().getFrameMsgQ().c_str();
    }
    void TearDown() override { ::unlink(path.c_str()); }

    // The daemon whose node port this process serves, and whose frame port is the peer,
    // which listens on TCP only.
    VantleDaemonInfo daemon(int node = 0) const {
        return localDaemon(peer.port(), database, node != 0 ? node : nodePort);
    }

    void expectReachedByTcp(const VantleDaemonInfo& info) {
        TestDaemon manager(info);
        VantleRawDataClientConnection connection(manager);
        connection.write("a", 1);
        char reply = 0;
        connection.read(&reply, 1);
        EXPECT_EQ(reply, 'b');
    }

    // Connects without an exchange: the peer's script is for one.
    void expectConnected(const VantleDaemonInfo& info) {
        TestDaemon manager(info);
        VantleRawDataClientConnection connection(manager);
        connection.connect();
        EXPECT_TRUE(connection.isConnected());
    }

    // What was posted so far: a test looks at what comes after.
    static std::size_t mark() { return router->msgs().size(); }
    static std::size_t count(std::size_t from, const std::string& part) {
        std::size_t n = 0;
        const std::vector<CoMsg::Msg> msgs = router->msgs();
        for (std::size_t i = from; i < msgs.size(); ++i)
            n += msgs[i].text().find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string refused(const std::string& why) const {
        return "Not using socket pipe file '" + path + "': " + why + ".";
    }

    static std::unique_ptr<CollectingRouter> router;
    ScriptedPeer peer{{"a", "b"}};
    Fd nodeListener;
    int nodePort = 0;
    std::string database;
    std::string path;
};
std::unique_ptr<CollectingRouter> LocalDaemonTest::router;

TEST_F(LocalDaemonTest, TheSocketFileOfTheProcessServingTheNodePortIsUsed) {
    const Fd socket = listenLocal(path);
    ASSERT_GE(socket.get(), 0);
    if (kMacOSXBodies) {
        // Who serves the node port cannot be told there: the file is not used, once said.
        const std::size_t from = mark();
        expectReachedByTcp(daemon());
        expectConnected(daemon());
        EXPECT_EQ(count(from, "socket pipe file"), 1u);
        EXPECT_EQ(count(from, refused("who serves node port " + std::to_string(nodePort) +
                                      " cannot be told: " + textOf(ENOSYS))),
                  1u);
        return;
    }
    TestDaemon manager(daemon());
    VantleRawDataClientConnection connection(manager);
    const std::size_t from = mark();
    connection.connect();
    EXPECT_TRUE(readableWithin(socket.get(), 5000)) << "the connection is waiting to be taken";
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(count(from, "socket pipe file"), 0u);
}

TEST_F(LocalDaemonTest, WithoutSocketFileTheDaemonIsReachedByTcpQuietly) {
    const std::size_t from = mark();
    expectReachedByTcp(daemon());
    EXPECT_EQ(count(from, "socket pipe file"), 0u);
}

TEST_F(LocalDaemonTest, ASocketFileNobodyListensOnIsReportedAndTcpUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    {
        const Fd gone = listenLocal(path);
        ASSERT_GE(gone.get(), 0);
    }
    const std::size_t from = mark();
    expectReachedByTcp(daemon());
    EXPECT_EQ(count(from, "Could not connect to socket pipe file '" + path + "'"), 1u);
}

// A socket file is used only where the client can tell who is behind it: whoever else
// listens there is refused, said once per file, and the data goes by TCP, unless the
// frame port's listener cannot be told to be the node port's either.
TEST_F(LocalDaemonTest, ASocketFileOfAnyoneButTheNodePortsServerIsRefusedOnceAndTcpUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    const std::string port = std::to_string(nodePort);
    // Another process of the same user serves that node port.
    ForeignListener server(::getuid(), "127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    const std::string serverPort = std::to_string(server.port());
    const int nothing = closedPort("127.0.0.1");
    TempDir elsewhere;
    using Held = std::shared_ptr<void>;
    const struct Case {
        const char* name;
        std::function<Held(const std::string& path)> plant;  // what stands at the path
        int node;                                            // the daemon's node port
        std::string why;
        bool byTcp;  // the frame port's listener is the node port's user's too
    } cases[] = {
        {"nothing on the node port",
         [](const std::string& path) { return std::make_shared<Fd>(listenLocal(path)); }, nothing,
         "nothing on this host listens on node port " + std::to_string(nothing), false},
        {"another process",
         [](const std::string& path) { return std::make_shared<Fd>(listenLocal(path)); },
         server.port(),
         "the process behind it (pid " + std::to_string(::getpid()) +
             ") does not serve node port " + serverPort,
         true},
        {"a node port two users listen on",
         [&](const std::string& path) -> Held {
             auto held = std::make_shared<std::pair<Fd, ForeignListener>>(
                 std::piecewise_construct, std::forward_as_tuple(listenLocal(path)),
                 std::forward_as_tuple(kOther, "127.0.0.2", nodePort));
             return held->second.ok() ? held : nullptr;
         },
         nodePort, "node port " + port + " is served by more than one user: root and uid 60123",
         false},
        {"a link to a socket elsewhere",
         [&](const std::string& path) -> Held {
             const std::string target = elsewhere.file(std::to_string(path.size()));
             auto held = std::make_shared<Fd>(listenLocal(target));
             return ::symlink(target.c_str(), path.c_str()) == 0 ? held : nullptr;
         },
         nodePort, "it is a symbolic link", true},
        {"another user's process behind a file of root's",
         [](const std::string& path) -> Held {
             auto held = std::make_shared<ForeignListener>(kOther, "", 0, path);
             // As far as its owner tells, root's file: only who listens gives it away.
             return held->ok() && ::chown(path.c_str(), 0, 0) == 0 ? held : nullptr;
         },
         nodePort,
         "the process behind it runs as uid 60123, not as root, who serves node port " + port,
         true},
    };
    for (const Case& c : cases) {
        database = uniqueDatabase("VTSLOCAL");
        path = daemon().getFrameMsgQ().c_str();
        const Held planted = c.plant(path);
        ASSERT_NE(planted, nullptr) << c.name;
        const std::size_t from = mark();
        // Refused, the socket leaves TCP as the only way the connection can have gone.
        for (int i = 0; i < 2; ++i) {
            if (c.byTcp) {
                expectConnected(daemon(c.node));
            } else {
                TestDaemon manager(daemon(c.node));
                VantleRawDataClientConnection connection(manager);
                EXPECT_EQ(
                    failure([&] { connection.connect(); }),
                    "Not sending frames to 127.0.0.1:" + std::to_string(peer.port()) + ": " + c.why)
                    << c.name;
            }
        }
        EXPECT_EQ(count(from, "socket pipe file"), 1u) << c.name;
        EXPECT_EQ(count(from, refused(c.why)), 1u) << c.name;
        ::unlink(path.c_str());
    }
}

// Frames go by TCP to a frame port of this host only when the socket that took the
// connection is of the user who listens on the node port the remote calls reached, as the
// socket file must: with only the node port forwarded to a server elsewhere, another
// user's server on the frame port gets nothing, whether it took the connection from its
// queue or not, and the failure says who listens there and what to do. Where the kernel
// tells root for a socket no process holds yet, its listener tells whose it is.
TEST_F(LocalDaemonTest, AFramePortOfThisHostServesOnlyWhenTheNodePortsUserTookTheConnection) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    const ForeignListener theirs(kOther, "127.0.0.1", 0);
    const ForeignListener theirsElsewhere(kOther, "127.0.0.41", 0);
    const ForeignListener theirsTaking(kOther, "127.0.0.1", 0, {}, true);
    ASSERT_TRUE(theirs.ok() && theirsElsewhere.ok() && theirsTaking.ok());
    // Root's own listeners that never take a connection, one of them on a port another user
    // listens on too (elsewhere).
    int unaccepting = 0;
    const Fd ours = listenLoopback(8, &unaccepting);
    int shared = 0;
    const Fd oursShared = listenLoopback(8, &shared);
    const ForeignListener theirsShared(kOther, "127.0.0.42", shared);
    ASSERT_TRUE(ours.get() >= 0 && oursShared.get() >= 0 && theirsShared.ok());
    const std::string node = std::to_string(nodePortOfThisProcess());
    auto otherUsers = [&](const char* address, int port) {
        return "Not sending frames to " + std::string(address) + ":" + std::to_string(port) +
               ": the frame port is listened on by uid 60123, not by root, who listens on node "
               "port " +
               node + "; forward the frame port " + std::to_string(port) + " as well";
    };
    const int nothing = closedPort("127.0.0.1");
    VantleDaemonInfo nobodysNode = remoteDaemon("127.0.0.1", peer.port());
    nobodysNode.setNodePort(nothing);
    const struct Case {
        const char* name;
        VantleDaemonInfo info;
        std::string error;  // empty: connected
    } cases[] = {
        {"the node port's user", remoteDaemon("127.0.0.1", peer.port()), ""},
        {"the node port's user, not taking it", remoteDaemon("127.0.0.1", unaccepting), ""},
        {"another user, not taking it", remoteDaemon("127.0.0.1", theirs.port()),
         otherUsers("127.0.0.1", theirs.port())},
        {"another user, taking it", remoteDaemon("127.0.0.1", theirsTaking.port()),
         otherUsers("127.0.0.1", theirsTaking.port())},
        {"another user on another loopback address",
         remoteDaemon("127.0.0.41", theirsElsewhere.port()),
         otherUsers("127.0.0.41", theirsElsewhere.port())},
        {"nobody on the node port", nobodysNode,
         "Not sending frames to 127.0.0.1:" + std::to_string(peer.port()) +
             ": nothing on this host listens on node port " + std::to_string(nothing)},
        {"nobody on the frame port", remoteDaemon("127.0.0.1", nothing), textOf(ECONNREFUSED)},
    };
    auto run = [&](const Case& c) {
        TestDaemon manager(c.info);
        VantleRawDataClientConnection connection(manager);
        const std::size_t from = mark();
        if (c.error.empty()) {
            connection.connect();
            EXPECT_TRUE(connection.isConnected()) << c.name;
            return;
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(failure([&] { connection.connect(); }), c.error) << c.name;
        EXPECT_FALSE(connection.isConnected()) << c.name;
        if (c.error.rfind("Not sending", 0) == 0) {
            // Said each time; the address is no address that failed, and is asked again.
            EXPECT_EQ(count(from, c.error + "."), 2u) << c.name;
            EXPECT_FALSE(UnresolvableCache::get().isInaccessibleIP(c.info.getDataIP(0))) << c.name;
        }
    };
    for (const Case& c : cases)
        run(c);

    SCOPED_TRACE("a kernel that tells root for a socket no process holds");
    socketOwnerSeam::setRootForUnheldSockets(true);
    const Case told[] = {
        cases[0],
        cases[1],
        cases[2],
        cases[3],
        {"the node port's user, on a port another user listens on too",
         remoteDaemon("127.0.0.1", shared),
         "Not sending frames to 127.0.0.1:" + std::to_string(shared) +
             ": the frame port is listened on by more than one user: root and uid 60123"},
    };
    for (const Case& c : told)
        run(c);
    socketOwnerSeam::setRootForUnheldSockets(false);
}

TEST_F(LocalDaemonTest, ADatabaseThatCannotNameASocketFileIsReachedByTcp) {
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), "../../etc/x", nodePort));
    EXPECT_EQ(count(from, "Not using a local socket"), 1u);
}

}  // namespace
}  // namespace Vantle::test
