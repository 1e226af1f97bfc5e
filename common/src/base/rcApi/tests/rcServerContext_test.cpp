#include "rcServerContext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoMsgTestSupport.h"
#include "CoUser.h"
#include "RemoteCallTestSupport.h"
#include "rcAPI.h"
#include "rcSysCalls.h"

namespace Vantle {
namespace {

using test::echo;
using test::kOneString;

using test::RawClient;

std::atomic<unsigned> g_delayedClient{0};

bool later(void*, const rcMethod& method, const rcParam::Array&, rcParam&) {
    g_delayedClient = method.getContext().getCurrentClientId();
    return true;
}

// Shuts the server's sending side of the caller's connection, so that the reply fails.
bool shutWrite(void*, const rcMethod& method, const rcParam::Array&, rcParam&) {
    g_delayedClient = method.getContext().getCurrentClientId();
    ::shutdown(method.getContext().getCurrentClient()->descriptor()->getId(), SHUT_WR);
    return true;
}

// Answers with the ID of the calling client.
bool who(void*, const rcMethod& method, const rcParam::Array&, rcParam& result) {
    result.setStringValue(std::to_string(method.getContext().getCurrentClientId()));
    return true;
}

// A server in the dynamic port range with a few methods; its login hook can be told to
// refuse and remembers the address it was shown.
class TestServer : public rcServerContext {
public:
    TestServer() : rcServerContext(-1, -1) {
        registerMethod(rcMethod(*this, "Echo", echo, rcParamString::getType(), kOneString));
        registerMethod(rcMethod(*this, "NodeEvent", echo, rcParamString::getType(), kOneString));
        registerMethod(rcMethod(*this, "Later", later, rcParamString::getType(),
                                rcMethod::getDudParamList(), rcMethod::DELAYED));
        registerMethod(rcMethod(*this, "ShutWrite", shutWrite, rcParamVoid::getType(),
                                rcMethod::getDudParamList()));
        registerMethod(
            rcMethod(*this, "Who", who, rcParamString::getType(), rcMethod::getDudParamList()));
    }

    bool acceptConnectionInfo(const rcConnectionInfo& info) override {
        shownAddress = CoIoTcpDescriptor::skipIPv4InIPv6Prefix(info.getIpAddr().c_str());
        return accept;
    }

    std::atomic<bool> accept{true};
    std::string shownAddress;
};

class rcServerContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isValid());
        ASSERT_GT(server.getPort(), 0);
        loop = std::make_unique<test::ServerThread>(server);
    }
    void TearDown() override { loop.reset(); }

    // A raw client that has logged in.
    std::unique_ptr<RawClient> loggedIn() {
        auto client = std::make_unique<RawClient>(server.getPort());
        EXPECT_TRUE(client->connected());
        client->send(test::loginLine());
        EXPECT_EQ(client->readLine(), "ok \n");
        return client;
    }

    test::NetworkGuard network;
    TestServer server;
    std::unique_ptr<test::ServerThread> loop;
};

TEST_F(rcServerContextTest, CommandBeforeLoginClosesTheConnectionWithoutReply) {
    for (const char* line : {"sync 0 _ping \n", "async 0 Echo x\n", "sync 0 Nothing\n"}) {
        RawClient client(server.getPort());
        client.send(line);
        std::string extra;
        EXPECT_TRUE(client.closedWithin(5000, &extra)) << line << " got: " << extra;
    }
}

// The before-login check reads the whole method name, as the method table does.
TEST_F(rcServerContextTest, LoginNameFollowedByANulIsRefusedBeforeLogin) {
    RawClient client(server.getPort());
    std::string line = test::loginLine();
    line.insert(line.find(" ", sizeof "sync 0"), std::string("\0x", 2));
    client.send(line);
    std::string extra;
    EXPECT_TRUE(client.closedWithin(5000, &extra)) << extra;
}

TEST_F(rcServerContextTest, LoginWithBadChecksumIsAnsweredThenClosed) {
    rcAttrStream login(test::loginText().c_str());
    int crc = 0;
    ASSERT_TRUE(login.getIntValue("IntCRC", crc));
    login.addIntValue("IntCRC", crc + 1);
    RawClient client(server.getPort());
    client.send(test::requestLine("sync", 0, "_login", login.str()));
    EXPECT_EQ(client.readLine(), "error Authentication failed for client's login information\n");
    EXPECT_TRUE(client.closedWithin(5000));
}

