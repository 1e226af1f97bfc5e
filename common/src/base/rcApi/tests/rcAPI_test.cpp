#include "rcAPI.h"
#include "StringUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoException.h"
#include "CoNetwork.h"
#include "CoUser.h"
#include "RemoteCallTestSupport.h"
#include "rcServerContext.h"

namespace Vantle {
namespace {

using test::echo;
using test::kOneString;

using namespace std::chrono_literals;
using test::ServerThread;

std::atomic<unsigned> g_waitingClient{0};
std::atomic<int> g_laterCalls{0};

// Throws what its parameter names.
bool thrower(void*, const rcMethod& method, const rcParam::Array& args, rcParam&) {
    const std::string kind = args[0].stringValue();
    if (kind == "int")
        throw 7;
    if (kind == "unsigned")
        throw 4000000000u;
    if (kind == "char")
        throw 'A';
    if (kind == "long long")
        throw -5LL;
    if (kind == "CoException")
        CO_THROW("Node not found");
    if (kind == "std")
        throw std::runtime_error("out of range");
    if (kind == "c string")
        throw "boom";
    if (kind == "null c string")
        throw static_cast<const char*>(nullptr);
    if (kind == "struct")
        throw std::chrono::seconds(1);
    method.setErrorText("refused: " + kind);
    return false;
}

// Never answers by itself: the test returns it, or the client gives up.
bool later(void*, const rcMethod& method, const rcParam::Array&, rcParam&) {
    g_waitingClient = method.getContext().getCurrentClientId();
    ++g_laterCalls;
    return true;
}

bool whoAmI(void*, const rcMethod& method, const rcParam::Array&, rcParam& result) {
    const rcConnectionInfo* info = method.getContext().getCurrentConnectionInfo();
    result.setStringValue(info->getUserName() + " " + info->getConnectionStr());
    return true;
}

class RemoteCall : public ::testing::Test {
protected:
    RemoteCall() : server(-1, -1) {}

    void SetUp() override {
        ASSERT_TRUE(server.isValid());
        auto add = [&](const char* name, rcMethod::Callback cb, const rcParam::Info* params,
                       rcMethod::Type type = rcMethod::IMMEDIATE) {
            server.registerMethod(
                rcMethod(server, name, cb, rcParamString::getType(), params, type));
        };
        add("Echo", echo, kOneString);
        add("Throw", thrower, kOneString);
        add("Later", later, rcMethod::getDudParamList(), rcMethod::DELAYED);
        add("WhoAmI", whoAmI, rcMethod::getDudParamList());
        loop = std::make_unique<ServerThread>(server);
        ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    }
    void TearDown() override {
        api.disconnect();
        loop.reset();
    }

    std::string call(const char* method, const char* value, bool expectOk = true,
                     unsigned timeoutMs = 5000) {
        std::string reply;
        EXPECT_EQ(api.call(0, method, value, true, reply, timeoutMs), expectOk)
            << method << "(" << value << "): " << reply;
        return reply;
    }

