// A server named by a host name, with the project's test name server (TestNameServer.h)
// as the only one the resolver asks: one that does not answer, one whose answer changes,
// and one that answers late. The name is looked up once per connection attempt, and that
// one address serves the pool's key, the remote calls and the frames of the attempt; a
// stop ends the wait for it, and the calls that come while it is looked up wait for that
// one look-up. Each test runs again in a child process, whose thread has the
// private resolver configuration; the tools it starts inherit it, and so does the client
// of that process that lives on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoNetworkDispatcher.h"
#include "ProcessCounts.h"
#include "RunningTool.h"
#include "SocketTestSupport.h"
#include "TestNameServer.h"
#include "ThreadTestSupport.h"
#include "ToolTestSupport.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "VirtualNetwork.h"
#include "seams/NameLookUpSeam.h"

namespace Vantle::test {
namespace {

const char* const kSilent = "vts-silent.test";
const char* const kMoving = "vts-moving.test";
const char* const kSlow = "vts-slow.test";
const char* const kSlowToo = "vts-slow-too.test";
// How late the slow name server answers, and how long the resolver waits for it.
const int kSlowAnswerMs = 2000;
const int kSlowResolverSec = 4;
// How long the resolver waits for a name nobody answers: beyond the test, whose calls
// never wait for it.
const int kSilentResolverSec = 30;
// The calls of the stop-and-retry loop.
const int kStoppedCalls = 50;
// The ports of the servers on the other hosts: the hosts are network namespaces of this
// test's own, where nothing else binds.
const int kNodePort = 17549;
const int kFramePort = 17550;

class NameLookup : public ToolTest {
protected:
    // In the test program itself: runs the test again in a child and gives true. In that
    // child: starts the name server, points the resolver at it (which waits
    // `resolverTimeoutSec` for an answer), and gives false.
    bool ranInChild(int resolverTimeoutSec = 1) {
        if (ranInChildUnlessRoot("a name server of the test's own"))
            return true;
        names = std::make_unique<TestNameServer>();
        if (!names->ok()) {
            ADD_FAILURE() << names->error();
            return true;
        }
        std::string error;
        if (!TestNameServer::enterPrivateResolver(error, resolverTimeoutSec)) {
            ADD_FAILURE() << error;
            return true;
        }
        return false;
    }

    // HOST:PORT of a name the name server answers late, with an address where nothing ever
    // accepts a connection (a listener whose queue is full drops every request).
    std::string slowlyAnsweredName() {
        unaccepting = fullListener();
        EXPECT_GE(unaccepting.queued.get(), 0) << "no listener with a full queue";
        names->answer(kSlow, {"127.0.0.1"}, kSlowAnswerMs);
        writeNetworkConfig(0);
        return std::string(kSlow) + ":" + std::to_string(unaccepting.port);
    }