TEST_F(rcServerContextTest, LinesOfOneReadAreAnsweredInOrder) {
    RawClient client(server.getPort());
    client.send(test::loginLine() +
                "sync 0 _ping \n"
                "sync 0 Foo x\n"
                "sync 9 NodeEvent x\n"
                "async 0 Foo x\n"
                "async 0 Echo quiet\n"
                "sync 0 Echo a\\nb\n");
    for (const char* expected : {"ok \n", "ok \n", "error Unknown method: Foo\n",
                                 "error Invalid Object: 9\n", "ok a\\nb\n"})
        EXPECT_EQ(client.readLine(), expected);
    EXPECT_EQ(client.readLine(200), "") << "asynchronous calls are never answered";
}

TEST_F(rcServerContextTest, LineSplitOverTwoReadsRunsOnceComplete) {
    auto client = loggedIn();
    client->send("sync 0 Ec");
    EXPECT_EQ(client->readLine(200), "");
    client->send("ho two parts\n");
    EXPECT_EQ(client->readLine(), "ok two parts\n");
}

// Objects come and go from other threads while the loop serves calls (one per server
// connection of the event monitor).
TEST_F(rcServerContextTest, ObjectsRegisteredFromAnotherThreadAreTheTargetsOfTheirIds) {
    static int target = 0;
    struct Hit {
        static bool call(void* t, const rcMethod&, const rcParam::Array&, rcParam& result) {
            result.setStringValue(t == &target ? "target" : t == nullptr ? "none" : "other");
            return true;
        }
    };
    ASSERT_TRUE(loop->runOnLoop([&] {
        server.registerMethod(rcMethod(server, "Hit", Hit::call, rcParamString::getType(),
                                       rcMethod::getDudParamList()));
    }));
    auto client = loggedIn();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(server.registerObject(5, &target));
        client->send("sync 5 Hit \nsync 0 Hit \n");
        EXPECT_EQ(client->readLine(), "ok target\n");
        EXPECT_EQ(client->readLine(), "ok none\n");
        ASSERT_TRUE(server.unregisterObject(5));
        client->send("sync 5 Hit \n");
        EXPECT_EQ(client->readLine(), "error Invalid Object: 5\n");
    }
}

TEST_F(rcServerContextTest, RefusingHookSeesThePeerAddressNotTheClaimedOne) {
    // A record that claims another address, with a checksum to match.
    rcConnectionInfo claimed(test::loginText().c_str(), nullptr);
    rcAttrStream forged(claimed.toAttrStream());
    forged.addStringValue("StrIpAddr", "10.9.9.9");
    rcConnectionInfo reparsed(forged.c_str(), nullptr);
    reparsed.setSerial(reparsed.getSerial());
    ASSERT_TRUE(reparsed.validateCRC());

    server.accept = false;
    RawClient client(server.getPort());
    client.send(test::requestLine("sync", 0, "_login", reparsed.toAttrStream()));
    EXPECT_EQ(client.readLine(), "error Authentication failed\n");
    EXPECT_TRUE(client.closedWithin(5000));
    ASSERT_TRUE(loop->runOnLoop([] {}));
    EXPECT_EQ(server.shownAddress, "127.0.0.1");
}

TEST_F(rcServerContextTest, DelayedReplyIsSentOnceAndOnlyForASynchronousCall) {
    // The loop thread may still hold the router after it is uninstalled: it lives for the
    // program.
    static test::CollectingRouter& router = *new test::CollectingRouter;
    CoMsg::setRouter(&router);
    const size_t before = router.msgs().size();
    auto client = loggedIn();
    client->send("sync 0 Later \n");
    EXPECT_EQ(client->readLine(200), "");
    const unsigned id = g_delayedClient;
    ASSERT_TRUE(server.isIdValid(id));
    ASSERT_TRUE(loop->runOnLoop([&] { server.returnFromDelayedCommand(id, true, "done"); }));
    EXPECT_EQ(client->readLine(), "ok done\n");

    // A second return, and a return for an asynchronous call, would answer the client's
    // next call.
    ASSERT_TRUE(loop->runOnLoop([&] { server.returnFromDelayedCommand(id, false, "again"); }));
    g_delayedClient = 0;
    client->send("async 0 Later \n");
    ASSERT_TRUE(test::eventually([&] { return g_delayedClient == id; }));
    ASSERT_TRUE(loop->runOnLoop([&] { server.returnFromDelayedCommand(id, true, "stray"); }));
    client->send("sync 0 _ping \n");
    EXPECT_EQ(client->readLine(), "ok \n");
    CoMsg::setRouter(nullptr);
    const std::vector<CoMsg::Msg> msgs = router.msgs();
    int refusals = 0;
    for (size_t i = before; i < msgs.size(); ++i)
        refusals += msgs[i].text() ==
                    "Trying to do a delayed return for a client that isn't waiting for it.";
    EXPECT_EQ(refusals, 2);
}

