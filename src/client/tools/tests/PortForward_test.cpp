// A server elsewhere reached through a port forward of this host (as `ssh -L` makes one):
// the server runs on another host of a virtual network (VirtualNetwork.h), the forwarder
// (the fault proxy, forwarding plainly) listens on loopback here. Named by the forward's
// address and port, the server is the one there, whatever ports its description gives;
// its frames go where the description's frame port is forwarded too, and never to another
// user's listener on that port of this host. Each case runs both ways round, in fresh
// processes as users run the tools and in a client of this process that lives on.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FramePathTest.h"
#include "PlatformBodies.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"

namespace Vantle::test {
namespace {

// A port of the server's host that only the test's servers use: the host is a network
// namespace of this test's own.
const int kDescribedNodePort = 17549;

using PortForward = FramePathTest;

// The server's description names a node port where another server of its host listens:
// named by the forward, the server is reached through it on one connection, asked who it
// is once, and the other server gets nothing; looked up by its storage ID, the server is
// sought where its description says, and the one answering there is refused as another
// server before anything else is asked of it.
TEST_F(PortForward, ANamedForwardIsTheServerWhateverNodePortItsDescriptionGives) {
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    for (bool impostorFirst : {false, true}) {
        SCOPED_TRACE(impostorFirst ? "the server at the described port first"
                                   : "the real server first");
        TestServer* real = nullptr;
        TestServer* described = nullptr;
        // A port of its own for each round: the last one's may still be in TIME_WAIT.
        const int describedPort = kDescribedNodePort + (impostorFirst ? 1 : 0);
        auto startReal = [&] {
            real = &serveElsewhere({"--storage-id", "far-0001", "--described-node-port",
                                    std::to_string(describedPort), "--announce-every-ms", "1000"});
        };
        auto startDescribed = [&] {
            described = &serveElsewhere({"--storage-id", "near-0001", "--node-port",
                                         std::to_string(describedPort), "--no-discovery"});
        };
        if (impostorFirst) {
            startDescribed();
            startReal();
        } else {
            startReal();
            startDescribed();
        }
        ASSERT_TRUE(real->started() && described->started());
        FaultProxy& proxy = forward(real->nodePort());
        const std::string named = "127.0.0.1:" + std::to_string(proxy.port());

        size_t seen = real->requests().size();
        ToolRun run = tool("vantle_get_display_name", {"-h", named, "-n", "root"});
        EXPECT_EQ(run.out, "Root\n") << run.err;
        EXPECT_EQ(run.status, 0);
        Reached reached = reachedSince(*real, seen);
        EXPECT_EQ(reached.connections.size(), 1u) << "one remote-call connection";
        EXPECT_EQ(reached.descriptions, 1) << "one description";
        run = tool("vantle_ping", {"-h", named, "-t", "2000"});
        EXPECT_EQ(run.out, "Ping to Vantle host '" + named + "' successful.\n") << run.err;
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            seen = real->requests().size();
            VantleServerHandle first{VantleServerId(named.c_str())};
            VantleStr storage;
            EXPECT_TRUE(first.getStorageId(storage)) << first.lastError();
            EXPECT_STREQ(storage.c_str(), "far-0001");
            VantleServerHandle second{VantleServerId(named.c_str())};
            VantleNodeHandle root;
            EXPECT_TRUE(second.getRootNode(root)) << second.lastError();
            EXPECT_TRUE(first.ping(2000)) << first.lastError();
            reached = reachedSince(*real, seen);
            EXPECT_EQ(reached.connections.size(), 1u) << "one connection for both handles";
            EXPECT_EQ(reached.descriptions, 1);
        }
        EXPECT_TRUE(described->methods().empty()) << "the server at the described port was "
                                                     "reached through the forward";

        // By its storage ID the server is where its description says, and that is another.
        const std::string there = "The server at 10.99.0.1:" + std::to_string(describedPort) +
                                  " is 'near-0001', not 'far-0001'";
        run = tool("vantle_ping", {"-s", "far-0001", "-t", "2000"});
        EXPECT_EQ(run.err, "Ping to Vantle host 'far-0001' failed: " + there + ".\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(described->methods(), (std::vector<std::string>{"_login", "GetDaemonInfo"}));
        stopAll();
    }
}

// With the frame port forwarded as well (its number as the description gives it), frames
// go through that forward to the server.
TEST_F(PortForward, FramesGoThroughTheForwardOfTheFramePort) {
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    // The frame port's forward first, its target set once the server runs: the server's
    // description names the forward's port.
    _forwards.push_back(std::make_unique<FaultProxy>(
        0, std::vector<std::string>{"--target-host", VirtualNetwork::address(1)}));
    FaultProxy& frames = *_forwards.back();
    ASSERT_TRUE(frames.started()) << frames.error();
    TestServer& real = serveElsewhere({"--storage-id", "far-0001", "--described-frame-port",
                                       std::to_string(frames.port()), "--no-discovery"});
    ASSERT_TRUE(real.started());
    ASSERT_TRUE(frames.setTarget(real.port("frame"))) << frames.error();
    const FaultProxy& node = forward(real.nodePort());
    expectFramesThrough("127.0.0.1:" + std::to_string(node.port()), real);
}

// With only the node port forwarded (on its own number or another), or the frame port
// forwarded on another number than its own, the frames go where nothing listens: the
// failure names the frame port and the server and says to forward that port on its own
// number, while node calls work. A server of this host whose frame port is closed fails
// with the connection's own error.
TEST_F(PortForward, AFrameThroughAForwardThatLacksTheFramePortSaysToForwardIt) {
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    const struct Case {
        const char* name;
        bool sameNumber;  // the node port forwarded on its own number
        bool framesToo;   // the frame port forwarded as well, on another number
        bool here;        // a server of this host, not forwarded
    } cases[] = {
        {"the node port alone, on its own number", true, false, false},
        {"the node port alone, on another number", false, false, false},
        {"both ports, on other numbers", false, true, false},
        {"a server of this host, its frame port closed", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int nodePort = freePort();
        const int framePort = freePort();
        // The server elsewhere listens on its frame port there; the one of this host says
        // it does, and does not.
        const std::vector<std::string> ports = {"--node-port",
                                                std::to_string(nodePort),
                                                c.here ? "--described-frame-port" : "--frame-port",
                                                std::to_string(framePort),
                                                "--display-name",
                                                "Stage",
                                                "--no-discovery"};
        TestServer& server = c.here ? serveOn("127.0.0.1", "", ports) : serveElsewhere(ports);
        ASSERT_TRUE(server.started());
        int named = nodePort;
        if (!c.here) {
            named = forward(c.sameNumber ? nodePort : 0, nodePort).port();
            if (c.framesToo)
                forward(0, framePort);
        }
        const std::string host = "127.0.0.1:" + std::to_string(named);
        const std::string why =
            c.here ? textOf(ECONNREFUSED)
                   : "nothing listens on 127.0.0.1:" + std::to_string(framePort) +
                         ", the frame port of server 'Stage'; forward the frame port " +
                         std::to_string(framePort) + " as well, on the same number";
        ToolRun run = tool("vantle_get_display_name", {"-h", host, "-n", "root"});
        EXPECT_EQ(run.out, "Root\n") << run.err;
        run = tool("vantle_rw_frame",
                   {"-h", host, "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("out.raw")});
        EXPECT_EQ(run.err, "Error: Unable to read frame 0: " + why + "\n\n");
        EXPECT_EQ(run.status, 1);
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleServerHandle handle{VantleServerId(host.c_str())};
            VantleNodeHandle root;
            EXPECT_TRUE(handle.getRootNode(root)) << handle.lastError();
            std::vector<char> frame(16);
            for (int i = 0; i < 2; ++i) {
                EXPECT_FALSE(handle.readFrame("f0", frame.data(), frame.size(), nullptr, nullptr));
                EXPECT_EQ(std::string(handle.lastError()), why) << "call " << i;
            }
        }
        EXPECT_EQ(reachedSince(server, 0).frames, 0);
        stopAll();
    }
}

// Frames go through forwards of both ports on their own numbers: one process that carries
// both (as `ssh -L` does) or one process per port (as a container runtime's proxies).
TEST_F(PortForward, FramesGoThroughForwardsOfBothPortsOnTheirOwnNumbers) {
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    expectFramesThroughForwardsOfBothPorts({});
}

// With only the node port forwarded, the frame port the description gives is, on this
// host, another user's server's: frames are neither read from it nor written to it, and
// the failure says who listens there and what to do.
using PortForwardToAnotherUser = FramePathTest;

TEST_F(PortForwardToAnotherUser, FramesNeverGoToAnotherUsersListenerOnTheFramePort) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    for (bool theirsFirst : {true, false}) {
        SCOPED_TRACE(theirsFirst ? "the other user's server first" : "the real server first");
        // A port of this host for the other user's frame port, which the real server's
        // description names: nothing else of this test's namespace binds it.
        int framePort = 0;
        listenLoopback(1, &framePort);
        std::unique_ptr<TestServer> theirs;
        auto startTheirs = [&] {
            theirs = std::make_unique<TestServer>(
                TestServerLauncher{other->launcher(), other->uid(), other->gid()},
                std::vector<std::string>{"--frame-port", std::to_string(framePort),
                                         "--no-discovery"});
            ASSERT_TRUE(theirs->started()) << theirs->error();
        };
        TestServer* real = nullptr;
        auto startReal = [&] {
            real = &serveElsewhere({"--storage-id", "far-0001", "--described-frame-port",
                                    std::to_string(framePort), "--no-discovery"});
        };
        if (theirsFirst) {
            startTheirs();
            startReal();
        } else {
            startReal();
            startTheirs();
        }
        ASSERT_TRUE(real->started() && theirs != nullptr && theirs->started());
        const FaultProxy& node = forward(real->nodePort());
        const std::string named = "127.0.0.1:" + std::to_string(node.port());
        const std::string refused = "Not sending frames to 127.0.0.1:" + std::to_string(framePort) +
                                    ": the frame port is listened on by vtsother, not by root, "
                                    "who listens on node port " +
                                    std::to_string(node.port()) + "; forward the frame port " +
                                    std::to_string(framePort) + " as well";
        dir().write("in_0.raw", clipFrames(3, 'w'));
        ToolRun run = tool("vantle_rw_frame", {"-h", named, "-n", kClip, "-i", "-1", "-w", "-S",
                                               "16", "-f", dir().file("in.raw")});
        EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1);
        run = tool("vantle_rw_frame",
                   {"-h", named, "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("out.raw")});
        EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(::access(dir().file("out_0.raw").c_str(), F_OK), -1);
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleServerHandle server{VantleServerId(named.c_str())};
            std::vector<char> frame(16);
            EXPECT_FALSE(server.readFrame("f0", frame.data(), frame.size(), nullptr, nullptr));
            EXPECT_EQ(std::string(server.lastError()), refused);
            EXPECT_FALSE(server.writeFrame("f0", frame.data(), frame.size()));
            EXPECT_EQ(std::string(server.lastError()), refused);
        }
        EXPECT_EQ(reachedSince(*theirs, 0).frames, 0) << "the other user's server got frames";
        EXPECT_TRUE(theirs->methods().empty());
        EXPECT_EQ(reachedSince(*real, 0).frames, 0);
        theirs.reset();
        stopAll();
    }
}

// A server of this host run by root, named by its own address and port: another user
// holding the frame port its description names is refused, and the refusal says so, not
// that a forward lacks the port, once (also where warnings are shown).
TEST_F(PortForwardToAnotherUser, AnotherUsersFramePortBesideALocalServerIsRefusedAsSuch) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    const int nodePort = freePort();
    const int framePort = freePort();
    const TestServer theirs(TestServerLauncher{other->launcher(), other->uid(), other->gid()},
                            {"--frame-port", std::to_string(framePort), "--no-discovery"});
    ASSERT_TRUE(theirs.started()) << theirs.error();
    TestServer& ours =
        serveOn("127.0.0.1", "",
                {"--node-port", std::to_string(nodePort), "--described-frame-port",
                 std::to_string(framePort), "--display-name", "Stage", "--no-discovery"});
    ASSERT_TRUE(ours.started());
    const std::string named = "127.0.0.1:" + std::to_string(nodePort);
    const std::string refused = "Not sending frames to 127.0.0.1:" + std::to_string(framePort) +
                                ": another user, vtsother, holds the frame port; node port " +
                                std::to_string(nodePort) + " is served by root";
    for (const char* level : {"ZK_MSG_LEVEL=warn", "ZK_MSG_LEVEL=user"}) {
        SCOPED_TRACE(level);
        const ToolRun run =
            tool("vantle_rw_frame",
                 {"-h", named, "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("out.raw")},
                 {level});
        EXPECT_EQ(run.err, "Error: Unable to read frame 0: " + refused + "\n\n");
        EXPECT_EQ(run.out.find("Not sending"), std::string::npos) << run.out;
        EXPECT_EQ(run.status, 1);
    }
    {
        LongLivedClient client(*this);
        ASSERT_TRUE(client.started);
        VantleServerHandle server{VantleServerId(named.c_str())};
        std::vector<char> frame(16);
        EXPECT_FALSE(server.writeFrame("f0", frame.data(), frame.size()));
        EXPECT_EQ(std::string(server.lastError()), refused);
    }
    EXPECT_EQ(reachedSince(theirs, 0).frames, 0) << "the other user's server got frames";
    EXPECT_TRUE(theirs.requests().empty());
}

// The forwards of another user carry the frames of root's tools as their own: who took a
// frame connection is the user who listens on the node port.
TEST_F(PortForwardToAnotherUser, FramesGoThroughAnotherUsersForwardsOfBothPorts) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    expectFramesThroughForwardsOfBothPorts(other->launcher());
}

// The other user's frame port comes and goes, taking one connection each time it is
// there: a connection may reach it after a look at who listens there found nobody, and
// the look after it may find nobody again. Who took the connection is asked of the
// connection itself, so the listener gets no byte of a request in hundreds of writes,
// each on a new data connection, while many of them do reach it.
TEST_F(PortForwardToAnotherUser, AFramePortListenerThatComesAndGoesGetsNoByte) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    const int framePort = freePort();
    const TestServer theirs(TestServerLauncher{other->launcher(), other->uid(), other->gid()},
                            {"--frame-port", std::to_string(framePort), "--frame-port-blinks",
                             "100", "--no-discovery"});
    ASSERT_TRUE(theirs.started()) << theirs.error();
    TestServer& real = serveElsewhere({"--storage-id", "far-0001", "--described-frame-port",
                                       std::to_string(framePort), "--no-discovery"});
    ASSERT_TRUE(real.started());
    const std::string named = "127.0.0.1:" + std::to_string(forward(real.nodePort()).port());
    const std::string refused = "Not sending frames to 127.0.0.1:" + std::to_string(framePort);
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    constexpr int kRuns = 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int runs = 0;
    int taken = 0;  // connections the other user's listener took
    std::vector<char> frame(16, 'w');
    for (; runs < kRuns && std::chrono::steady_clock::now() < deadline; ++runs) {
        VantleServerHandle server{VantleServerId(named.c_str())};
        EXPECT_FALSE(server.writeFrame("f0", frame.data(), frame.size())) << "run " << runs;
        taken += std::string(server.lastError()).rfind(refused, 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(taken, 0) << "of " << runs << ": the listener took no connection";
    EXPECT_EQ(reachedSince(theirs, 0).frames, 0) << "of " << runs << " writes";
    EXPECT_TRUE(theirs.requests().empty());
    EXPECT_EQ(reachedSince(real, 0).frames, 0);
}

}  // namespace
}  // namespace Vantle::test