    rcServerContext server;
    std::unique_ptr<ServerThread> loop;
    rcAPI api{test::kClientVersion, 4};
};

TEST_F(RemoteCall, LoggedInClientCallsSynchronously) {
    EXPECT_EQ(call("_ping", ""), "");
    EXPECT_EQ(call("Echo", "a b\tc\nd\\e"), "a b\tc\nd\\e");
    std::string user;
    ASSERT_TRUE(CoUser::getEffectiveUser(user));
    const std::string who = call("WhoAmI", "");
    EXPECT_EQ(who.substr(0, user.size() + 1), user + " ");
    EXPECT_NE(who.find("[2023.3.0.226]"), std::string::npos) << who;
    EXPECT_TRUE(api.isConnected(true));
    EXPECT_EQ(api.getVersion(), (2023ull << 48) + (3ull << 32) + 226);
}

TEST_F(RemoteCall, AsynchronousCallThenSynchronousOneGetsItsOwnReply) {
    std::string reply = "untouched";
    EXPECT_TRUE(api.call(0, "Echo", "first", false, reply, 5000));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(api.call(0, "Unknown", "x", false, reply, 5000));
    EXPECT_EQ(call("Echo", "second"), "second");
}

TEST_F(RemoteCall, ThrownErrorsBecomeErrorRepliesAndTheConnectionStays) {
    struct Case {
        const char* kind;
        const char* text;
    };
    for (Case c : {Case{"int", "7"}, Case{"unsigned", "4000000000"}, Case{"char", "65"},
                   Case{"long long", "-5"}, Case{"CoException", "Node not found"},
                   Case{"std", "out of range"}, Case{"c string", "boom"},
                   Case{"null c string", "Unknown error"}, Case{"struct", "Unknown error"},
                   Case{"nothing", "refused: nothing"}}) {
        EXPECT_EQ(call("Throw", c.kind, false), c.text) << c.kind;
        EXPECT_EQ(api.getLastError(), c.text);
        EXPECT_FALSE(api.hasTimedOut());
    }
    EXPECT_EQ(call("Foo", "", false), "Unknown method: Foo");
    EXPECT_EQ(call("_ping", ""), "");
}

TEST_F(RemoteCall, ReplyTimeOutClosesTheConnectionSoTheLateReplyAnswersNothing) {
    const auto start = std::chrono::steady_clock::now();
    g_waitingClient = 0;
    const std::string reply = call("Later", "", false, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(api.hasTimedOut());
    char timedOut[128];
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_TIMEDOUT, timedOut, sizeof timedOut);
    EXPECT_EQ(reply, timedOut);
    EXPECT_FALSE(api.isConnected(false));

    ASSERT_TRUE(test::eventually([] { return g_waitingClient != 0; }));
    const unsigned id = g_waitingClient;
    ASSERT_TRUE(loop->runOnLoop([&] { server.returnFromDelayedCommand(id, true, "late"); }));
    EXPECT_EQ(call("Echo", "next", false), "Connection not established.");
    EXPECT_FALSE(api.hasTimedOut());

    ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    EXPECT_EQ(call("Echo", "fresh"), "fresh");
}

// A caller that expects a short answer bounds the reply: a longer one fails its call and
// closes the connection; the bound holds until changed.
TEST_F(RemoteCall, ReplyLongerThanTheCallersBoundFailsAndCloses) {
    const std::string big(5000, 'x');
    api.setMaxReplyLength(4096);
    std::string reply;
    EXPECT_FALSE(api.call(0, "Echo", big.c_str(), true, reply, 5000));
    EXPECT_NE(reply.find("Remote-call line too long"), std::string::npos) << reply;
    EXPECT_FALSE(api.isConnected(false));

    ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    EXPECT_EQ(call("Echo", "short"), "short");
    api.setMaxReplyLength(rcMaxLineLength);
    EXPECT_EQ(call("Echo", big.c_str()), big);
}

TEST_F(RemoteCall, StopFromAnotherThreadEndsTheWaitingCall) {
    struct Case {
        const char* message;
        std::string expected;
    };
    for (const Case& c :
         {Case{"Stopped by test", "Stopped by test"},
          Case{nullptr, CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED)}}) {
        if (!api.isConnected(false)) {
            ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000));
        }
        // Once the server has the request, the call is in progress and waits for its
        // reply.
        const int before = g_laterCalls.load();
        bool reached = false;
        std::thread stopper([&] {
            reached = test::eventually([&] { return g_laterCalls.load() != before; });
            api.stop(c.message);
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = call("Later", "", false, 20000);
        stopper.join();
        EXPECT_TRUE(reached) << "the call reached the server before the stop";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(reply, c.expected);
        EXPECT_TRUE(api.wasStopped());
        EXPECT_FALSE(api.hasTimedOut());
        EXPECT_FALSE(api.isConnected(false));
    }
}

// A stop while no call is in progress is forgotten: the next call is made and answered
// on the same connection. Within an operation of the owner's, between its connect and
// its call, the stop ends the call that follows at once, without sending it, and leaves
// the connection; and it ends a connect that follows.
TEST_F(RemoteCall, StopBetweenCallsIsForgottenUnlessAnOperationIsInProgress) {
    EXPECT_EQ(call("Echo", "before"), "before");
    api.stop("Stopped between calls");
    EXPECT_EQ(call("Echo", "after"), "after");
    EXPECT_FALSE(api.wasStopped());
    EXPECT_TRUE(api.isConnected(true));
    EXPECT_EQ(call("Echo", "again"), "again");

    {
        rcAPI::Operation operation(api);
        api.stop("Stopped during the operation");
        EXPECT_EQ(call("Echo", "unsent", false), "Stopped during the operation");
        EXPECT_TRUE(api.wasStopped());
        EXPECT_TRUE(api.isConnected(true));
        EXPECT_FALSE(api.connect("127.0.0.1", server.getPort(), 5000));
        EXPECT_EQ(api.getLastError(), "Stopped during the operation");
        EXPECT_TRUE(api.wasStopped());
    }
    ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    EXPECT_EQ(call("Echo", "once more"), "once more");
}

// A stop ends the operations that were in progress when it came, whichever thread began
// them, and none that began after it. Made between two waits, it fails the next call of
// the operation in progress, while another thread's call made after it is answered. Made
// while another thread's call waits for its reply, it ends that call, which closes the
// connection: the operation in progress then fails its connect, while another thread's
// connect made after the stop connects.
TEST_F(RemoteCall, StopEndsTheOperationsInProgressAndNoneThatBeganAfterIt) {
    const auto inAnotherThread = [](const std::function<void()>& job) {
        std::thread thread(job);
        thread.join();
    };
    {
        rcAPI::Operation inProgress(api);
        api.stop("Stopped by test");
        std::string reply;
        bool answered = false;
        inAnotherThread([&] { answered = api.call(0, "Echo", "after", true, reply, 5000); });
        EXPECT_TRUE(answered) << reply;
        EXPECT_EQ(reply, "after");
        EXPECT_EQ(call("Echo", "unsent", false), "Stopped by test");
        EXPECT_TRUE(api.isConnected(true));
    }
    {
        rcAPI::Operation inProgress(api);
        const int before = g_laterCalls.load();
        std::string reply;
        std::thread waiting([&] { api.call(0, "Later", "", true, reply, 20000); });
        // The call is in progress once the server has it; EXPECT, for `waiting` is joined
        // below either way.
        EXPECT_TRUE(test::eventually([&] { return g_laterCalls.load() != before; }));
        api.stop("Stopped by test");
        waiting.join();
        EXPECT_EQ(reply, "Stopped by test");
        EXPECT_FALSE(api.isConnected(false));
        EXPECT_FALSE(api.connect("127.0.0.1", server.getPort(), 5000));
        EXPECT_EQ(api.getLastError(), "Stopped by test");
        bool connected = false;
        inAnotherThread([&] { connected = api.connect("127.0.0.1", server.getPort(), 5000); });
        EXPECT_TRUE(connected) << api.getLastError();
        EXPECT_EQ(call("Echo", "unsent", false), "Stopped by test");
    }
    EXPECT_EQ(call("Echo", "once more"), "once more");
}

// An operation's own stop ends that operation alone: its call waiting for a reply (which
// closes the connection), and every later connect and call of it, also one made after a
// disconnect; another thread's operation, begun before the stop, connects and calls on.
TEST_F(RemoteCall, AnOwnStopEndsItsOperationAloneWhereverItWaits) {
    rcAPI::OperationStop own;
    std::string reply;
    bool othersAnswered = false;
    {
        rcAPI::Operation other(api);
        const int before = g_laterCalls.load();
        std::thread waiting([&] {
            rcAPI::Operation mine(api, &own);
            api.call(0, "Later", "", true, reply, 20000);
        });
        EXPECT_TRUE(test::eventually([&] { return g_laterCalls.load() != before; }));
        api.stop(own, "Ended by test");
        waiting.join();
        EXPECT_EQ(reply, "Ended by test");
        EXPECT_FALSE(api.isConnected(false));
        othersAnswered = api.connect("127.0.0.1", server.getPort(), 5000) &&
                         api.call(0, "Echo", "other", true, reply, 5000);
        EXPECT_TRUE(othersAnswered) << reply;
        EXPECT_EQ(reply, "other");
    }
    std::thread later([&] {
        rcAPI::Operation mine(api, &own);
        EXPECT_EQ(call("Echo", "unsent", false), "Ended by test");
        api.disconnect();
        EXPECT_FALSE(api.connect("127.0.0.1", server.getPort(), 5000));
        EXPECT_EQ(api.getLastError(), "Ended by test");
    });
    later.join();
    ASSERT_TRUE(api.connect("127.0.0.1", server.getPort(), 5000)) << api.getLastError();
    EXPECT_EQ(call("Echo", "once more"), "once more");
}

// A reply larger than one receive comes in several, each waiting only for what is left
// of the call's time.
TEST_F(RemoteCall, ReplyOfManyReceivesArrivesWhole) {
    std::string big(3u * 1024u * 1024u, 'x');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    EXPECT_EQ(call("Echo", big.c_str(), true, 20000), big);
    EXPECT_EQ(call("Echo", "small"), "small");
}

TEST_F(RemoteCall, ClientThatNeverConnectedFailsTheCredentialsCheck) {
    rcAPI fresh;
    std::string reply;
    EXPECT_FALSE(fresh.call(0, "_ping", "", true, reply, 1000));
    char expected[80];
    std::snprintf(expected, sizeof expected, "Credentials %d:%d do not match connection's -1:-1",
                  static_cast<int>(geteuid()), static_cast<int>(getegid()));
    EXPECT_EQ(reply, expected);
    EXPECT_FALSE(fresh.isConnected(false));
}

TEST_F(RemoteCall, ChangedEffectiveUserFailsTheCallAndCloses) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the effective user";
    ASSERT_EQ(seteuid(65534), 0);
    std::string reply;
    const bool ok = api.call(0, "_ping", "", true, reply, 1000);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_FALSE(ok);
    char expected[80];
    std::snprintf(expected, sizeof expected, "Credentials 65534:%d do not match connection's 0:%d",
                  static_cast<int>(getegid()), static_cast<int>(getegid()));
    EXPECT_EQ(reply, expected);
    EXPECT_FALSE(api.isConnected(false));
}