TEST_F(rcServerContextTest, FailedReplyClosesTheConnectionAndFreesTheClient) {
    auto client = loggedIn();
    client->send("sync 0 ShutWrite \n");
    std::string extra;
    EXPECT_TRUE(client->closedWithin(5000, &extra)) << extra;
    const unsigned id = g_delayedClient;
    EXPECT_TRUE(test::eventually([&] {
        bool open = true;
        loop->runOnLoop([&] { open = server.isIdValid(id); });
        return !open;
    }));
    // The next event frees what was closed.
    auto other = loggedIn();
    rcServerContext::Client* found = nullptr;
    ASSERT_TRUE(loop->runOnLoop([&] { found = server.findClient(id); }));
    EXPECT_EQ(found, nullptr);
    size_t open = 0;
    ASSERT_TRUE(loop->runOnLoop([&] { open = server.getClientCount(); }));
    EXPECT_EQ(open, 1u);
}

// A client that leaves is freed with what it held at once, not when the next client
// comes or speaks.
TEST_F(rcServerContextTest, ClientThatLeavesIsFreedAtOnce) {
    auto client = loggedIn();
    client->send("sync 0 Echo " + std::string(1 << 20, 'v') + "\nsync 0 Who \n");
    ASSERT_FALSE(client->readLine().empty());
    const std::string reply = client->readLine();
    ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    const unsigned id = static_cast<unsigned>(std::stoul(reply.substr(3)));
    client.reset();
    EXPECT_TRUE(test::eventually([&] {
        rcServerContext::Client* found = nullptr;
        loop->runOnLoop([&] { found = server.findClient(id); });
        return found == nullptr;
    }));
}

TEST_F(rcServerContextTest, LineLengthCapAppliesBeforeLogin) {
    RawClient client(server.getPort());
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    while (sent <= rcMaxLineLength && client.send(chunk))
        sent += chunk.size();
    EXPECT_TRUE(client.closedWithin(30000));
}

// A client that does not read its replies holds back only itself: the others are served
// meanwhile, and its replies wait for it, whole and in order, while it is not read.
TEST_F(rcServerContextTest, ClientThatDoesNotReadItsRepliesStallsOnlyItself) {
    struct Big {
        static std::string reply(const std::string& id) { return id + std::string(32768, 'r'); }
        static bool call(void*, const rcMethod&, const rcParam::Array& args, rcParam& result) {
            result.setStringValue(reply(args[0].stringValue()));
            return true;
        }
    };
    ASSERT_TRUE(loop->runOnLoop([&] {
        server.registerMethod(
            rcMethod(server, "Big", Big::call, rcParamString::getType(), kOneString));
    }));
    // Far more than the socket buffers of both ends hold.
    const int calls = 1024;
    std::string requests;
    for (int i = 0; i < calls; ++i)
        requests += "sync 0 Big " + std::to_string(i) + "\n";
    auto reading = loggedIn();
    auto leaving = loggedIn();
    reading->send(requests);
    leaving->send(requests);
    // The first reply of one may wait for a whole read of the other's requests: seconds
    // under ThreadSanitizer on a busy machine.
    ASSERT_TRUE(test::readableWithin(reading->fd(), 30000));
    ASSERT_TRUE(test::readableWithin(leaving->fd(), 30000));

    // Served once the server has made the replies of one read of each of them, however
    // long that takes: never held until they read.
    auto other = loggedIn();
    other->send("sync 0 _ping \n");
    EXPECT_EQ(other->readLine(), "ok \n");

    leaving.reset();
    EXPECT_TRUE(test::eventually([&] {
        size_t open = 0;
        loop->runOnLoop([&] { open = server.getClientCount(); });
        return open == 2;
    }));
    int whole = 0;
    while (whole < calls && reading->readLine() == "ok " + Big::reply(std::to_string(whole)) + "\n")
        ++whole;
    EXPECT_EQ(whole, calls);
    reading->send("sync 0 _ping \n");
    EXPECT_EQ(reading->readLine(), "ok \n");
}

