#include "connection/VantleRawDataClientConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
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
#include "DenyNetlink.h"
#include "FrameTestSupport.h"
#include "ListenerProcess.h"
#include "OwnNetworkNamespace.h"
#include "PlatformBodies.h"
#include "ScopeGuard.h"
#include "TempDir.h"
#include "seams/AcceptedEndSeam.h"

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

// A local socket listening at `path` of another process, made in a forked child as the
// user `uid` (this process's user when it is the same) that lives until the object goes. It
// takes no connection from its queue. The child holds the descriptor `alsoHolds` of this
// process too, where one is given.
class ForeignListener {
public:
    ForeignListener(uid_t uid, const std::string& path, int alsoHolds = -1) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::snprintf(local.sun_path, sizeof local.sun_path, "%s", path.c_str());
        _pid = ::fork();
        if (_pid == 0) {
            // Async-signal-safe calls only: the test is threaded. The test's own sockets are
            // not this process's to hold.
            ListenerProcess::keepOnly({ready[1], alsoHolds});
            if (uid != ::getuid() && ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::listen(fd, 8) != 0 || ::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        _ready = _pid > 0 && ::read(ready[0], &byte, 1) == 1;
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

private:
    pid_t _pid = -1;
    bool _ready = false;
};

// A TCP listener of another process (ListenerProcess) made and held by `uid`, on `address`
// at `port` (0: any), taking connections as `accepts` says.
ListenerProcess::Options listenerOf(
    uid_t uid, const char* address = "127.0.0.1", int port = 0,
    ListenerProcess::Accepts accepts = ListenerProcess::Accepts::Never) {
    ListenerProcess::Options options;
    options.maker = options.holder = uid;
    options.address = address;
    options.port = port;
    options.accepts = accepts;
    return options;
}

// A listener root makes and hands to a process of `holder`, keeping a copy (as a service
// manager starts a service).
ListenerProcess::Options handedTo(
    uid_t holder, ListenerProcess::Accepts accepts = ListenerProcess::Accepts::Never) {
    ListenerProcess::Options options = listenerOf(0, "127.0.0.1", 0, accepts);
    options.holder = holder;
    options.keptHere = true;
    return options;
}

// A listener of `uid` that defers its accept until data comes: half-open till then.
ListenerProcess::Options deferringOf(uid_t uid) {
    ListenerProcess::Options options = listenerOf(uid);
    options.deferAccept = true;
    return options;
}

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
// listens there is refused, said once per file, and the data goes by TCP (to the frame
// port's listener, root's here: frames to root are no other user's).
TEST_F(LocalDaemonTest, ASocketFileOfAnyoneButTheNodePortsServerIsRefusedOnceAndTcpUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    const std::string port = std::to_string(nodePort);
    // Another process of the same user serves that node port.
    const ListenerProcess server(listenerOf(::getuid()));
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
    } cases[] = {
        {"nothing on the node port",
         [](const std::string& path) { return std::make_shared<Fd>(listenLocal(path)); }, nothing,
         "nothing on this host listens on node port " + std::to_string(nothing)},
        {"another process",
         [](const std::string& path) { return std::make_shared<Fd>(listenLocal(path)); },
         server.port(),
         "the process behind it (pid " + std::to_string(::getpid()) +
             ") does not serve node port " + serverPort},
        {"a node port two users listen on",
         [&](const std::string& path) -> Held {
             auto held = std::make_shared<std::pair<Fd, ListenerProcess>>(
                 std::piecewise_construct, std::forward_as_tuple(listenLocal(path)),
                 std::forward_as_tuple(listenerOf(kOther, "127.0.0.2", nodePort)));
             return held->second.ok() ? held : nullptr;
         },
         nodePort, "node port " + port + " is served by more than one user: root and uid 60123"},
        {"a link to a socket elsewhere",
         [&](const std::string& path) -> Held {
             const std::string target = elsewhere.file(std::to_string(path.size()));
             auto held = std::make_shared<Fd>(listenLocal(target));
             return ::symlink(target.c_str(), path.c_str()) == 0 ? held : nullptr;
         },
         nodePort, "it is a symbolic link"},
        {"another user's process behind a file of root's",
         [](const std::string& path) -> Held {
             auto held = std::make_shared<ForeignListener>(kOther, path);
             // As far as its owner tells, root's file: only who listens gives it away.
             return held->ok() && ::chown(path.c_str(), 0, 0) == 0 ? held : nullptr;
         },
         nodePort,
         "the process behind it runs as uid 60123, not as root, who serves node port " + port},
    };
    for (const Case& c : cases) {
        database = uniqueDatabase("VTSLOCAL");
        path = daemon().getFrameMsgQ().c_str();
        const Held planted = c.plant(path);
        ASSERT_NE(planted, nullptr) << c.name;
        const std::size_t from = mark();
        // Refused, the socket leaves TCP as the only way the connection can have gone.
        for (int i = 0; i < 2; ++i)
            expectConnected(daemon(c.node));
        EXPECT_EQ(count(from, "socket pipe file"), 1u) << c.name;
        EXPECT_EQ(count(from, refused(c.why)), 1u) << c.name;
        ::unlink(path.c_str());
    }
}

// A listener root made and handed to the server's process (as a service manager starts a
// service) is that process's user's: its socket file is the server's.
TEST_F(LocalDaemonTest, TheSocketFileOfAProcessHoldingANodePortListenerRootMadeIsUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    int handedPort = 0;
    const Fd handed = listenLoopback(4, &handedPort);  // kept here too, as the manager does
    const ForeignListener server(kOther, path, handed.get());
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
    TestDaemon manager(daemon(handedPort));
    VantleRawDataClientConnection connection(manager);
    const std::size_t from = mark();
    connection.connect();
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(count(from, "socket pipe file"), 0u);
    EXPECT_EQ(peer.connections(), 0) << "reached by TCP";
}

// Frames go by TCP to this host only when the socket that took the connection is root's, or
// of the user who serves the node port the remote calls reached, as the socket file must:
// with only the node port forwarded to a server elsewhere, another user's server on the
// frame port gets nothing, whether it took the connection from its queue or not, and the
// failure says who holds it. "This host" is what the connected socket's numeric peer
// address is, however the address was written. A connection still in a listener's queue,
// or half-open there (a listener that defers its accept until data comes), is its
// listener's: of who made it and of every user whose process holds it (root's beside
// another user's, as a service manager keeps what it hands out, counts as that user's).
// Only the node port's listeners that could have taken a connection to the address count.
class FramePortOfThisHost : public LocalDaemonTest {
protected:
    void SetUp() override {
        if (kMacOSXBodies)
            GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
        if (::geteuid() != 0)
            GTEST_SKIP() << "interfaces and the sockets of other users are made by root";
        LocalDaemonTest::SetUp();
    }

