// The main client paths with each allocation failing in turn: a first run counts the
// allocations the calling thread makes on the path, then the path runs again once per
// allocation k with the k-th failing (sampled evenly when a path makes more than
// kMaxRuns). Each run must end without a crash, with false and a last error from a handle
// (or a CoException or std::bad_alloc from the internal frame client), and the same path
// must work on the next call; LeakSanitizer checks at exit that nothing leaked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CoException.h"
#include "FailingAllocator.h"
#include "FrameTestSupport.h"
#include "TempDir.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "connection/VantleRawDataClientConnection.h"
#include "handles/VantleServerImp.h"
#include "remote/VantleFrameClientAPI.h"

namespace Vantle::test {
namespace {

constexpr long kMaxRuns = 600;
constexpr size_t kFrameSize = 64 * 1024;

struct Outcome {
    bool ok = false;
    std::string error;
};

// Counting and failing only while alive, on this thread.
class Armed {
public:
    explicit Armed(long failAt) { allocations::arm(failAt); }
    ~Armed() { allocations::disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

// One path: `run` does it (armed by the caller) and tells how it ended; `reset` brings
// back the state it starts from, outside the count.
struct Path {
    const char* name;
    std::function<Outcome()> run;
    std::function<void()> reset;
};

struct Figures {
    long allocations = 0;
    long runs = 0;
    long failedCalls = 0;
    long absorbed = 0;  // a failed allocation the path got over
};

// Counts the path's allocations, then fails each (or a sample) in turn.
Figures failEachAllocation(const Path& path) {
    Figures figures;
    path.reset();
    {
        Armed counting(0);
        const Outcome outcome = path.run();
        figures.allocations = allocations::disarm();
        EXPECT_TRUE(outcome.ok) << "the path fails with nothing failing: " << outcome.error;
    }
    const long stride = figures.allocations / kMaxRuns + 1;
    for (long k = 1; k <= figures.allocations; k += stride) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                     std::to_string(figures.allocations));
        path.reset();
        Outcome outcome;
        bool injected = false;
        try {
            Armed armed(k);
            outcome = path.run();
            injected = allocations::failed();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "an exception out of the path: " << e.what();
            break;
        }
        ++figures.runs;
        if (!outcome.ok) {
            ++figures.failedCalls;
            EXPECT_NE(outcome.error, "") << "a failure without a reason";
        } else if (injected) {
            ++figures.absorbed;
        }
        path.reset();
        const Outcome next = path.run();
        EXPECT_TRUE(next.ok) << "the call after the failure: " << next.error;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%-12s %5ld allocations, %4ld runs, %4ld failed cleanly, %4ld absorbed\n",
                path.name, figures.allocations, figures.runs, figures.failedCalls,
                figures.absorbed);
    return figures;
}

class AllocationFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ZK_NETWORK_CFG_FILE", s_dir->file("network.cfg").c_str(), 1);
        // A connection that fails is not tried again after a pause.
        setenv("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", "0", 1);
        ASSERT_TRUE(VantleClientInit());
        s_server = std::make_unique<TestServer>(std::vector<std::string>{"--no-discovery"});
        ASSERT_TRUE(s_server->started()) << s_server->error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        VantleClientUninit();
    }
    static VantleServerId id() { return VantleServerId(s_server->nodePort(), "127.0.0.1"); }

    static std::unique_ptr<TempDir> s_dir;
    static std::unique_ptr<TestServer> s_server;
};
std::unique_ptr<TempDir> AllocationFailure::s_dir = std::make_unique<TempDir>();
std::unique_ptr<TestServer> AllocationFailure::s_server;

TEST_F(AllocationFailure, ConnectingFailsCleanlyAtEveryAllocation) {
    // Handles are made outside the count: a constructor has no false to return, and
    // std::bad_alloc out of one is the caller's to handle.
    std::unique_ptr<VantleServerHandle> server;
    std::unique_ptr<VantleNodeHandle> root;
    const Path path{"connect",
                    [&] {
                        Outcome outcome;
                        outcome.ok = server->getRootNode(*root);
                        if (!outcome.ok)
                            outcome.error = server->lastError();
                        else if (std::string(root->getNodeId().id()) != "root")
                            outcome = {false, std::string("wrong root: ") + root->getNodeId().id()};
                        return outcome;
                    },
                    [&] {
                        // A new handle on a pool without the server's connection.
                        root.reset();
                        server.reset();
                        VantleClientReleaseUnusedConnections(true);
                        server = std::make_unique<VantleServerHandle>(id());
                        root = std::make_unique<VantleNodeHandle>();
                    }};
    EXPECT_GT(failEachAllocation(path).allocations, 0);
    root.reset();
    server.reset();
}