// Before its login a connection can only send a login record: the server holds no more
// than a login line for each connection that has not logged in.
TEST_F(rcServerContextTest, LineBeforeLoginIsCappedFarBelowTheLineCap) {
    for (const std::string& start : {std::string("sync 0 _login "), std::string("sync 0 Echo ")}) {
        RawClient client(server.getPort());
        client.send(start + std::string(rcMaxLoginLineLength, 'x'));
        EXPECT_TRUE(client.closedWithin(5000)) << start;
    }
    // Once logged in, a connection sends lines as long as any message.
    auto client = loggedIn();
    const std::string value(4 * rcMaxLoginLineLength, 'v');
    client->send("sync 0 Echo " + value + "\n");
    EXPECT_EQ(client->readLine(), "ok " + value + "\n");
}

// A logged-in connection cannot make the server keep type, object ID or method buffers
// as large as a line: a field longer than any word of the protocol closes it.
TEST_F(rcServerContextTest, OverlongFieldClosesALoggedInConnection) {
    const std::string longest(rcMaxFieldLength + 1, 'f');
    for (const std::string& line :
         {longest + " 0 Echo x\n", "sync " + longest + " Echo x\n", "sync 0 " + longest + " x\n"}) {
        auto client = loggedIn();
        client->send(line);
        std::string extra;
        EXPECT_TRUE(client->closedWithin(5000, &extra)) << line.substr(0, 12) << " got: " << extra;
    }
}

// The server keeps no large reply once it is sent, whether it went out at once or later.
TEST_F(rcServerContextTest, LargeReplyIsNotKeptOnceSent) {
    constexpr size_t kKept = 64 * 1024;
    const std::string value(1 << 20, 'v');
    auto client = loggedIn();
    client->send("sync 0 Echo " + value + "\n");
    EXPECT_EQ(client->readLine(), "ok " + value + "\n");
    size_t capacity = 0;
    ASSERT_TRUE(
        loop->runOnLoop([&] { capacity = server.getLastResult().value().text().capacity(); }));
    EXPECT_LE(capacity, kKept);

    g_delayedClient = 0;
    client->send("sync 0 Later \n");
    ASSERT_TRUE(test::eventually([&] { return g_delayedClient != 0; }));
    ASSERT_TRUE(loop->runOnLoop([&] {
        server.returnFromDelayedCommand(g_delayedClient, true, value.c_str());
        capacity = server.getLastResult().value().text().capacity();
    }));
    EXPECT_EQ(client->readLine(), "ok " + value + "\n");
    EXPECT_LE(capacity, kKept);
}

// A connection that does not log in is closed once its time is up; one that logged in
// stays as long as it likes.
TEST_F(rcServerContextTest, ConnectionWithoutLoginIsClosedAfterTheTimeOut) {
    test::IntSetting timeout("ZK_RC_LOGIN_TIMEOUT_MS", 300);
    ASSERT_TRUE(timeout.found());
    auto client = loggedIn();
    RawClient idle(server.getPort());
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closedWithin(5000));
    client->send("sync 0 _ping \n");
    EXPECT_EQ(client->readLine(), "ok \n");
}

// Connections that wait for their login are bounded: beyond the bound the oldest goes,
// so a client that logs in at once is served whatever came before it.
TEST_F(rcServerContextTest, ConnectionsWaitingForTheirLoginAreBounded) {
    test::IntSetting bound("ZK_RC_MAX_PENDING_LOGINS", 4);
    ASSERT_TRUE(bound.found());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(std::make_unique<RawClient>(server.getPort()));
    auto client = loggedIn();
    client->send("sync 0 _ping \n");
    EXPECT_EQ(client->readLine(), "ok \n");
    // The tenth came before the logged-in client and is one of the four that wait.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(idle[i]->closedWithin(5000)) << i;
    for (int i = 7; i < 10; ++i)
        EXPECT_FALSE(idle[i]->closedWithin(100)) << i;
}

// The attack of idle connections against a server short of descriptors: they no longer
// lock out a client that logs in.
TEST(rcServerContext, IdleConnectionsDoNotLockOutAClientThatLogsIn) {
    TestServer server;
    ASSERT_TRUE(server.isValid());
    const pid_t serverPid = ::fork();
    ASSERT_GE(serverPid, 0);
    if (serverPid == 0) {
        rlimit limit{128, 128};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            timeval timeout{0, 100000};
            server.callIOHandlers(&timeout);
        }
        _exit(0);
    }
    test::NetworkGuard network;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 150; ++i)
        idle.push_back(std::make_unique<RawClient>(server.getPort()));
    rcAPI api(test::kClientVersion, 4);
    EXPECT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    std::string reply;
    EXPECT_TRUE(api.call(0, "_ping", "", true, reply, 5000)) << reply;
    ::kill(serverPid, SIGKILL);
    int status = 0;
    ::waitpid(serverPid, &status, 0);
}