    struct Case {
        std::string name;
        VantleDaemonInfo info;
        std::string error;  // empty: connected
    };

    void run(const Case& c) {
        TestDaemon manager(c.info);
        VantleRawDataClientConnection connection(manager);
        const std::size_t from = mark();
        if (c.error.empty()) {
            EXPECT_EQ(failure([&] { connection.connect(); }), "no exception") << c.name;
            EXPECT_TRUE(connection.isConnected()) << c.name;
            return;
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(failure([&] { connection.connect(); }), c.error) << c.name;
        EXPECT_FALSE(connection.isConnected()) << c.name;
        if (c.error.rfind("Not sending", 0) == 0) {
            // Said once, as the failure; the address is no address that failed, and is
            // asked again.
            EXPECT_EQ(count(from, c.error), 0u) << c.name << ": posted besides";
            EXPECT_FALSE(UnresolvableCache::get().isInaccessibleIP(c.info.getDataIP(0))) << c.name;
        }
    }

    // A daemon whose frame port is at `address` and `port` and node port at `node` (0:
    // this process's).
    static VantleDaemonInfo at(const char* address, int port, int node = 0) {
        VantleDaemonInfo info = remoteDaemon(address, port);
        if (node != 0)
            info.setNodePort(node);
        return info;
    }

    static std::string refusedAt(const std::string& address, int port, const std::string& why) {
        return "Not sending frames to " + address + ":" + std::to_string(port) + ": " + why;
    }
    // The refusal of a frame port held by uid 60123 where root serves the node port.
    static std::string theirs(const std::string& address, int port) {
        return refusedAt(address, port,
                         "another user, uid 60123, holds the frame port; node port " +
                             std::to_string(nodePortOfThisProcess()) + " is served by root");
    }
};

TEST_F(FramePortOfThisHost, IsServedOnlyWhenRootOrTheNodePortsUserTookTheConnection) {
    using Accepts = ListenerProcess::Accepts;
    const ListenerProcess theirsWaiting(listenerOf(kOther));
    const ListenerProcess theirsElsewhere(listenerOf(kOther, "127.0.0.41"));
    const ListenerProcess theirsTaking(listenerOf(kOther, "127.0.0.1", 0, Accepts::AtOnce));
    const ListenerProcess oursDeferring(deferringOf(0));
    const ListenerProcess theirsDeferring(deferringOf(kOther));
    const ListenerProcess handedWaiting(handedTo(kOther));
    const ListenerProcess handedTaking(handedTo(kOther, Accepts::AtOnce));
    // Another user's wildcard listener: it takes what any form of a loopback address reaches.
    const ListenerProcess theirsEverywhere(listenerOf(kOther, "0.0.0.0"));
    for (const ListenerProcess* listener :
         {&theirsWaiting, &theirsElsewhere, &theirsTaking, &oursDeferring, &theirsDeferring,
          &handedWaiting, &handedTaking, &theirsEverywhere})
        ASSERT_TRUE(listener->ok());
    // Root's own listener that never takes a connection, on a port another user listens on
    // too, at another address.
    int shared = 0;
    const Fd oursShared = listenLoopback(8, &shared);
    const ListenerProcess theirsShared(listenerOf(kOther, "127.0.0.42", shared));
    ASSERT_TRUE(oursShared.get() >= 0 && theirsShared.ok());
    int unaccepting = 0;
    const Fd ours = listenLoopback(8, &unaccepting);
    const int nothing = closedPort("127.0.0.1");
    const int everywhere = theirsEverywhere.port();
    const Case cases[] = {
        {"root's", at("127.0.0.1", peer.port()), ""},
        {"root's, not taking it", at("127.0.0.1", unaccepting), ""},
        {"root's, deferring its accept", at("127.0.0.1", oursDeferring.port()), ""},
        {"root's, on a port another user listens on at another address", at("127.0.0.1", shared),
         ""},
        {"another user's, not taking it", at("127.0.0.1", theirsWaiting.port()),
         theirs("127.0.0.1", theirsWaiting.port())},
        {"another user's, taking it", at("127.0.0.1", theirsTaking.port()),
         theirs("127.0.0.1", theirsTaking.port())},
        {"another user's, deferring its accept", at("127.0.0.1", theirsDeferring.port()),
         theirs("127.0.0.1", theirsDeferring.port())},
        {"another user's, on another loopback address", at("127.0.0.41", theirsElsewhere.port()),
         theirs("127.0.0.41", theirsElsewhere.port())},
        {"root's handed to another user, not taking it", at("127.0.0.1", handedWaiting.port()),
         theirs("127.0.0.1", handedWaiting.port())},
        {"root's handed to another user, taking it", at("127.0.0.1", handedTaking.port()),
         theirs("127.0.0.1", handedTaking.port())},
        {"127.1", at("127.1", everywhere), theirs("127.1", everywhere)},
        {"2130706433", at("2130706433", everywhere), theirs("2130706433", everywhere)},
        {"0x7f.1", at("0x7f.1", everywhere), theirs("0x7f.1", everywhere)},
        {"0", at("0", everywhere), theirs("0", everywhere)},
        {"another user's, nobody on the node port", at("127.0.0.1", theirsWaiting.port(), nothing),
         refusedAt("127.0.0.1", theirsWaiting.port(),
                   "nothing on this host listens on node port " + std::to_string(nothing))},
        {"nobody on the frame port", at("127.0.0.1", nothing), textOf(ECONNREFUSED)},
    };
    for (const Case& c : cases)
        run(c);

    SCOPED_TRACE("a kernel that tells root for a socket no process holds");
    const ScopeGuard restore([] { acceptedEndSeam::setAnswer(nullptr); });
    acceptedEndSeam::setAnswer([](int found, CoTcpTaker::AcceptedEnd& end) {
        if (found == 1 && end.inode == 0)
            end.uid = 0;
        return found;
    });
    for (const Case& c : cases)
        run(c);
}

// Another user serves the node port, on one address and one family; a third user listens on
// that port elsewhere: only the listeners that could have taken a connection to the address
// the frames go to count. Root's listener and another user's process both holding the
// node port's listener root made (as a service manager hands one out) serve it as that
// user, and that user's frame port serves too.
TEST_F(FramePortOfThisHost, CountsTheNodePortListenersThatCouldHaveTakenTheConnection) {
    using Accepts = ListenerProcess::Accepts;
    const ListenerProcess node(listenerOf(kOther));
    ASSERT_TRUE(node.ok());
    ListenerProcess::Options v6Only = listenerOf(kThird, "::1", node.port());
    v6Only.v6Only = true;
    const ListenerProcess third(v6Only);
    const ListenerProcess thirdElsewhere(listenerOf(kThird, "127.0.0.43", node.port()));
    const ListenerProcess frames(listenerOf(kOther, "0.0.0.0", 0, Accepts::AtOnce));
    ASSERT_TRUE(thirdElsewhere.ok() && frames.ok());
    const ListenerProcess serviceNode(handedTo(kOther));
    const ListenerProcess serviceFrames(handedTo(kOther, Accepts::AtOnce));
    ASSERT_TRUE(serviceNode.ok() && serviceFrames.ok());
    const Case cases[] = {
        {"the node port's user", at("127.0.0.1", frames.port(), node.port()), ""},
        {"a third user's listener of the node port elsewhere",
         at("127.0.0.43", frames.port(), node.port()),
         refusedAt("127.0.0.43", frames.port(),
                   "another user, uid 60123, holds the frame port; node port " +
                       std::to_string(node.port()) + " is served by uid 60124")},
        {"a service's handed listeners", at("127.0.0.1", serviceFrames.port(), serviceNode.port()),
         ""},
        {"a service's handed node port, another user's frame port",
         at("127.0.0.1", frames.port(), serviceNode.port()), ""},
    };
    for (const Case& c : cases)
        run(c);
}

// Runs the current test again in a child program, and tells the child that it is it.
bool ranInChild() {
    if (isTestChild())
        return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const ChildResult child =
        runThisTest(std::string(test->test_suite_name()) + "." + test->name(), {}, 120000);
    EXPECT_FALSE(child.timedOut) << child.out << child.err;
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
    return true;
}

// An address of an interface of this host is this host's, whatever the interface's state:
// one that is up without a carrier (a container host's bridge with no container; a veth
// whose other end is down stands for it) reaches the listeners of this host all the same.
TEST_F(FramePortOfThisHost, AnAddressOfAnInterfaceWithoutCarrierIsThisHosts) {
    if (ranInChild())
        return;  // the tests after it find the namespace as it was
    const ScopeGuard removed([] { sh("ip link del vtsv"); });
    ASSERT_TRUE(sh("ip link add vtsv type veth peer name vtsvp") &&
                sh("ip addr add 10.99.8.1/24 dev vtsv") && sh("ip link set vtsv up"));
    ASSERT_FALSE(isRunning("vtsv"));
    const ListenerProcess theirs(listenerOf(kOther, "0.0.0.0"));
    ASSERT_TRUE(theirs.ok());
    run({"an address without carrier", at("10.99.8.1", theirs.port()),
         this->theirs("10.99.8.1", theirs.port())});
}

// Where this process may make no netlink socket (a sandbox's rule), the socket that took a
// connection is read from /proc, in both families' lists: a dual-stack listener takes an
// IPv4 connection as an IPv6 socket, an IPv4 listener an IPv6 connection to its
// IPv4-mapped address.
TEST_F(FramePortOfThisHost, WithoutNetlinkTheSocketThatTookItIsFoundInEitherFamily) {
    if (ranInChild())
        return;  // netlink cannot be given back
    ASSERT_TRUE(denyNetlinkSockets());
    int dualPort = 0;
    const Fd dual(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t length = sizeof any;
    const int off = 0;
    ASSERT_EQ(::setsockopt(dual.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    ASSERT_EQ(::bind(dual.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(dual.get(), 8), 0);
    ASSERT_EQ(::getsockname(dual.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
    dualPort = ntohs(any.sin6_port);
    ListenerProcess::Options theirsDual = listenerOf(kOther, "::");
    const ListenerProcess theirs(theirsDual);
    ASSERT_TRUE(theirs.ok());
    const Case cases[] = {
        {"root's dual-stack listener", at("127.0.0.1", dualPort), ""},
        {"root's IPv4 listener at its IPv4-mapped address", at("::ffff:127.0.0.1", peer.port()),
         ""},
        {"another user's dual-stack listener", at("127.0.0.1", theirs.port()),
         this->theirs("127.0.0.1", theirs.port())},
    };
    for (const Case& c : cases)
        run(c);
}

// A connection that no socket of this host holds and that is still established left this
// host by its routing (a NAT rule, which only root sets, sends it to another namespace:
// the seam stands for it): frames go there. Closed or reset by the other end before a byte
// went, it is refused. A socket the look-up misses at an instant is looked for again: it
// is not taken for one that left.
TEST_F(FramePortOfThisHost, AConnectionThatLeftThisHostByItsRoutingServes) {
    const ScopeGuard restore([] { acceptedEndSeam::setAnswer(nullptr); });
    const ListenerProcess theirs(
        listenerOf(kOther, "127.0.0.1", 0, ListenerProcess::Accepts::AtOnce));
    ASSERT_TRUE(theirs.ok());
    static std::atomic<int> looks{0};
    acceptedEndSeam::setAnswer(
        [](int found, CoTcpTaker::AcceptedEnd&) { return looks.fetch_add(1) < 2 ? 0 : found; });
    looks = 0;
    run({"another user's, missed at the first looks", at("127.0.0.1", theirs.port()),
         this->theirs("127.0.0.1", theirs.port())});
    acceptedEndSeam::setAnswer([](int, CoTcpTaker::AcceptedEnd&) { return 0; });
    run({"gone elsewhere", at("127.0.0.1", peer.port()), ""});

    // At its first look, the other end takes the connection and closes it: once its close
    // is acknowledged, this end has it.
    static int closingListener = -1;
    static int taken = -1;
    int closingPort = 0;
    const Fd closing = listenLoopback(4, &closingPort);
    closingListener = closing.get();
    const ScopeGuard closeTaken([] { ::close(taken); });
    acceptedEndSeam::setAnswer([](int, CoTcpTaker::AcceptedEnd&) {
        if (taken < 0) {
            taken = ::accept(closingListener, nullptr, nullptr);
            ::shutdown(taken, SHUT_WR);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            tcp_info info{};
            socklen_t length = sizeof info;
            while (::getsockopt(taken, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                   info.tcpi_state != TCP_FIN_WAIT2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        return 0;
    });
    TestDaemon manager(at("127.0.0.1", closingPort));
    VantleRawDataClientConnection connection(manager);
    EXPECT_EQ(
        failure([&] { connection.connect(); }),
        refusedAt("127.0.0.1", closingPort, "the connection was closed as soon as it was taken"));
}

TEST_F(LocalDaemonTest, ADatabaseThatCannotNameASocketFileIsReachedByTcp) {
    const std::size_t from = mark();
    expectReachedByTcp(localDaemon(peer.port(), "../../etc/x", nodePort));
    EXPECT_EQ(count(from, "Not using a local socket"), 1u);
}

}  // namespace
}  // namespace Vantle::test