TEST_F(RemoteCall, LoginRefusedByTheServerFailsTheConnect) {
    struct Refusing : rcServerContext {
        Refusing() : rcServerContext(-1, -1) {}
        bool acceptConnectionInfo(const rcConnectionInfo&) override { return false; }
    } refusing;
    ServerThread refusingLoop(refusing);
    rcAPI other(test::kClientVersion, 4);
    EXPECT_FALSE(other.connect("127.0.0.1", refusing.getPort(), 5000));
    EXPECT_EQ(other.getLastError(), "Authentication failed");
    EXPECT_FALSE(other.isConnected(false));
}

// A peer that speaks the protocol without a login method, answering `loginAnswer` to the
// first line and `callAnswer` to the second; it keeps the lines it was sent.
void oldServer(int listener, const char* loginAnswer, std::vector<std::string>* lines,
               const char* callAnswer) {
    test::Fd peer(::accept(listener, nullptr, nullptr));
    char buffer[8192];
    std::string received;
    for (const std::string& answer : {std::string(loginAnswer), std::string(callAnswer)}) {
        while (received.find('\n') == std::string::npos) {
            if (!test::readableWithin(peer.get(), 5000))
                return;
            const ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<size_t>(n));
        }
        const size_t end = received.find('\n') + 1;
        lines->push_back(received.substr(0, end));
        received.erase(0, end);
        test::writeAll(peer.get(), answer.data(), answer.size());
    }
}