TEST(rcServerContext, RegistrationRefusesDuplicatesAndObjectZero) {
    test::CollectingRouter router;
    TestServer server;
    ASSERT_TRUE(server.isValid());
    EXPECT_FALSE(server.registerMethod(
        rcMethod(server, "NodeEvent", echo, rcParamString::getType(), kOneString)));
    EXPECT_FALSE(server.registerMethod(
        rcMethod(server, rcSysCalls::CALL_PING, echo, rcParamString::getType(), kOneString)));
    int object = 0;
    EXPECT_FALSE(server.registerObject(0, &object));
    EXPECT_TRUE(server.registerObject(9, &object));
    EXPECT_FALSE(server.registerObject(9, &object));
    EXPECT_TRUE(server.unregisterObject(9));
    EXPECT_FALSE(server.unregisterObject(9));
    std::vector<std::string> errors;
    for (const CoMsg::Msg& m : router.msgs())
        errors.push_back(m.text());
    EXPECT_EQ(errors,
              (std::vector<std::string>{"Method 'NodeEvent' already registered",
                                        "Method '_ping' already registered", "Reserved object Id",
                                        "Object '9' already registered"}));
}

TEST(rcServerContext, PortInUseLeavesTheContextInvalidWithItsMessage) {
    TestServer first;
    ASSERT_TRUE(first.isValid());
    test::CollectingRouter router;
    rcServerContext second(first.getPort());
    EXPECT_FALSE(second.isValid());
    ASSERT_FALSE(router.msgs().empty());
    EXPECT_EQ(
        router.msgs().back().text().rfind(
            "Unable to set-up port " + std::to_string(first.getPort()) + " to accept connections: ",
            0),
        0u);
}

TEST(rcServerContext, LoginCommandNeedsAVersionedRecord) {
    test::NetworkGuard network;
    TestServer server;
    rcCommand command;
    command.method() = "_login";
    command.value().text().setValue(test::loginText());
    EXPECT_TRUE(server.isLoginCommand(command));
    rcConnectionInfo unversioned(0);
    unversioned.fillInfo(nullptr);
    command.value().text() = unversioned.toAttrStream();
    EXPECT_FALSE(server.isLoginCommand(command));
    command.method() = "_ping";
    EXPECT_FALSE(server.isLoginCommand(command));
}

// A login record in the environment is no login: every connection still logs in.
TEST(rcServerContext, LoginRecordInTheEnvironmentDoesNotLetAConnectionSkipTheLogin) {
    if (!test::isTestChild()) {
        test::NetworkGuard network;
        const test::ChildResult r = test::runThisTest(
            "rcServerContext.LoginRecordInTheEnvironmentDoesNotLetAConnectionSkipTheLogin",
            {std::string(rcSysCalls::SESSION_CONNINFO_VAR) + "=" + test::loginText()});
        EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
        return;
    }
    ASSERT_NE(std::getenv(rcSysCalls::SESSION_CONNINFO_VAR), nullptr);
    TestServer server;
    ASSERT_TRUE(server.isValid());
    test::ServerThread loop(server);
    RawClient client(server.getPort());
    client.send("sync 0 _ping \n");
    EXPECT_TRUE(client.closedWithin(5000));
    loop.stop();
    EXPECT_NE(std::getenv(rcSysCalls::SESSION_CONNINFO_VAR), nullptr)
        << "only the session itself takes it";
    rcConnectionInfo session(0);
    EXPECT_TRUE(rcServerContext::takeSessionConnectionInfo(session));
    EXPECT_EQ(std::getenv(rcSysCalls::SESSION_CONNINFO_VAR), nullptr);
    EXPECT_FALSE(rcServerContext::takeSessionConnectionInfo(session));
}

// Fork mode: one process per connection. The server process counts the processes it
// made and exits 0 once every one has ended and been reaped by the server on its own.
class ForkingServer : public TestServer {
public:
    bool forkOnConnection() override { return true; }
    void postFork(int pid) override {
        rcServerContext::postFork(pid);
        if (pid == 0)
            inChild = true;
        else
            ++forked;
    }
    bool inChild = false;
    int forked = 0;
};

