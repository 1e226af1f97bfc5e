// The fixture of the tests of where a tool's frames go: servers on another host of a
// virtual network (VirtualNetwork.h), forwards of this host to them (the fault proxy,
// forwarding plainly, on loopback), another user of this host, and the ways a tool runs
// (as root, as root without netlink, as that user). It writes and reads frames of the test
// server's "clip 1" through the tools and tells which server got them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FaultProxyProcess.h"
#include "LocalUser.h"
#include "SocketTestSupport.h"
#include "TempDir.h"
#include "ToolTestSupport.h"
#include "Vantle/VantleServerHandle.h"
#include "VirtualNetwork.h"

namespace Vantle::test {

// The fixture's clip, three frames of 16 bytes.
inline const char* const kClip = "clip 1";

// What reached a server: its node connections, the "GetDaemonInfo" requests among them,
// and its frame reads and writes.
struct Reached {
    std::set<std::string> connections;
    int descriptions = 0;
    int frames = 0;
    std::vector<std::string> methods;
};

inline Reached reachedSince(const TestServer& server, size_t from) {
    Reached reached;
    const std::vector<LoggedRequest> all = server.requests();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].channel == "frame") {
            const std::string method = all[i].line.substr(0, all[i].line.find(' '));
            reached.frames += method == "ReadFrame" || method == "WriteFrame" ? 1 : 0;
            continue;
        }
        if (all[i].channel != "node")
            continue;
        reached.connections.insert(all[i].source);
        reached.methods.push_back(all[i].method());
        reached.descriptions += all[i].method() == "GetDaemonInfo" ? 1 : 0;
    }
    return reached;
}

// A port of loopback that nothing listens on now: one to forward on, or where frames find
// nobody.
inline int freePort() {
    int port = 0;
    listenLoopback(1, &port);  // closed again at once
    return port;
}

class FramePathTest : public ToolTest {
protected:
    // Who runs a tool.
    enum class RunAs {
        Root,
        RootWithoutNetlink,  // as in a sandbox that allows no netlink socket
        OtherUser,
    };

    // The other host; made by the test itself, as a test that runs again in a child must
    // leave its namespace as it found it (the child refuses one with other interfaces).
    void startNetwork() {
        _network = std::make_unique<VirtualNetwork>();
        ASSERT_TRUE(_network->ok());
        _host = _network->addHost(1);
        ASSERT_FALSE(_host.empty());
        writeNetworkConfig(0);
    }

    // A server on the other host, announcing from there; the first chooses the discovery
    // port of all.
    TestServer& serveElsewhere(const std::vector<std::string>& switches) {
        return serveOn(VirtualNetwork::address(1), _host, switches);
    }

    // A forward on loopback here, on any free port or `from`, to that port of the other
    // host; `start` says what else it forwards and as whom it runs.
    FaultProxy& forward(int port) { return forward(0, port); }
    FaultProxy& forward(int from, int port, const FaultProxy::Start& start = {}) {
        _forwards.push_back(std::make_unique<FaultProxy>(
            port,
            std::vector<std::string>{"--listen-port", std::to_string(from), "--target-host",
                                     VirtualNetwork::address(1)},
            start));
        FaultProxy& proxy = *_forwards.back();
        EXPECT_TRUE(proxy.started()) << proxy.error();
        return proxy;
    }

    void stopAll() {
        _forwards.clear();
        stopServers();
    }

    // For a test with another user of the host, which runs in a process of its own as
    // root. In the test program itself: runs the test again in a child and gives true. In
    // that child: makes the other user and a directory it shares with root's tools
    // (sticky and open to all, as /tmp), and gives false. The child is killed after
    // timeoutMs; its standard output goes to `childOut` when given.
    bool ranInChild(int timeoutMs = 240000, std::string* childOut = nullptr) {
        if (ranInChildUnlessRoot("another user of the host", timeoutMs, childOut) ||
            (other = makeOtherUser()) == nullptr)
            return true;
        shared = std::make_unique<TempDir>();
        EXPECT_EQ(::chmod(shared->path().c_str(), 01777), 0);
        return false;
    }