    std::unique_ptr<TestNameServer> names;
    FullListener unaccepting;
};

// A name server that does not answer is asked once by each tool run, whatever the ID
// names with the host (a port, a database, nothing), and the run fails with the resolver's
// reason; a client that lives on asks once per operation that connects, and once for each
// new handle.
TEST_F(NameLookup, ASilentNameServiceIsAskedOncePerConnectionAttempt) {
    if (ranInChild())
        return;
    startServer();
    // What one look-up of the name gives, as this process's resolver says it.
    std::string reason;
    {
        const int before = names->lookUps(kSilent);
        VantleClient client;
        ASSERT_TRUE(client.init());
        VantleServerHandle probe{VantleServerId((std::string(kSilent) + ":1").c_str())};
        VantleNodeHandle root;
        EXPECT_FALSE(probe.getRootNode(root));
        reason = probe.lastError();
        EXPECT_EQ(names->lookUps(kSilent), before + 1);
    }
    const std::string refused = "Cannot resolve host name '" + std::string(kSilent) + "': ";
    ASSERT_EQ(reason.rfind(refused, 0), 0u) << reason;
    for (const std::string& host :
         {std::string(kSilent) + ":" + std::to_string(server().nodePort()), std::string(kSilent),
          std::string(kSilent) + ":PELIX"}) {
        SCOPED_TRACE(host);
        const int before = names->lookUps(kSilent);
        const ToolRun run = tool("vantle_get_root_node", {"-h", host});
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(names->lookUps(kSilent), before + 1) << "one look-up of the name per run";
    }
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    const std::string named = std::string(kSilent) + ":" + std::to_string(server().nodePort());
    int before = names->lookUps(kSilent);
    VantleServerHandle server{VantleServerId(named.c_str())};
    VantleNodeHandle root;
    for (int i = 1; i <= 2; ++i) {
        EXPECT_FALSE(server.getRootNode(root));
        EXPECT_EQ(std::string(server.lastError()), reason);
        EXPECT_EQ(names->lookUps(kSilent), before + i) << "one look-up per connect";
    }
    before = names->lookUps(kSilent);
    VantleServerHandle another{VantleServerId(named.c_str())};
    EXPECT_FALSE(another.ping(1000));
    EXPECT_EQ(names->lookUps(kSilent), before + 1);
}

// A name whose address changes after its first answer: the remote calls and the frames of
// a tool run go to the first answer's host alone, from one look-up; the next run asks
// again and goes to the new one. So do a handle of a client that lives on, and its frames.
TEST_F(NameLookup, OneLookUpServesTheRemoteCallsAndTheFramesOfAnAttempt) {
    if (ranInChild())
        return;
    VirtualNetwork network;
    ASSERT_TRUE(network.ok());
    std::vector<std::unique_ptr<TestServer>> servers;
    for (int host : {1, 2}) {
        const std::string path = network.addHost(host);
        ASSERT_FALSE(path.empty());
        servers.push_back(std::make_unique<TestServer>(
            std::vector<std::string>{"--address", VirtualNetwork::address(host),
                                     "--network-namespace", path, "--node-port",
                                     std::to_string(kNodePort), "--frame-port",
                                     std::to_string(kFramePort), "--storage-id",
                                     "host-" + std::to_string(host), "--no-discovery"},
            std::vector<std::string>{"ZK_NETWORK_CFG_FILE=" + dir().file("server.cfg")}));
        ASSERT_TRUE(servers.back()->started()) << servers.back()->error();
    }
    writeNetworkConfig(0);
    const TestServer& first = *servers[0];
    const TestServer& second = *servers[1];
    const std::string named = std::string(kMoving) + ":" + std::to_string(kNodePort);
    names->answer(kMoving, {"10.99.0.1", "10.99.0.2"});

    std::string frames(48, 'm');
    dir().write("in_0.raw", frames);
    ToolRun run = tool("vantle_rw_frame", {"-h", named, "-n", "clip 1", "-i", "-1", "-w", "-S",
                                           "16", "-f", dir().file("in.raw")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names->lookUps(kMoving), 1);
    bool framesThere = false;
    for (const LoggedRequest& request : first.requests())
        framesThere =
            framesThere || (request.channel == "frame" && request.line.rfind("WriteFrame", 0) == 0);
    EXPECT_TRUE(framesThere) << "the frames went with the remote calls";
    EXPECT_TRUE(second.requests().empty()) << "nothing of the run went to the name's new address";

    run = tool("vantle_get_storage_id", {"-h", named});
    EXPECT_EQ(run.out, "host-2\n") << run.err;
    EXPECT_EQ(names->lookUps(kMoving), 2);

    names->answer(kMoving, {"10.99.0.1", "10.99.0.2"});
    LongLivedClient client(*this);
    ASSERT_TRUE(client.started);
    const size_t secondSeen = second.requests().size();
    VantleServerHandle server{VantleServerId(named.c_str())};
    VantleStr storage;
    EXPECT_TRUE(server.getStorageId(storage)) << server.lastError();
    EXPECT_STREQ(storage.c_str(), "host-1");
    VantleNodeHandle clip(server, "clip 1");
    const std::string written(16, 'l');
    EXPECT_TRUE(clip.writeFrame(0, written.data(), written.size())) << server.lastError();
    std::vector<char> frame(16);
    EXPECT_TRUE(clip.readFrame(0, frame.data(), frame.size(), true)) << server.lastError();
    EXPECT_EQ(std::string(frame.data(), frame.size()), written);
    EXPECT_EQ(names->lookUps(kMoving), 3) << "one look-up for the handle";
    EXPECT_EQ(second.requests().size(), secondSeen) << "the handle's frames went with its calls";
}

// A name server that answers late (2 s), with an address where nothing ever accepts a
// connection (a listener whose queue is full drops every request): a stop that comes while
// the name is looked up ends the call at once, saying it was stopped, whether the handle's
// stop() or the API's last stop, rather than when the look-up and then the connect's time-
// out are over (2 s and 5 s more). The look-up is asked once, and runs on by itself. (Each
// case names a host of its own: a call of the same name while its look-up runs on would
// wait for that look-up.)
TEST_F(NameLookup, AStopDuringASlowNameLookUpEndsTheCallAtOnce) {
    if (ranInChild(kSlowResolverSec))
        return;
    const std::string named = slowlyAnsweredName();
    names->answer(kSlowToo, {"127.0.0.1"}, kSlowAnswerMs);
    const std::string port = named.substr(named.rfind(':'));
    const struct {
        const char* name;
        const char* host;
        bool lastStop;
        const char* reason;
    } cases[] = {{"the handle's stop", kSlow, false, "stopped by the test"},
                 {"the API's last stop", kSlowToo, true, "The client API was stopped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("ZK_NETWORK_CFG_FILE", dir().file("network.cfg").c_str(), 1);
        ASSERT_TRUE(VantleClientInit());
        auto server = std::make_unique<VantleServerHandle>(VantleServerId((c.host + port).c_str()));
        const int before = names->lookUps(c.host);
        bool answered = true;
        std::string reason;
        std::chrono::steady_clock::time_point ended;
        std::thread caller([&] {
            answered = server->ping(30000);
            ended = std::chrono::steady_clock::now();
            reason = server->lastError();
        });
        const bool asked = eventually([&] { return names->lookUps(c.host) > before; });
        const auto stopped = std::chrono::steady_clock::now();
        if (c.lastStop)
            VantleClientUninit();
        else
            server->stop(c.reason);
        caller.join();
        if (!c.lastStop)
            VantleClientUninit();
        server.reset();
        ASSERT_TRUE(asked) << "the name was never looked up";
        EXPECT_FALSE(answered);
        EXPECT_EQ(reason, c.reason);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - stopped).count(),
                  kSlowAnswerMs / 2)
            << "ms: the call waited for the name service";
        EXPECT_EQ(names->lookUps(c.host), before + 1);
    }
}

// A name nobody answers, and a call of a handle that is stopped while the name is looked
// up and made again, 50 times: one look-up of the name serves every call that comes while
// it runs, whatever stops them, and the process's threads and descriptors stay as they were
// after the first call (each stopped call left a look-up of its own, a thread with its
// socket, until the resolver gave up: it took the process to a thousand of each).
TEST_F(NameLookup, StoppedAndRetriedCallsOfANameNobodyAnswersShareOneLookUp) {
    if (ranInChild(kSilentResolverSec))
        return;
    writeNetworkConfig(0);
    setenv("ZK_NETWORK_CFG_FILE", dir().file("network.cfg").c_str(), 1);
    ASSERT_TRUE(VantleClientInit());
    const std::string named = std::string(kSilent) + ":" + std::to_string(kNodePort);
    int threads = 0;
    int descriptors = 0;
    for (int i = 0; i < kStoppedCalls; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        VantleServerHandle server{VantleServerId(named.c_str())};
        bool answered = true;
        std::string reason;
        std::thread caller([&] {
            answered = server.ping(30000);
            reason = server.lastError();
        });
        // The first call waits until the name is asked: what the look-up holds is counted
        // from then on.
        const bool waits = eventually([&] {
            return nameLookUpSeam::waiting() == 1 && (i > 0 || names->lookUps(kSilent) == 1);
        });
        server.stop("stopped by the test");
        caller.join();
        ASSERT_TRUE(waits) << "the call never waited for the name";
        EXPECT_FALSE(answered);
        ASSERT_EQ(reason, "stopped by the test");
        if (i == 0) {
            threads = threadsOfThisProcess();
            descriptors = descriptorsOfThisProcess();
        }
    }
    EXPECT_LE(threadsOfThisProcess(), threads) << "threads after the first call";
    EXPECT_LE(descriptorsOfThisProcess(), descriptors) << "descriptors after the first call";
    EXPECT_EQ(names->lookUps(kSilent), 1);
    VantleClientUninit();
}

// The same stop by an interrupt: vantle_client_tool, interrupted while it looks the
// server's name up, ends at once saying it was interrupted, not once its connect has
// failed ("Could not connect").
TEST_F(NameLookup, AnInterruptDuringASlowNameLookUpEndsTheToolAtOnce) {
    if (ranInChild(kSlowResolverSec))
        return;
    const std::string named = slowlyAnsweredName();
    RunningTool running(toolPath("vantle_client_tool"), {"-h", named},
                        {"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg")});
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(eventually([&] { return names->lookUps(kSlow) > 0; }));
    const auto interrupted = std::chrono::steady_clock::now();
    const ToolRun run = running.stop(SIGINT);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - interrupted)
                             .count();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "Ping to host: '" + named + "' failed: Interrupted.\n");
    EXPECT_LT(ms, kSlowAnswerMs / 2) << "ms: the tool waited for the name service";
}

}  // namespace
}  // namespace Vantle::test