TEST(rcAPI, ServerWithoutALoginMethodIsAccepted) {
    for (const char* answer :
         {"error Unknown method: _login\n", "error Unknown method: '_login'.\n"}) {
        int port = 0;
        test::Fd listener = test::listenLoopback(4, &port);
        std::vector<std::string> lines;
        std::thread peer(oldServer, listener.get(), answer, &lines, "ok pong\n");
        rcAPI api(test::kClientVersion, 4);
        EXPECT_TRUE(api.connect("127.0.0.1", port, 5000)) << answer << api.getLastError();
        std::string reply;
        EXPECT_TRUE(api.call(0, "_ping", "", true, reply, 5000));
        EXPECT_EQ(reply, "pong");
        api.disconnect();
        peer.join();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("sync 0 _login StrUserName ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("StrPassword 0 StrProcessName "), std::string::npos);
        EXPECT_NE(lines[0].find("ULongVersion 17 0x7e70003000000e2\n"), std::string::npos);
        EXPECT_EQ(lines[1], "sync 0 _ping \n");
    }
}

// A server that fails a call without a word: the failure still says what failed.
TEST(rcAPI, ErrorReplyWithoutATextStillSaysWhatFailed) {
    int port = 0;
    test::Fd listener = test::listenLoopback(4, &port);
    std::vector<std::string> lines;
    std::thread peer(oldServer, listener.get(), "ok\n", &lines, "error \n");
    rcAPI api(test::kClientVersion, 4);
    ASSERT_TRUE(api.connect("127.0.0.1", port, 5000)) << api.getLastError();
    std::string reply;
    EXPECT_FALSE(api.call(0, "_ping", "", true, reply, 5000));
    EXPECT_EQ(reply, "_ping failed on the server, which gave no reason");
    EXPECT_EQ(api.getLastError(), reply);
    EXPECT_TRUE(api.isConnected(false)) << "an error reply leaves the connection up";
    api.disconnect();
    peer.join();
}

TEST(rcAPI, StopFromAnotherThreadEndsAWaitingConnect) {
    // A listener whose queue is full drops new connection requests: the connect waits.
    int port = 0;
    test::Fd listener = test::listenLoopback(0, &port);
    std::vector<test::Fd> queued;
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    rcAPI api;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        api.stop("Stopped while connecting");
    });
    const auto start = std::chrono::steady_clock::now();
    const bool connected = api.connect("127.0.0.1", port, 10000);
    stopper.join();
    if (connected)
        GTEST_SKIP() << "the system took the connection at once";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(api.wasStopped());
    EXPECT_EQ(api.getLastError(), "Stopped while connecting");
}

