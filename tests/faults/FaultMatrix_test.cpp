// The client library through the fault proxy against the test server: every fault
// against every main operation (node queries through the public handles, a frame read, a
// frame write, a stream pulled over a good local file). Each case either succeeds or
// fails with a last error within the time-outs set here, never leaves a partial file in
// place of the good one, and the same call works once the fault is switched off. The
// matrix is printed at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "CoException.h"
#include "FaultProxyProcess.h"
#include "FrameTestSupport.h"
#include "TempDir.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "connection/VantleRawDataClientConnection.h"
#include "remote/VantleFrameClientAPI.h"

namespace Vantle::test {
namespace {

// The time-outs of this program, small so that a fault ends a call soon.
constexpr int kCallTimeoutMs = 2000;  // also the data connection's stall time
constexpr int kConnectTimeoutMs = 1000;
constexpr int kDaemonInfoTimeoutMs = 1000;
// The longest a failing operation may take: a call may reconnect once (a description
// fetch and a call), each within its time-out; the margin covers the sanitizer builds on
// a loaded machine. A bound, not a performance figure.
constexpr int kMarginMs = 3000;
constexpr int kBoundMs = 2 * (kDaemonInfoTimeoutMs + kCallTimeoutMs) + kMarginMs;
// The time-outs of a fault that an operation must get through: there they bound work that
// a loaded machine stretches (a frame write in slices of 7 bytes is some 19,000 segments
// that the server answers only after the last), not a fault, so they are generous.
constexpr int kSlowTimeoutMs = 30000;
constexpr int kSlowBoundMs = 2 * (kSlowTimeoutMs + kSlowTimeoutMs) + kMarginMs;

constexpr size_t kFrameSize = 128 * 1024;
constexpr size_t kStreamSize = 300000;

std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed + i * 13 + i / 257) & 0xff);
    return bytes;
}

// The test server behind two proxies, one on its node port and one on its frame port; its
// description names the proxies' ports, so that every connection of the client, the
// reconnections too, goes through them.
class Rig {
public:
    Rig() {
        if (!_nodeProxy.started() || !_frameProxy.started()) {
            _error = _nodeProxy.error() + _frameProxy.error();
            return;
        }
        _server = std::make_unique<TestServer>(std::vector<std::string>{
            "--no-discovery", "--described-node-port", std::to_string(_nodeProxy.port()),
            "--described-frame-port", std::to_string(_frameProxy.port())});
        if (!_server->started()) {
            _error = _server->error();
            return;
        }
        if (!_nodeProxy.setTarget(_server->nodePort()) ||
            !_frameProxy.setTarget(_server->port("frame")))
            _error = _nodeProxy.error() + _frameProxy.error();
    }

    const std::string& error() const { return _error; }
    VantleServerId id() const { return VantleServerId(_nodeProxy.port(), "127.0.0.1"); }
    // The daemon through the frame proxy, and straight at the server's frame port.
    VantleDaemonInfo proxied() const { return remoteDaemon("127.0.0.1", _frameProxy.port()); }
    VantleDaemonInfo direct() const { return remoteDaemon("127.0.0.1", _server->port("frame")); }
    FaultProxy& nodeProxy() { return _nodeProxy; }
    FaultProxy& frameProxy() { return _frameProxy; }

private:
    FaultProxy _nodeProxy{0};
    FaultProxy _frameProxy{0};
    std::unique_ptr<TestServer> _server;
    std::string _error;
};

// A frame client on its own data connection.
struct FrameClient {
    explicit FrameClient(const VantleDaemonInfo& info)
        : daemon(info), connection(daemon), api(connection, info) {}
    TestDaemon daemon;
    VantleRawDataClientConnection connection;
    VantleFrameClientAPI api;
};

struct Outcome {
    bool ok = false;
    std::string error;
};

template <class Action>
Outcome attempt(Action action) {
    Outcome outcome;
    try {
        action();
        outcome.ok = true;
    } catch (const CoException& e) {
        outcome.error = e.what();
    } catch (const std::exception& e) {
        outcome.error = std::string("std::exception: ") + e.what();
    }
    return outcome;
}

// One operation: prepared once per rig (outside the faults), then run under a fault and
// again without. Each run checks its own result.
class Operation {
public:
    virtual ~Operation() = default;
    virtual const char* name() const = 0;
    // Which proxy carries it.
    virtual FaultProxy& proxy(Rig& rig) const = 0;
    virtual void prepare(Rig& rig) = 0;
    virtual Outcome run() = 0;
};