TEST_F(AllocationFailure, NodeQueriesFailCleanlyAtEveryAllocation) {
    VantleServerHandle server(id());
    VantleNodeHandle root;
    ASSERT_TRUE(server.getRootNode(root)) << server.lastError();
    std::unique_ptr<VantleNodeHandle> library, clip, child;
    VantleStr name;
    const Path path{
        "node query",
        [&] {
            int count = 0, streams = 0;
            Outcome outcome;
            outcome.ok = library->getNumChildren(count) && library->getChild(0, *child) &&
                         child->getDisplayName(name) &&
                         clip->getNumAvailableMetaDataStreams(streams);
            if (!outcome.ok)
                outcome.error = server.lastError();
            else if (count != 3 || std::string(name.c_str()) != "Clip One" || streams != 2)
                outcome = {false, "wrong answers: " + std::to_string(count) + " " + name.c_str() +
                                      " " + std::to_string(streams)};
            return outcome;
        },
        [&] {
            // Handles with empty caches on the connection in use.
            library = std::make_unique<VantleNodeHandle>(server, "lib 1");
            clip = std::make_unique<VantleNodeHandle>(server, "clip 1");
            child = std::make_unique<VantleNodeHandle>();
            name = VantleStr();
        }};
    failEachAllocation(path);
}

TEST_F(AllocationFailure, AFrameReadOnANewDataConnectionFailsCleanlyAtEveryAllocation) {
    TestServer frames({"--no-discovery"});
    ASSERT_TRUE(frames.started()) << frames.error();
    const VantleDaemonInfo daemon = remoteDaemon("127.0.0.1", frames.port("frame"));
    const std::string frame(kFrameSize, 'f');
    {
        TestDaemon manager(daemon);
        VantleRawDataClientConnection connection(manager);
        VantleFrameClientAPI writer(connection, daemon);
        writer.writeFrame("fr_alloc", frame.data(), frame.size());
    }
    std::string buffer(kFrameSize, '\0');
    const Path path{"frame read",
                    [&] {
                        Outcome outcome;
                        try {
                            TestDaemon manager(daemon);
                            VantleRawDataClientConnection connection(manager);
                            VantleFrameClientAPI api(connection, daemon);
                            api.readFrame("fr_alloc", buffer.data(), buffer.size(), nullptr, 0,
                                          nullptr, nullptr, false);
                            outcome.ok = true;
                        } catch (const CoException& e) {
                            outcome.error = e.what();
                        } catch (const std::bad_alloc& e) {
                            outcome.error = e.what();
                        }
                        return outcome;
                    },
                    [&] { buffer.assign(kFrameSize, '\0'); }};
    EXPECT_GT(failEachAllocation(path).allocations, 0);
    EXPECT_TRUE(buffer == frame);
}

// A failure is recorded without an allocation on a thread that has used a handle (its room
// is made then), and, once the thread's room is used up, even when no memory is left: the
// text the thread wrote least recently (another handle's) makes way.
TEST_F(AllocationFailure, RecordingAFailureNeedsNoMemory) {
    std::thread([] {
        std::vector<std::unique_ptr<VantleServerHandle>> handles;
        for (int i = 0; i < 12; ++i)
            handles.push_back(std::make_unique<VantleServerHandle>(id()));
        VantleNodeHandle root;
        ASSERT_TRUE(handles[0]->getRootNode(root)) << handles[0]->lastError();
        const std::string reason(200, 'r');
        for (int i = 0; i < 4; ++i) {
            VantleServerImp& server = VantleHandleAccess::server(*handles[i]);
            Armed counting(0);
            server.setLastError(reason);
            EXPECT_EQ(allocations::disarm(), 0) << "handle " << i;
        }
        for (int i = 4; i < 12; ++i) {
            VantleServerImp& server = VantleHandleAccess::server(*handles[i]);
            const std::string text = "Handle " + std::to_string(i);
            {
                Armed failing(1);
                server.setLastError(text);
            }
            EXPECT_EQ(handles[i]->lastError(), text);
        }
        handles.clear();
    }).join();
}

}  // namespace
}  // namespace Vantle::test