bool sessionLogin(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
    rcConnectionInfo session(0);
    const bool taken = rcServerContext::takeSessionConnectionInfo(session);
    const bool gone = std::getenv(rcSysCalls::SESSION_CONNINFO_VAR) == nullptr;
    result.setStringValue(std::string(taken ? session.getUserName() : "none") + "|" +
                          std::to_string(::getpid()) + "|" + (gone ? "gone" : "kept"));
    return true;
}

// No child at all, not even one that ended and was not waited for.
bool noChildLeft() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// The server process's loop; `done` (checked in the server process only) tells when it
// may exit 0.
[[noreturn]] void serveForking(
    ForkingServer& server, int connections, const std::function<int()>& status = [] { return 0; }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        timeval timeout{0, 50000};
        server.callIOHandlers(&timeout);
        if (server.inChild) {
            if (server.getClientCount() == 0)
                _exit(0);
        } else if (server.forked == connections && noChildLeft()) {
            _exit(status());
        }
        if (std::chrono::steady_clock::now() > deadline)
            _exit(server.inChild ? 4 : 3);
    }
}

// Waits for the forked server process; its exit status, or -1 when it had to be killed.
int serverExitStatus(pid_t serverPid) {
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(serverPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(serverPid, SIGKILL);
            ::waitpid(serverPid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forking server with the method "Session"; each test forks the server process before
// any thread of its own starts (the clients start the network layer).
class ForkModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isValid());
        server.registerMethod(rcMethod(server, "Session", sessionLogin, rcParamString::getType(),
                                       rcMethod::getDudParamList()));
    }

    ForkingServer server;
};

TEST_F(ForkModeTest, ServesEachConnectionInAChildAndReapsThemAll) {
    constexpr int kConnections = 3;
    const pid_t serverPid = ::fork();
    ASSERT_GE(serverPid, 0);
    if (serverPid == 0)
        serveForking(server, kConnections);

    std::vector<std::string> sessions;
    for (int i = 0; i < kConnections; ++i) {
        rcAPI api(test::kClientVersion, 4);
        ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
        std::string reply;
        EXPECT_TRUE(api.call(0, "Session", "", true, reply, 5000)) << reply;
        sessions.push_back(reply);
    }

    EXPECT_EQ(serverExitStatus(serverPid), 0) << "3: children left unreaped";

    std::string user;
    ASSERT_TRUE(CoUser::getEffectiveUser(user));
    std::vector<std::string> pids;
    for (const std::string& s : sessions) {
        const size_t first = s.find('|');
        const size_t second = s.rfind('|');
        EXPECT_EQ(s.substr(0, first), user) << s;
        EXPECT_EQ(s.substr(second + 1), "gone") << s;
        pids.push_back(s.substr(first + 1, second - first - 1));
    }
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_NE(pids[i], std::to_string(serverPid));
        for (int j = i + 1; j < kConnections; ++j)
            EXPECT_NE(pids[i], pids[j]) << "one process per connection";
    }
}

// Fork mode bounds its processes: beyond ZK_RC_MAX_FORKED_CONNS a connection is refused
// with a warning, and one is served again once a process has ended.
TEST_F(ForkModeTest, RefusesConnectionsBeyondItsBound) {
    const pid_t serverPid = ::fork();
    ASSERT_GE(serverPid, 0);
    if (serverPid == 0) {
        test::IntSetting bound("ZK_RC_MAX_FORKED_CONNS", 2);
        test::CollectingRouter router;
        serveForking(server, 3, [&] {
            for (const CoMsg::Msg& m : router.msgs()) {
                if (m.text().rfind("Refusing a connection: 2 connections are served", 0) == 0)
                    return bound.found() ? 0 : 6;
            }
            return 5;
        });
    }
    test::NetworkGuard network;
    auto session = [&] {
        auto api = std::make_unique<rcAPI>(test::kClientVersion, 4);
        std::string reply;
        if (!api->connect("127.0.0.1", server.getPort(), 5000) ||
            !api->call(0, "Session", "", true, reply, 5000))
            api.reset();
        return api;
    };
    auto first = session();
    auto second = session();
    ASSERT_TRUE(first && second);
    RawClient refused(server.getPort());
    EXPECT_TRUE(refused.closedWithin(5000));
    first.reset();
    std::unique_ptr<rcAPI> third;
    EXPECT_TRUE(test::eventually([&] { return (third = session()) != nullptr; }));
    second.reset();
    third.reset();
    EXPECT_EQ(serverExitStatus(serverPid), 0)
        << "3: children left unreaped, 5: no warning, 6: no such setting";
}

}  // namespace
}  // namespace Vantle