// Node queries through the public handles: the root, its children, a path of display
// names, the metadata streams of a clip. A new server handle each run shares the pooled
// connection, so a run starts with empty node caches on the same connection.
class NodeQueries : public Operation {
public:
    const char* name() const override { return "node queries"; }
    FaultProxy& proxy(Rig& rig) const override { return rig.nodeProxy(); }
    void prepare(Rig& rig) override { _id = rig.id(); }
    Outcome run() override {
        VantleServerHandle server(_id);
        VantleNodeHandle root, child, clip;
        VantleStr name;
        int children = 0, streams = 0;
        Outcome outcome;
        outcome.ok = server.getRootNode(root) && root.getNumChildren(children) &&
                     root.getChild(0, child) && child.getDisplayName(name) &&
                     VantleResolveDisplayPath(server, "/Project/Library one/Clip One", clip) &&
                     clip.getNumAvailableMetaDataStreams(streams);
        if (!outcome.ok) {
            outcome.error = server.lastError();
        } else {
            EXPECT_EQ(children, 1);
            EXPECT_STREQ(name.c_str(), "Project");
            EXPECT_EQ(streams, 2);
        }
        return outcome;
    }

private:
    VantleServerId _id;
};

class FrameRead : public Operation {
public:
    const char* name() const override { return "frame read"; }
    FaultProxy& proxy(Rig& rig) const override { return rig.frameProxy(); }
    void prepare(Rig& rig) override {
        FrameClient writer(rig.direct());
        writer.api.writeFrame("fr_read", _frame.data(), _frame.size());
        _client = std::make_unique<FrameClient>(rig.proxied());
    }
    Outcome run() override {
        std::string buffer(kFrameSize, '\0');
        const Outcome outcome = attempt([&] {
            _client->api.readFrame("fr_read", buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                   nullptr, false);
        });
        if (outcome.ok) {
            EXPECT_TRUE(buffer == _frame) << "the frame read is not the frame written";
        }
        return outcome;
    }

private:
    const std::string _frame = pattern(kFrameSize, 1);
    std::unique_ptr<FrameClient> _client;
};

class FrameWrite : public Operation {
public:
    const char* name() const override { return "frame write"; }
    FaultProxy& proxy(Rig& rig) const override { return rig.frameProxy(); }
    void prepare(Rig& rig) override {
        _client = std::make_unique<FrameClient>(rig.proxied());
        _checker = std::make_unique<FrameClient>(rig.direct());
    }
    Outcome run() override {
        const std::string frame = pattern(kFrameSize, ++_seed);
        const Outcome outcome =
            attempt([&] { _client->api.writeFrame("fr_write", frame.data(), frame.size()); });
        if (outcome.ok) {
            std::string back(kFrameSize, '\0');
            _checker->api.readFrame("fr_write", back.data(), back.size(), nullptr, 0, nullptr,
                                    nullptr, false);
            EXPECT_TRUE(back == frame) << "the server holds another frame than was written";
        }
        return outcome;
    }

private:
    unsigned _seed = 10;
    std::unique_ptr<FrameClient> _client;
    std::unique_ptr<FrameClient> _checker;
};

// A stream pulled over a good local file: after a failure the good file is there,
// whole, and nothing else is left beside it.
class StreamPull : public Operation {
public:
    const char* name() const override { return "stream pull"; }
    FaultProxy& proxy(Rig& rig) const override { return rig.frameProxy(); }
    void prepare(Rig& rig) override {
        const std::string source = _dir.write("source", _stream);
        FrameClient pusher(rig.direct());
        pusher.api.pushFile("clip.wav", source.c_str());
        ::unlink(source.c_str());
        _client = std::make_unique<FrameClient>(rig.proxied());
    }
    Outcome run() override {
        const std::string path = _dir.write("local.wav", _good);
        const Outcome outcome = attempt([&] { _client->api.pullFile("clip.wav", path.c_str()); });
        EXPECT_TRUE(TempDir::read(path) == (outcome.ok ? _stream : _good))
            << (outcome.ok ? "the pulled file is not the stream" : "the good file was spoilt");
        EXPECT_EQ(_dir.names(), std::vector<std::string>{"local.wav"});
        return outcome;
    }

private:
    TempDir _dir;
    const std::string _stream = pattern(kStreamSize, 7);
    const std::string _good = "a good file, there before the pull\n";
    std::unique_ptr<FrameClient> _client;
};

enum class Expect { Ok, Fails, Either };