    // Forwards of both ports on their own numbers, started through `launcher` (as another
    // user, say): one process that carries both, then one process per port; frames go
    // through each to the server.
    void expectFramesThroughForwardsOfBothPorts(const std::vector<std::string>& launcher) {
        for (bool oneProcess : {true, false}) {
            SCOPED_TRACE(oneProcess ? "one forwarding process" : "a process per port");
            TestServer& real = serveForwardedElsewhere(launcher, oneProcess);
            ASSERT_TRUE(real.started());
            expectFramesThrough("127.0.0.1:" + std::to_string(real.nodePort()), real);
            stopAll();
        }
    }

    // A server on the other host whose ports are forwarded here on their own numbers,
    // through one process that carries both or a process per port, started through
    // `launcher`.
    TestServer& serveForwardedElsewhere(const std::vector<std::string>& launcher, bool oneProcess) {
        const int nodePort = freePort();
        const int framePort = freePort();
        TestServer& real =
            serveElsewhere({"--storage-id", "far-0001", "--node-port", std::to_string(nodePort),
                            "--frame-port", std::to_string(framePort), "--no-discovery"});
        if (oneProcess) {
            forward(nodePort, nodePort, FaultProxy::Start{launcher, {{framePort, framePort}}});
        } else {
            forward(nodePort, nodePort, FaultProxy::Start{launcher, {}});
            forward(framePort, framePort, FaultProxy::Start{launcher, {}});
        }
        return real;
    }

    // A tool run as `as` (the other user's from the shared directory).
    ToolRun toolRunAs(RunAs as, const std::string& name, const std::vector<std::string>& args,
                      const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000) {
        switch (as) {
            case RunAs::RootWithoutNetlink:
                return toolWithoutNetlink(name, args, envChanges, timeoutMs);
            case RunAs::OtherUser:
                return toolAs(*other, *shared, name, args, envChanges, timeoutMs);
            case RunAs::Root:
                break;
        }
        return tool(name, args, envChanges, timeoutMs);
    }

    // Frames written and read through `named` by the tool run as `as`, and, run as root, by
    // a client that lives on, all reach the server.
    void expectFramesThrough(const std::string& named, const TestServer& server,
                             RunAs as = RunAs::Root) {
        const size_t seen = server.requests().size();
        const std::string bytes = clipFrames(3, 'f');
        const TempDir& files = as == RunAs::OtherUser ? *shared : dir();
        ::chmod(files.write("in_0.raw", bytes).c_str(), 0644);
        ToolRun run = toolRunAs(
            as, "vantle_rw_frame",
            {"-h", named, "-n", kClip, "-i", "-1", "-w", "-S", "16", "-f", files.file("in.raw")});
        EXPECT_EQ(run.out, clipFrameLines("written"));
        ASSERT_EQ(run.status, 0) << run.err;
        run = toolRunAs(
            as, "vantle_rw_frame",
            {"-h", named, "-n", kClip, "-i", "-1", "-S", "16", "-f", files.file("out.raw")});
        EXPECT_EQ(run.out, clipFrameLines("read"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(TempDir::read(files.file("out_0.raw")), bytes);
        if (as != RunAs::Root) {
            EXPECT_EQ(reachedSince(server, seen).frames, 6);
            return;
        }
        {
            LongLivedClient client(*this);
            ASSERT_TRUE(client.started);
            VantleServerHandle handle{VantleServerId(named.c_str())};
            std::vector<char> frame(16);
            EXPECT_TRUE(handle.writeFrame("long-lived", bytes.data(), frame.size()))
                << handle.lastError();
            EXPECT_TRUE(
                handle.readFrame("long-lived", frame.data(), frame.size(), nullptr, nullptr))
                << handle.lastError();
            EXPECT_EQ(std::string(frame.data(), frame.size()), bytes.substr(0, 16));
        }
        EXPECT_EQ(reachedSince(server, seen).frames, 8);
    }

    std::unique_ptr<VirtualNetwork> _network;
    std::string _host;
    std::vector<std::unique_ptr<FaultProxy>> _forwards;
    // With ranInChild: the other user and the directory it shares with root's tools.
    std::unique_ptr<LocalUser> other;
    std::unique_ptr<TempDir> shared;
};

}  // namespace Vantle::test