// A connection that cannot come is waited for as long as the caller said, to the
// millisecond, and reported as a time-out, not as a refusal.
TEST(rcAPI, ConnectTimeOutIsWaitedToTheMillisecondAndReportedAsTimedOut) {
    const test::FullListener full = test::fullListener();
    ASSERT_NE(full.port, 0);
    for (unsigned timeoutMs : {500u, 1500u}) {
        rcAPI api;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(api.connect("127.0.0.1", full.port, timeoutMs)) << timeoutMs;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), timeoutMs);
        EXPECT_TRUE(api.hasTimedOut()) << timeoutMs;
        EXPECT_EQ(api.getLastError(), StringUtil::errnoText(ETIMEDOUT)) << timeoutMs;
    }
}

// stop() reads the socket of a connect in progress in another thread: either the connect
// ends with the stop's message, or it connects and a stop that came after it is
// forgotten, unless it reaches the call that follows while that is in progress. (Run
// under ThreadSanitizer: the socket is set by the connecting thread while the stopping
// one reads it.)
TEST_F(RemoteCall, StopRacingAConnectEndsItOrIsForgotten) {
    for (int i = 0; i < 200; ++i) {
        rcAPI other(test::kClientVersion, 4);
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            for (int n = 0; n < 100000 && !done; ++n) {
                other.stop("Stopped by test");
                std::this_thread::yield();
            }
        });
        const bool connected = other.connect("127.0.0.1", server.getPort(), 5000);
        done = true;
        stopper.join();
        if (!connected) {
            EXPECT_EQ(other.getLastError(), "Stopped by test");
            EXPECT_TRUE(other.wasStopped());
            continue;
        }
        std::string reply;
        if (!other.call(0, "Echo", "x", true, reply, 5000)) {
            EXPECT_EQ(reply, "Stopped by test");
            EXPECT_EQ(other.getStopMessage(), "Stopped by test");
        }
    }
}

TEST(rcAPI, ConnectFailureReportsTheSocketError) {
    int port = 0;
    { test::listenLoopback(1, &port); }  // a port nobody listens on any more
    rcAPI api;
    EXPECT_FALSE(api.connect("127.0.0.1", port, 2000));
    EXPECT_EQ(api.getLastError(), StringUtil::errnoText(ECONNREFUSED));
    EXPECT_FALSE(api.wasStopped());
    std::string reply;
    EXPECT_FALSE(api.call(0, "_ping", "", true, reply, 100));
}

}  // namespace
}  // namespace Vantle