struct Fault {
    const char* name;
    std::vector<std::string> switches;
    // The operation runs once without the fault first (a connection in use meets the
    // fault), or meets it on its first connection.
    bool warm;
    Expect expect;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> table = {
        {"none", {}, true, Expect::Ok},
        {"latency 10 ms + jitter 40 ms",
         {"--latency-ms", "10", "--jitter-ms", "40"},
         true,
         Expect::Ok},
        {"bandwidth 2 MB/s", {"--bandwidth", "2000000"}, true, Expect::Ok},
        {"slices of 7 bytes", {"--slice", "7"}, true, Expect::Ok},
        {"black hole, connection in use", {"--black-hole"}, true, Expect::Fails},
        {"black hole, first connection", {"--black-hole"}, false, Expect::Fails},
        {"reset after 0 bytes", {"--reset-after", "0"}, true, Expect::Fails},
        {"reset after 20000 bytes", {"--reset-after", "20000"}, true, Expect::Either},
        {"close after 0 bytes", {"--close-after", "0"}, true, Expect::Fails},
        {"close after 20000 bytes", {"--close-after", "20000"}, true, Expect::Either},
    };
    return table;
}

class FaultMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ZK_NETWORK_CFG_FILE", s_dir->file("network.cfg").c_str(), 1);
        ASSERT_TRUE(VantleClientInit());
        s_settings = std::make_unique<Settings>();
        s_settings->set("VANTLE_DEFAULT_CALL_TIMEOUT_MS", kCallTimeoutMs);
        s_settings->set("VANTLE_CONNECTION_TIMEOUT_MS", kConnectTimeoutMs);
        s_settings->set("VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS", kDaemonInfoTimeoutMs);
        s_settings->set("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 0);
    }
    static void TearDownTestSuite() {
        s_settings.reset();
        VantleClientUninit();
        std::printf("\nFault matrix (fault x operation: outcome, elapsed ms)\n%s", s_table.c_str());
    }

    static std::unique_ptr<TempDir> s_dir;
    static std::unique_ptr<Settings> s_settings;
    static std::string s_table;
};
std::unique_ptr<Settings> FaultMatrix::s_settings;
std::unique_ptr<TempDir> FaultMatrix::s_dir = std::make_unique<TempDir>();
std::string FaultMatrix::s_table;

TEST_F(FaultMatrix, EachFaultEndsEachOperationInTimeAndTheNextCallWorks) {
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        Settings slow;
        if (fault.expect == Expect::Ok) {
            slow.set("VANTLE_DEFAULT_CALL_TIMEOUT_MS", kSlowTimeoutMs);
            slow.set("VANTLE_CONNECTION_TIMEOUT_MS", kSlowTimeoutMs);
            slow.set("VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS", kSlowTimeoutMs);
        }
        const long long bound = fault.expect == Expect::Ok ? kSlowBoundMs : kBoundMs;
        Rig rig;
        ASSERT_EQ(rig.error(), "");
        std::vector<std::unique_ptr<Operation>> operations;
        operations.push_back(std::make_unique<NodeQueries>());
        operations.push_back(std::make_unique<FrameRead>());
        operations.push_back(std::make_unique<FrameWrite>());
        operations.push_back(std::make_unique<StreamPull>());
        for (const auto& operation : operations) {
            SCOPED_TRACE(operation->name());
            operation->prepare(rig);
            FaultProxy& proxy = operation->proxy(rig);
            if (fault.warm) {
                ASSERT_TRUE(operation->run().ok) << "before the fault";
            }
            ASSERT_TRUE(proxy.setFaults(fault.switches)) << proxy.error();

            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = operation->run();
            const long long elapsed = elapsedMs(start);
            EXPECT_LE(elapsed, bound) << "past the time-outs";
            if (fault.expect == Expect::Ok) {
                EXPECT_TRUE(outcome.ok) << outcome.error;
            }
            if (fault.expect == Expect::Fails) {
                EXPECT_FALSE(outcome.ok);
            }
            if (!outcome.ok) {
                EXPECT_NE(outcome.error, "") << "a failure without a reason";
            }

            ASSERT_TRUE(proxy.setFaults({})) << proxy.error();
            const Outcome after = operation->run();
            EXPECT_TRUE(after.ok) << "the call after the fault: " << after.error;

            char line[512];
            std::snprintf(line, sizeof line, "  %-32s %-13s %-6s %5lld  %s\n", fault.name,
                          operation->name(), outcome.ok ? "ok" : "failed", elapsed,
                          outcome.error.c_str());
            s_table += line;
        }
        VantleClientReleaseUnusedConnections(true);
    }
}

}  // namespace
}  // namespace Vantle::test
