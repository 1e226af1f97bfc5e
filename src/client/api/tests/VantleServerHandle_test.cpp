// The server handle through the public API, against the test server.
#include "Vantle/VantleServerHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildCases.h"
#include "ChildProcess.h"
#include "HandleTestSupport.h"
#include "TempDir.h"
#include "Vantle/VantleNodeHandle.h"

namespace Vantle::test {
namespace {

using Methods = std::vector<std::string>;

class VantleServerHandleTest : public HandleTest {};

TEST(VantleServerHandleStopped, EveryOperationRefusesWhileTheApiIsNotStarted) {
    ASSERT_FALSE(VantleClientIsInitialized());
    VantleServerHandle server(VantleServerId(7000, "127.0.0.1"));
    VantleNodeHandle root;
    VantleStr text;
    int major = 0;
    int minor = 0;
    bool flag = false;
    EXPECT_FALSE(server.getRootNode(root));
    EXPECT_STREQ(server.lastError(), "API not initialized");
    EXPECT_FALSE(server.getVendor(text));
    EXPECT_FALSE(server.getVersion(major, minor));
    EXPECT_FALSE(server.ping(100));
    EXPECT_FALSE(server.compareVersion(flag, 1, 0, 0, 0));
    EXPECT_FALSE(server.isDatabase("PELIX"));
    EXPECT_EQ(server.getHostName(), nullptr);
    EXPECT_STREQ(server.lastError(), "API not initialized");
    char frame[8];
    size_t units = 1;
    EXPECT_FALSE(server.readFrame("fr_1", frame, sizeof frame, nullptr, nullptr));
    EXPECT_FALSE(server.writeFrame("fr_1", frame, sizeof frame));
    EXPECT_FALSE(server.readStream("s", frame, sizeof frame, 0, 1, units));
    EXPECT_FALSE(server.pullStream("s", "/nonexistent/file"));
    EXPECT_FALSE(server.invalidateCache());
    EXPECT_STREQ(server.lastError(), "API not initialized");
    EXPECT_FALSE(server.isConnected());
    // stop and disconnect on a handle that never connected do nothing.
    server.stop("nothing to stop");
    server.disconnect();
}

TEST_F(VantleServerHandleTest, ServerQueriesAnswerFromTheServerAndItsDescription) {
    auto test = startServer(
        "2023.3.0.226", {"--database", "PELIX", "--storage-id", "S1", "--display-name", "Stage A"});
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    EXPECT_TRUE(test->newRequests().empty()) << "a new handle sends nothing";

    VantleNodeHandle root;
    ASSERT_TRUE(server.getRootNode(root)) << server.lastError();
    EXPECT_STREQ(root.getNodeId().id(), "root");
    EXPECT_EQ(root.getServer(), &server);
    VantleStr text;
    ASSERT_TRUE(server.getVendor(text));
    EXPECT_STREQ(text.c_str(), "Vantle");
    ASSERT_TRUE(server.getProduct(text));
    EXPECT_STREQ(text.c_str(), "Vantle test node plug-in");
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(server.getVersion(major, minor));
    EXPECT_EQ(major * 100 + minor, 312);
    EXPECT_TRUE(server.ping(1000)) << server.lastError();
    EXPECT_EQ(test->newRequests(),
              (Methods{"GetRootNode", "QueryNodePlugInVendor", "QueryNodePlugInProduct",
                       "QueryNodePlugInVersion", "Ping"}));

    ASSERT_TRUE(server.getProtocolVersion(major, minor));
    EXPECT_EQ(major * 100 + minor, 2023 * 100 + 3);
    ASSERT_TRUE(server.getStorageId(text));
    EXPECT_STREQ(text.c_str(), "S1");
    ASSERT_TRUE(server.getDisplayName(text));
    EXPECT_STREQ(text.c_str(), "Stage A");
    EXPECT_TRUE(server.isDatabase("PELIX"));
    EXPECT_FALSE(server.isDatabase("OTHER"));
    EXPECT_FALSE(server.isDatabase(nullptr));
    ASSERT_NE(server.getHostName(), nullptr);
    ASSERT_NE(server.getHostUUID(), nullptr);
    VantleServerInfo info;
    ASSERT_TRUE(server.getInfo(info));
    EXPECT_TRUE(server.isConnected());
    EXPECT_STRNE(server.getIdStr(), "");
}

// Each handle keeps its own texts: asking a second handle leaves the first one's valid.
TEST_F(VantleServerHandleTest, HostTextsOfOneHandleStayValidWhileAnotherIsAsked) {
    auto testA = startServer("2023.3.0.226", {"--host-name", "host-a", "--host-uuid", "uuid-a"});
    auto testB = startServer("2023.3.0.226", {"--host-name", "host-b", "--host-uuid", "uuid-b"});
    ASSERT_TRUE(testA->started());
    ASSERT_TRUE(testB->started());
    VantleServerHandle a(testA->id());
    VantleServerHandle b(testB->id());
    const char* nameA = a.getHostName();
    const char* nameB = b.getHostName();
    const char* uuidA = a.getHostUUID();
    const char* uuidB = b.getHostUUID();
    ASSERT_NE(nameA, nullptr) << a.lastError();
    ASSERT_NE(nameB, nullptr) << b.lastError();
    ASSERT_NE(uuidA, nullptr);
    ASSERT_NE(uuidB, nullptr);
    EXPECT_STREQ(nameA, "host-a");
    EXPECT_STREQ(nameB, "host-b");
    EXPECT_STREQ(uuidA, "uuid-a");
    EXPECT_STREQ(uuidB, "uuid-b");
}

TEST_F(VantleServerHandleTest, CompareVersionIsAtLeastOverAllFourNumbers) {
    auto test = startServer("2012.0.0.5133");
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    const struct {
        int major, minor, maintenance, build;
        bool atLeast;
    } cases[] = {
        {2012, 0, 0, 5133, true}, {2012, 0, 0, 5134, false}, {2013, 0, 0, 0, false},
        {2011, 9, 9, 9999, true}, {2012, 0, 1, 0, false},    {2012, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        bool result = !c.atLeast;
        ASSERT_TRUE(server.compareVersion(result, c.major, c.minor, c.maintenance, c.build));
        EXPECT_EQ(result, c.atLeast)
            << c.major << "." << c.minor << "." << c.maintenance << "." << c.build;
    }
}

TEST_F(VantleServerHandleTest, UnreachableServerFailsEachTimeAndTriesAgain) {
    // Port 1: no test binds it, while a stopped server's port may go to another test.
    const VantleServerId gone(1, "127.0.0.1");
    VantleServerHandle server(gone);
    VantleNodeHandle root;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(server.getRootNode(root));
        EXPECT_STRNE(server.lastError(), "");
        EXPECT_STRNE(server.lastError(), "API not initialized");
    }
    EXPECT_FALSE(server.isDatabase("PELIX"));
    EXPECT_FALSE(server.isConnected());
}

// The first operation of a new handle on a server named with its port, connection by
// connection: one connection there, on which the server is asked who it is (the
// description the handle wants first), then the request; nothing more. A server that
// drops the connection at a request is connected again once, asked again who it is, and
// the request is made again; the operation succeeds.
TEST_F(VantleServerHandleTest, FirstOperationMakesOnlyTheConnectionsAndRequestsItNeeds) {
    using Connections = std::map<std::string, Methods>;
    const struct {
        std::vector<std::string> switches;
        Connections expected;
    } cases[] = {
        {{}, {{"1", {"_login", "GetDaemonInfo", "GetDisplayNameEx"}}}},
        // The second request after the login of the first connection that has one is
        // dropped.
        {{"--drop-after", "1", "--drop-connections", "1"},
         {{"1", {"_login", "GetDaemonInfo", "GetDisplayNameEx"}},
          {"2", {"_login", "GetDaemonInfo", "GetDisplayNameEx"}}}},
    };
    for (const auto& c : cases) {
        auto test = startServer("2023.3.0.226", c.switches);
        ASSERT_TRUE(test->started());
        VantleServerHandle server(test->id());
        const VantleNodeHandle root(server, "root");
        VantleStr name;
        EXPECT_TRUE(root.getDisplayName(name)) << server.lastError();
        EXPECT_STREQ(name.c_str(), "Root");
        Connections connections;
        for (const LoggedRequest& request : test->server().requests()) {
            if (request.channel == "node")
                connections[request.source].push_back(request.method());
        }
        EXPECT_EQ(connections, c.expected);
    }
}

TEST_F(VantleServerHandleTest, CopiesShareThePooledConnectionAndOutliveTheOriginal) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    auto first = std::make_unique<VantleServerHandle>(test->id());
    VantleNodeHandle root;
    ASSERT_TRUE(first->getRootNode(root));
    VantleServerHandle second(*first);
    first.reset();
    VantleStr vendor;
    ASSERT_TRUE(second.getVendor(vendor)) << second.lastError();
    std::string rootConnection;
    std::string vendorConnection;
    for (const LoggedRequest& request : test->server().requests()) {
        if (request.method() == "GetRootNode")
            rootConnection = request.source;
        if (request.method() == "QueryNodePlugInVendor")
            vendorConnection = request.source;
    }
    EXPECT_EQ(vendorConnection, rootConnection) << "one pooled connection for both handles";
}

TEST_F(VantleServerHandleTest, FullPoolFailsWithAClearError) {
    // A pool of one connection, held by the first server's handle.
    VantleClientUninit();
    setenv("VANTLE_SHARED_CONNECTIONS", "1", 1);
    ASSERT_TRUE(VantleClientInit());
    unsetenv("VANTLE_SHARED_CONNECTIONS");
    auto a = startServer();
    auto b = startServer();
    ASSERT_TRUE(a->started() && b->started());
    {
        VantleServerHandle first(a->id());
        VantleServerHandle second(b->id());
        VantleNodeHandle root;
        ASSERT_TRUE(first.getRootNode(root)) << first.lastError();
        EXPECT_FALSE(second.getRootNode(root));
        EXPECT_NE(std::string(second.lastError()).find("every pooled connection is in use"),
                  std::string::npos)
            << second.lastError();
        EXPECT_TRUE(b->newRequests().empty());
    }
}

TEST_F(VantleServerHandleTest, StopFromAnotherThreadEndsTheCallInProgress) {
    auto test = startServer(
        "2023.3.0.226", {"--reply-delay-ms", "60000", "--delay-method", "QueryNodePlugInVendor"});
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    VantleNodeHandle root;
    ASSERT_TRUE(server.getRootNode(root));
    std::atomic<int> result{-1};
    std::string reason;  // the caller's own last error
    std::thread caller([&] {
        VantleStr vendor;
        result = server.getVendor(vendor) ? 1 : 0;
        reason = server.lastError();
    });
    const bool asked = test->waitForRequest(
        [](const LoggedRequest& request) { return request.method() == "QueryNodePlugInVendor"; });
    server.stop("stopped by the test");
    caller.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result.load(), 0);
    EXPECT_NE(reason.find("stopped by the test"), std::string::npos) << reason;
}

// A stop made while the handle has no call in progress ends nothing: the calls after it,
// through the node port and the frame port, are made as if it had not come.
TEST_F(VantleServerHandleTest, StopWithNoCallInProgressIsForgotten) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    VantleStr vendor;
    ASSERT_TRUE(server.getVendor(vendor)) << server.lastError();
    char frame[8] = "frame 0";
    ASSERT_TRUE(server.writeFrame("idle", frame, sizeof frame)) << server.lastError();
    server.stop("stopped by the test");
    EXPECT_TRUE(server.getVendor(vendor)) << server.lastError();
    EXPECT_TRUE(server.readFrame("idle", frame, sizeof frame, nullptr, nullptr))
        << server.lastError();
}

// Several threads on one handle, and on handles of their own to the same server.
TEST_F(VantleServerHandleTest, ThreadsShareOneHandleOrUseTheirOwn) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle shared(test->id());
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VantleServerHandle own(test->id());
            VantleServerHandle& server = t % 2 == 0 ? shared : own;
            for (int round = 0; round < kRounds; ++round) {
                VantleNodeHandle root;
                VantleNodeHandle child;
                VantleStr name;
                int count = 0;
                if (!server.getRootNode(root) || !root.getNumChildren(count) ||
                    !root.getChild(0, child) || !child.getDisplayName(name) ||
                    std::string(name.c_str()) != "Project")
                    ++failures;
                // A failure in one thread and the text read in another.
                VantleNodeHandle nowhere(server, "no such node");
                if (nowhere.getDisplayName(name) || server.lastError() == nullptr)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Threads failing at once on one handle, each for a reason of its own: each reads its own.
TEST_F(VantleServerHandleTest, EachThreadReadsTheReasonItsOwnCallFailedWith) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    const struct {
        std::function<bool(VantleServerHandle&)> fail;
        const char* reason;
    } cases[] = {
        {[](VantleServerHandle& s) {
             VantleNodeHandle child;
             return VantleNodeHandle(s, "lib 1").getChild(-1, child);
         },
         "Child node index out of range"},
        {[](VantleServerHandle& s) {
             VantleStr stream;
             return VantleNodeHandle(s, "clip 1").getAvailableMetaDataStream(-1, stream);
         },
         "Metadata stream index out of range"},
        {[](VantleServerHandle& s) {
             VantleStr name;
             return VantleNodeHandle(s, "gone 1").getDisplayName(name);
         },
         "Unknown node: 'gone 1'"},
        {[](VantleServerHandle& s) {
             VantleStr name;
             return VantleNodeHandle(s, "gone 2").getDisplayName(name);
         },
         "Unknown node: 'gone 2'"},
    };
    constexpr int kRounds = 250;
    std::atomic<int> unexpected{0};
    std::atomic<int> misread{0};
    std::vector<std::thread> threads;
    for (const auto& c : cases) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                if (c.fail(server))
                    ++unexpected;
                else if (std::string(server.lastError()) != c.reason)
                    ++misread;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(misread.load(), 0) << "of " << kRounds * 4 << " failures";
    EXPECT_STREQ(server.lastError(), "") << "this thread's calls never failed";
}

// Each thread its own reason, for any number of threads and handles: a new thread (whose
// ID may be an ended thread's) that never failed reads nothing, a thread's reason outlives
// the failures of many other threads, and a handle made where another went reads none of
// that one's texts. The failures here are refused arguments: no server is needed.
TEST_F(VantleServerHandleTest, EachThreadsReasonIsItsOwnForAnyNumberOfThreadsAndHandles) {
    const VantleServerId id(7000, "127.0.0.1");
    VantleServerHandle server(id);
    const auto failWrite = [](VantleServerHandle& s) { return !s.writeFrame(nullptr, "", 0); };
    const auto failStream = [](VantleServerHandle& s) {
        size_t units = 1;
        return !s.readStream(nullptr, nullptr, 0, 0, 1, units);
    };
    const std::string writeReason = "No frame ID given";
    const std::string streamReason = "No stream name given";

    int misread = 0;
    for (int round = 0; round < 200; ++round) {
        std::thread([&] { EXPECT_TRUE(failWrite(server)); }).join();
        std::string seen;
        std::thread([&] { seen = server.lastError(); }).join();
        misread += seen.empty() ? 0 : 1;
    }
    EXPECT_EQ(misread, 0) << "of 200 new threads read an ended thread's reason";

    ASSERT_TRUE(failStream(server));
    {
        constexpr int kThreads = 40;
        std::mutex mutex;
        std::condition_variable changed;
        int failed = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // All alive at once, each with a failure of its own.
                EXPECT_TRUE(failWrite(server));
                std::unique_lock<std::mutex> guard(mutex);
                ++failed;
                changed.notify_all();
                changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return failed == kThreads; });
                EXPECT_EQ(server.lastError(), writeReason);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(server.lastError(), streamReason) << "after the failures of 40 other threads";

    // A thread that failed on more handles than it has room for keeps every reason; a
    // handle destroyed while this thread holds its text leaves nothing to a new one.
    std::vector<std::unique_ptr<VantleServerHandle>> handles;
    for (int i = 0; i < 10; ++i) {
        handles.push_back(std::make_unique<VantleServerHandle>(id));
        EXPECT_TRUE(i % 2 == 0 ? failWrite(*handles.back()) : failStream(*handles.back()));
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(handles[i]->lastError(), i % 2 == 0 ? writeReason : streamReason) << i;
    for (int round = 0; round < 10; ++round) {
        handles[round].reset();
        handles[round] = std::make_unique<VantleServerHandle>(id);
        EXPECT_STREQ(handles[round]->lastError(), "") << round;
    }
    EXPECT_EQ(server.lastError(), streamReason);
}

TEST_F(VantleServerHandleTest, TranslationTablesAreFetchedOnceAndIndexed) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    int groups = -1;
    ASSERT_TRUE(server.getNumTranslationGroups(groups)) << server.lastError();
    ASSERT_TRUE(server.getNumTranslationGroups(groups));
    int hosts = -1;
    ASSERT_TRUE(server.getNumHostTranslations(hosts));
    int osTypes = -1;
    ASSERT_TRUE(server.getNumOsTypeTranslations(osTypes));
    EXPECT_EQ(test->newRequests(),
              (Methods{"GetTranslationGroups", "GetHostTranslations", "GetOsTypeTranslations"}));

    VantleServerHandle::TranslationGroup group;
    EXPECT_FALSE(server.getTranslationGroup(-1, group));
    EXPECT_STREQ(server.lastError(), "Translation group index out of range");
    EXPECT_FALSE(server.getTranslationGroup(groups, group));
    VantleServerHandle::HostTranslation host;
    EXPECT_FALSE(server.getHostTranslation(hosts, host));
    EXPECT_STREQ(server.lastError(), "Host Translation index out of range");
    VantleServerHandle::OsTypeTranslation osType;
    EXPECT_FALSE(server.getOsTypeTranslation(-1, osType));
    EXPECT_STREQ(server.lastError(), "OS Type Translation index out of range");
    if (groups > 0) {
        ASSERT_TRUE(server.getTranslationGroup(0, group));
        EXPECT_STREQ(group.getHost(group.getNumHosts()), "") << "an index past the hosts";
        EXPECT_STREQ(group.getHost(-1), "");
    }
    if (hosts > 0) {
        ASSERT_TRUE(server.getHostTranslation(0, host));
        EXPECT_STRNE(host.getSourcePath(), "");
    }
    // A default value holds empty texts.
    VantleServerHandle::TranslationGroup empty;
    EXPECT_STREQ(empty.getGroupName(), "");
    EXPECT_EQ(empty.getNumHosts(), 0);
}

TEST_F(VantleServerHandleTest, TranslatePathWithoutSourceHostSendsTheServersDisplayName) {
    auto test = startServer("2023.3.0.226", {"--display-name", "Stage B"});
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    VantleStr out("stale");
    ASSERT_TRUE(server.translatePath("/no/rule/for/this", out, nullptr, "there",
                                     VantleOS::OS_TYPE_LINUX, VantleOS::OS_TYPE_LINUX))
        << server.lastError();
    EXPECT_STREQ(out.c_str(), "/no/rule/for/this");
    const std::vector<LoggedRequest> log = test->server().requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method(), "TranslatePaths");
    EXPECT_NE(log.back().line.find("Stage B"), std::string::npos) << log.back().line;
}

// ---- frames and streams ----

TEST_F(VantleServerHandleTest, FramesWrittenByIdReadBackWithTheirAnnouncements) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    const std::string small = "a small frame";
    std::string large(64 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(server.writeFrame("f1", small.data(), small.size())) << server.lastError();
    ASSERT_TRUE(server.writeFrame("f2", large.data(), large.size())) << server.lastError();

    char buffer[32] = {};
    ASSERT_TRUE(server.readFrame("f1", buffer, sizeof buffer, "f2", nullptr)) << server.lastError();
    EXPECT_EQ(std::string(buffer, small.size()), small);
    std::string read(large.size(), 'x');
    ASSERT_TRUE(server.readFrame("f2", nullptr, 0, read.data(), read.size(), "", "f1"))
        << server.lastError();
    EXPECT_TRUE(read == large) << "a fast-acknowledged read";
    // No frame ID, no buffer or no size: only the announcements go.
    ASSERT_TRUE(server.readFrame(nullptr, buffer, sizeof buffer, "f1", "f2"));
    ASSERT_TRUE(server.readFrame("f1", nullptr, sizeof buffer, nullptr, nullptr));
    ASSERT_TRUE(server.readFrame("f1", buffer, 0, nullptr, nullptr));
    EXPECT_EQ(frameHeads(test->newFrameRequests()),
              (Methods{"WriteFrame f1", "WriteFrame f2", "ReadAheadRedirect f2", "ReadFrame f1",
                       "ReadAheadRedirect f1", "ReadFrameNoAck f2", "ReadAheadRedirect f1",
                       "ReadAheadRedirect f2"}));
    EXPECT_TRUE(test->newRequests().empty()) << "the node port only gave the description";

    // The server's reason, acknowledged or marked inside the frame.
    EXPECT_FALSE(server.readFrame("nope", buffer, sizeof buffer, nullptr, nullptr));
    EXPECT_NE(std::string(server.lastError()).find("Unknown frame 'nope'"), std::string::npos)
        << server.lastError();
    EXPECT_FALSE(server.readFrame("nope", read.data(), read.size(), nullptr, nullptr));
    EXPECT_NE(std::string(server.lastError()).find("Unknown frame 'nope'"), std::string::npos)
        << server.lastError();
    EXPECT_FALSE(server.readFrame("f2", buffer, sizeof buffer, nullptr, nullptr))
        << "a frame larger than the buffer";
    ASSERT_TRUE(server.readFrame("f1", buffer, sizeof buffer, nullptr, nullptr))
        << "the data connection recovers: " << server.lastError();
}

TEST_F(VantleServerHandleTest, DataPathOperationsChangeFormOrRefuseByProtocolVersion) {
    const std::string stream = _dir.write("stream", "0123456789");
    const struct {
        const char* version;
        const char* operation;
        const char* outcome;
        Methods sent;  // after what the setup sent
    } cases[] = {
        // Request data from 2010.0.0.0 on.
        {"2009.9.9.9", "read with data", "ok", {"ReadFrame f 8"}},
        {"2010.0.0.0", "read with data", "ok", {"ReadFrameParams f 8 3 abc"}},
        // Fast acknowledgement of large frames from 2009.1.0.0 on.
        {"2009.0.9.9", "large read", "ok", {"ReadFrame f 8192"}},
        {"2009.1.0.0", "large read", "ok", {"ReadFrameNoAck f 8192"}},
        // Streams from 2007.1.0.0 on.
        {"2007.0.9.9", "read stream", "error: Permission denied", {}},
        {"2007.0.9.9", "push stream", "error: Permission denied", {}},
        {"2007.0.9.9", "pull stream", "error: Permission denied", {}},
        {"2007.1.0.0", "read stream", "ok", {"ReadStream s 10 2 1 5"}},
        // A cache to drop from above 2012.0.0.5119.
        {"2012.0.0.5119", "invalidate", "ok", {}},
        {"2012.0.0.5120", "invalidate", "ok", {"InvalidateCache"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.operation);
        auto test = startServer(c.version);
        ASSERT_TRUE(test->started());
        VantleServerHandle server(test->id());
        const std::string op = c.operation;
        // What the operation reads is there, on servers that take streams.
        if (op == "read stream") {
            if (std::string(c.outcome) == "ok") {
                ASSERT_TRUE(server.pushStream("s", stream.c_str())) << server.lastError();
            }
        } else if (op != "push stream" && op != "pull stream" && op != "invalidate") {
            const char frame[8] = "content";
            ASSERT_TRUE(server.writeFrame("f", frame, sizeof frame)) << server.lastError();
        }
        test->newFrameRequests();

        bool ok = false;
        std::vector<char> buffer(8192);
        if (op == "read with data") {
            ok = server.readFrame("f", "abc", 3, buffer.data(), 8, nullptr, nullptr);
        } else if (op == "large read") {
            ok = server.readFrame("f", buffer.data(), buffer.size(), nullptr, nullptr);
        } else if (op == "read stream") {
            size_t units = 5;
            ok = server.readStream("s", buffer.data(), 10, 2, 1, units);
            if (ok) {
                EXPECT_EQ(units, 5u);
                EXPECT_EQ(std::string(buffer.data(), units), "23456");
            }
        } else if (op == "push stream") {
            ok = server.pushStream("s", stream.c_str());
        } else if (op == "pull stream") {
            ok = server.pullStream("s", _dir.file("pulled").c_str());
        } else {
            ok = server.invalidateCache();
        }
        EXPECT_EQ(outcome(ok, server), c.outcome);
        EXPECT_EQ(test->newFrameRequests(), c.sent);
    }
}

// A null where an operation needs a text or bytes fails with a reason, and sends nothing.
TEST_F(VantleServerHandleTest, NullArgumentsFailWithAReasonAndSendNothing) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    const std::string file = _dir.file("stream");
    char bytes[16] = {};
    const struct {
        const char* call;
        std::function<bool()> run;
        const char* reason;
    } cases[] = {
        {"writeFrame(null ID)", [&] { return server.writeFrame(nullptr, bytes, sizeof bytes); },
         "No frame ID given"},
        {"writeFrame(null data)", [&] { return server.writeFrame("fr_1", nullptr, 4); },
         "No data given"},
        {"readStream(null name)",
         [&] {
             size_t units = 1;
             return server.readStream(nullptr, bytes, sizeof bytes, 0, 1, units);
         },
         "No stream name given"},
        {"readStream(null buffer)",
         [&] {
             size_t units = 1;
             return server.readStream("s", nullptr, sizeof bytes, 0, 1, units);
         },
         "No buffer given"},
        {"pushStream(null name)", [&] { return server.pushStream(nullptr, file.c_str()); },
         "No stream name given"},
        {"pushStream(null path)", [&] { return server.pushStream("s", nullptr); },
         "No local file given"},
        {"pullStream(null name)", [&] { return server.pullStream(nullptr, file.c_str()); },
         "No stream name given"},
        {"pullStream(null path)", [&] { return server.pullStream("s", nullptr); },
         "No local file given"},
        {"linkToFrames(null paths)",
         [&] { return VantleNodeHandle(server, "clip 1").linkToFrames(nullptr, 2); },
         "No paths given"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.run()) << c.call;
        EXPECT_STREQ(server.lastError(), c.reason) << c.call;
    }
    EXPECT_TRUE(test->newFrameRequests().empty());
    EXPECT_TRUE(test->newRequests().empty());
}

TEST_F(VantleServerHandleTest, StreamsArePushedFromAndPulledIntoLocalFiles) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    std::string content(300 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    const std::string source = _dir.write("source", content);
    ASSERT_TRUE(server.pushStream("take 1", source.c_str())) << server.lastError();
    const std::string target = _dir.write("target", "old content");
    ASSERT_TRUE(server.pullStream("take 1", target.c_str())) << server.lastError();
    EXPECT_TRUE(TempDir::read(target) == content);

    // A failure leaves the local file as it was.
    EXPECT_FALSE(server.pullStream("no such stream", target.c_str()));
    EXPECT_NE(std::string(server.lastError()).find("Unknown stream 'no such stream'"),
              std::string::npos)
        << server.lastError();
    EXPECT_TRUE(TempDir::read(target) == content);
    EXPECT_FALSE(server.pushStream("take 2", _dir.file("missing").c_str()));
    EXPECT_NE(std::string(server.lastError()).find("No such file"), std::string::npos)
        << server.lastError();
    EXPECT_EQ(frameHeads(test->newFrameRequests()),
              (Methods{"PushFile take", "PullFile take", "PullFile no"}))
        << "a missing file is not announced";
}

TEST_F(VantleServerHandleTest, DisconnectClosesTheDataConnectionAndTheNextFrameOpensOne) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    const char frame[8] = "content";
    ASSERT_TRUE(server.writeFrame("f", frame, sizeof frame)) << server.lastError();
    server.disconnect();
    char buffer[8];
    ASSERT_TRUE(server.readFrame("f", buffer, sizeof buffer, nullptr, nullptr))
        << server.lastError();
    std::vector<std::string> connections;
    for (const LoggedRequest& request : test->server().requests())
        if (request.channel == "frame")
            connections.push_back(request.source.substr(0, request.source.find('/')));
    EXPECT_EQ(connections, (std::vector<std::string>{"1", "2"}));
}

TEST_F(VantleServerHandleTest, StopFromAnotherThreadEndsAFrameTransfer) {
    auto test = startServer("2023.3.0.226", {"--frame-stall-after", "1000"});
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    std::vector<char> frame(1 << 20, 'f');
    ASSERT_TRUE(server.writeFrame("big", frame.data(), frame.size())) << server.lastError();
    std::atomic<int> result{-1};
    std::string reason;  // the reader's own last error
    std::thread reader([&] {
        result = server.readFrame("big", frame.data(), frame.size(), nullptr, nullptr) ? 1 : 0;
        reason = server.lastError();
    });
    const bool asked = test->waitForRequest([](const LoggedRequest& request) {
        return request.channel == "frame" && request.line.rfind("ReadFrameNoAck big", 0) == 0;
    });
    server.stop("stopped by the test");
    reader.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result.load(), 0);
    EXPECT_NE(reason, "");
    // The handle goes on: the next transfer opens a new connection.
    ASSERT_TRUE(server.writeFrame("small", frame.data(), 8)) << server.lastError();
}

// A frame read whose redirection names a daemon that never answers at its node port waits
// for that daemon without the handle's mutex: another thread's operation on the handle
// runs meanwhile. The handle's stop, and the client API's last stop, end that wait.
TEST_F(VantleServerHandleTest, AReadWaitingForARedirectedDaemonHoldsUpNoOneAndAStopEndsIt) {
    // The last stop comes last: the API stays stopped.
    for (const bool byUninit : {false, true}) {
        SCOPED_TRACE(byUninit ? "VantleClientUninit" : "stop");
        auto test = startServer("2023.3.0.226",
                                {"--storage-id", "R", "--redirect-unaccepting", "moved=node"});
        ASSERT_TRUE(test->started());
        auto server = std::make_unique<VantleServerHandle>(test->id());
        char frame[64] = "moved";
        ASSERT_TRUE(server->writeFrame("moved", frame, sizeof frame)) << server->lastError();
        std::atomic<int> result{-1};
        std::string reason;  // the reader's own last error
        std::thread reader([&] {
            result = server->readFrame("moved", frame, sizeof frame, "moved", nullptr) ? 1 : 0;
            reason = server->lastError();
        });
        // The server's log tells that the read asked; the reader's connection request to
        // the daemon, that it waits for it.
        const bool asked = test->waitForRequest([](const LoggedRequest& request) {
            return request.channel == "frame" && request.line == "ReadAheadRedirect moved 64 0";
        }) && test->server().waitForUnansweredConnect();
        VantleStr storageId;
        EXPECT_TRUE(server->getStorageId(storageId)) << server->lastError();
        EXPECT_STREQ(storageId.c_str(), "R");
        // The reader was still waiting for the daemon: only the stop ends its read, which
        // the daemon's time-out would have let go on at the server.
        if (byUninit)
            VantleClientUninit();
        else
            server->stop("stopped by the test");
        reader.join();
        ASSERT_TRUE(asked);
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(reason, std::strerror(ECONNABORTED));
        server.reset();
    }
}

TEST_F(VantleServerHandleTest, ThreadsReadFramesThroughOneHandle) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    // Through the node handles too: each thread reads the fixture clip with read-ahead.
    VantleNodeHandle clip(server, "clip 1");
    for (int i = 0; i < 3; ++i) {
        const std::string content = "frame " + std::to_string(i);
        ASSERT_TRUE(clip.writeFrame(i, content.c_str(), content.size() + 1)) << clip.lastError();
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VantleNodeHandle own(server, "clip 1");
            for (int round = 0; round < kRounds; ++round) {
                const int i = (t + round) % 3;
                char buffer[5000] = {};
                const bool ok = t % 2 == 0
                                    ? own.readFrame(i, buffer, sizeof buffer, false)
                                    : server.readFrame(("fr_" + std::to_string(i + 1)).c_str(),
                                                       buffer, sizeof buffer, nullptr, nullptr);
                if (!ok || std::string(buffer) != "frame " + std::to_string(i))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0) << server.lastError();
}

TEST_F(VantleServerHandleTest, FrameOperationsFailWhileTheDescriptionCannotBeHad) {
    // Port 1: no test binds it, while a stopped server's port may go to another test.
    VantleServerHandle server(VantleServerId(1, "127.0.0.1"));
    VantleServerInfo info;
    ASSERT_FALSE(server.getInfo(info));
    const std::string reason = std::string("error: ") + server.lastError();
    EXPECT_NE(reason, "error: ");
    char buffer[8] = {};
    size_t units = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(outcome(server.readFrame("f", buffer, sizeof buffer, nullptr, nullptr), server),
                  reason);
        EXPECT_EQ(outcome(server.writeFrame("f", buffer, sizeof buffer), server), reason);
        EXPECT_EQ(outcome(server.readStream("s", buffer, sizeof buffer, 0, 1, units), server),
                  reason);
        EXPECT_EQ(outcome(server.invalidateCache(), server), reason);
    }
}

}  // namespace
}  // namespace Vantle::test

namespace Vantle::test {
namespace {

// Records the events told, for a bounded wait on their number.
class RecordingHandler : public VantleNodeEvent::Handler {
public:
    void notify(const VantleNodeEvent& event) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _types.emplace_back(event.getType().c_str());
        _told.push_back(std::string(event.getNodeId().id()) + " " + event.getType().c_str() + " " +
                        event.getDetails().getStream());
        _changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(_mutex);
        return _changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return _types.size() >= count; });
    }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _types;
    }
    // "<node> <type> <details as sent>" of each event.
    std::vector<std::string> told() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _told;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _types;
    std::vector<std::string> _told;
};

// The handle that the log callback stops when told that the pool gives a handle its
// connection: the stop comes inside the operation, before its first request.
VantleServerHandle* g_stopWhenTaken = nullptr;

void stopWhenTaken(VantleLogLevel, const char* text) {
    if (g_stopWhenTaken != nullptr && std::strstr(text, "Referencing shared connection") != nullptr)
        std::exchange(g_stopWhenTaken, nullptr)->stop("stopped by the test");
}

// A stop that comes while an operation takes its connection ends that operation, whatever
// it is: a call, the registration of an event handler, a translation of paths. None of
// them sends its request.
TEST_F(VantleServerHandleTest, AStopWhileAnOperationTakesItsConnectionEndsIt) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleRegisterLogCallBack(&stopWhenTaken);
    VantleSetLogLevel(VANTLE_LOG_DEBUG);
    RecordingHandler handler;
    const struct {
        const char* what;
        std::function<bool(VantleServerHandle&)> operation;
    } cases[] = {
        {"a call",
         [](VantleServerHandle& server) {
             VantleStr vendor;
             return server.getVendor(vendor);
         }},
        {"a registration",
         [&handler](VantleServerHandle& server) {
             return server.registerEventHandler("reel", &handler, nullptr, nullptr);
         }},
        {"a translation",
         [](VantleServerHandle& server) {
             VantleStr out;
             return server.translatePath("/a", out, "here", "there", VantleOS::OS_TYPE_LINUX,
                                         VantleOS::OS_TYPE_LINUX);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VantleServerHandle server(test->id());
        g_stopWhenTaken = &server;
        EXPECT_FALSE(c.operation(server));
        EXPECT_STREQ(server.lastError(), "stopped by the test");
        EXPECT_EQ(g_stopWhenTaken, nullptr) << "the stop was never made";
        EXPECT_EQ(test->newRequests(), Methods{});
    }
    VantleRegisterLogCallBack(nullptr);
    VantleSetLogLevel(VANTLE_LOG_USER);
    g_stopWhenTaken = nullptr;
}

TEST(VantleServerHandleStopped, RegistrationRefusesWhileTheApiIsNotStarted) {
    VantleServerHandle server(VantleServerId(7000, "127.0.0.1"));
    RecordingHandler handler;
    EXPECT_FALSE(server.registerEventHandler("reel", &handler, nullptr, nullptr));
    EXPECT_STREQ(server.lastError(), "API not initialized");
    EXPECT_TRUE(server.unregisterEventHandler("reel", &handler)) << "never registered";
}

TEST_F(VantleServerHandleTest, RegisteredHandlerHearsOfChangesUntilUnregistered) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    RecordingHandler handler;
    ASSERT_TRUE(server.registerEventHandler("reel", &handler, nullptr, nullptr))
        << server.lastError();
    VantleNodeHandle reel(server, "reel");
    ASSERT_TRUE(reel.renameNode("Reel two")) << reel.lastError();
    ASSERT_TRUE(handler.waitFor(1));
    EXPECT_EQ(handler.types().front(), "Renamed");
    EXPECT_TRUE(server.unregisterEventHandler("reel", &handler)) << server.lastError();
}

// A handler may query its own handle while another thread unregisters it on that handle:
// the unregistration waits for the delivery in progress without holding the handle.
TEST_F(VantleServerHandleTest, AHandlerQueriesItsOwnHandleWhileAnotherThreadUnregistersIt) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle server(test->id());
    VantleServerHandle creating(test->id());
    const auto unregistrations = [&] {
        size_t n = 0;
        for (const LoggedRequest& request : test->server().requests())
            n += request.method() == "UnregisterEvents" ? 1 : 0;
        return n;
    };
    struct Querying : VantleNodeEvent::Handler {
        void notify(const VantleNodeEvent&) override {
            std::unique_lock<std::mutex> guard(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return go; });
            guard.unlock();
            // Once the server heard the unregistration, the unregistering thread is in it.
            const bool heard = told();
            VantleStr name;
            const bool ok = heard && VantleNodeHandle(*server, "proj").getDisplayName(name);
            guard.lock();
            answered = ok;
            done = true;
            changed.notify_all();
        }
        VantleServerHandle* server = nullptr;
        std::function<bool()> told;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool go = false;
        bool done = false;
        bool answered = false;
    } handler;
    handler.server = &server;
    ASSERT_TRUE(server.registerEventHandler("proj", &handler, nullptr, nullptr))
        << server.lastError();
    VantleNodeHandle created;
    ASSERT_TRUE(VantleNodeHandle(creating, "proj").createNode("Heard", "FOLDER", created))
        << creating.lastError();
    {
        std::unique_lock<std::mutex> guard(handler.mutex);
        ASSERT_TRUE(handler.changed.wait_for(guard, std::chrono::seconds(30),
                                             [&] { return handler.entered; }));
    }
    const size_t before = unregistrations();
    handler.told = [&] {
        return test->server().waitForRequests(
            [&](const std::vector<LoggedRequest>&) { return unregistrations() > before; }, 30000);
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool unregistered = false;
    bool ok = false;
    std::thread unregistering([&] {
        const bool result = server.unregisterEventHandler("proj", &handler);
        std::lock_guard<std::mutex> guard(mutex);
        ok = result;
        unregistered = true;
        changed.notify_all();
    });
    {
        std::lock_guard<std::mutex> guard(handler.mutex);
        handler.go = true;
        handler.changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return unregistered; })) {
            // The two threads wait for each other: nothing can be joined.
            std::fprintf(stderr, "deadlock: the unregistration and its handler's query\n");
            std::_Exit(1);
        }
    }
    unregistering.join();
    EXPECT_TRUE(ok) << server.lastError();
    std::lock_guard<std::mutex> guard(handler.mutex);
    EXPECT_TRUE(handler.done);
    EXPECT_TRUE(handler.answered);
}

// Every change of the tree is told to the handlers of the node it changed, naming that node
// and what changed: creation, duplication, metadata, frames, renaming, destruction.
TEST_F(VantleServerHandleTest, EveryChangeOfTheTreeIsToldToTheHandlersOfTheChangedNode) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    // Before the handle: they must outlive their registrations.
    RecordingHandler onReel;
    RecordingHandler onShot;
    VantleServerHandle server(test->id());
    ASSERT_TRUE(server.registerEventHandler("reel", &onReel, nullptr, nullptr))
        << server.lastError();
    VantleNodeHandle reel(server, "reel");
    const VantleClipFormat format(16, 8, 24, 3, 384ul, 25.0f, 1.0f,
                                  VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "rgb", "none", "");
    VantleNodeHandle shot;
    ASSERT_TRUE(reel.createClipNode("Shot", format, "CLIP", shot)) << server.lastError();
    const std::string shotId = shot.getNodeId().id();
    ASSERT_TRUE(server.registerEventHandler(shot.getNodeId(), &onShot, nullptr, nullptr));
    ASSERT_TRUE(shot.setMetaData("XML", "<a/>")) << server.lastError();
    ASSERT_TRUE(shot.setNumFrames(2)) << server.lastError();
    const VantleStr paths[] = {"/media/a.dpx", "/media/b.dpx", "/media/c.dpx"};
    ASSERT_TRUE(shot.linkToFrames(paths, 3)) << server.lastError();
    VantleNodeHandle copy;
    ASSERT_TRUE(reel.duplicateNode(shot, "Copy", copy)) << server.lastError();
    ASSERT_TRUE(shot.renameNode("Shot two")) << server.lastError();
    const std::string renamedId = shot.getNodeId().id();
    ASSERT_TRUE(server.registerEventHandler(shot.getNodeId(), &onShot, nullptr, nullptr));
    ASSERT_TRUE(shot.destroyNode()) << server.lastError();
    const std::string copyId = copy.getNodeId().id();

    // A detail as the server sends it: its name, the length of its text, the text.
    const auto field = [](const char* name, const std::string& text) {
        return std::string(name) + " " + std::to_string(text.size()) + " " + text;
    };
    ASSERT_TRUE(onReel.waitFor(3));
    ASSERT_TRUE(onShot.waitFor(5));
    EXPECT_EQ(onReel.told(),
              (std::vector<std::string>{
                  "reel ChildAdded " + field("Node", "reel") + field("Child", shotId),
                  "reel ChildAdded " + field("Node", "reel") + field("Child", copyId),
                  "reel ChildRemoved " + field("Node", "reel") + field("Child", renamedId),
              }));
    EXPECT_EQ(onShot.told(),
              (std::vector<std::string>{
                  shotId + " MetaDataChanged " + field("Node", shotId) + field("Stream", "XML"),
                  shotId + " FramesChanged " + field("Node", shotId) + field("NumFrames", "2"),
                  shotId + " FramesChanged " + field("Node", shotId) + field("NumFrames", "3"),
                  shotId + " Renamed " + field("Node", shotId) + field("NewId", renamedId) +
                      field("Displ", "Shot two"),
                  renamedId + " Destroyed " + field("Node", renamedId),
              }));
    EXPECT_TRUE(server.unregisterEventHandler("reel", &onReel));
}

// The events of changes leave the server from a thread of its own: a handler that calls
// the same server through another handle has its answer while its event is being
// delivered, and the change's caller its reply.
TEST_F(VantleServerHandleTest, AHandlerCallsTheServerThroughAnotherHandleWhileChangesAreTold) {
    auto test = startServer();
    ASSERT_TRUE(test->started());
    VantleServerHandle listening(test->id());
    // Another address of the same server: a pooled connection of its own, so that the
    // handler's call waits for the server alone.
    VantleServerHandle other(VantleServerId(test->server().nodePort(), "127.0.0.2"));
    VantleServerHandle creating(test->id());
    struct Calling : VantleNodeEvent::Handler {
        explicit Calling(VantleServerHandle& server) : server(server) {}
        void notify(const VantleNodeEvent& event) override {
            // Far shorter than the server's wait for the handler.
            const bool answered = server.ping(5000);
            std::lock_guard<std::mutex> guard(mutex);
            failed += answered ? 0 : 1;
            types.push_back(event.getType().c_str());
            changed.notify_all();
        }
        VantleServerHandle& server;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> types;
        int failed = 0;
    } handler(other);
    ASSERT_TRUE(listening.registerEventHandler("proj", &handler, nullptr, nullptr))
        << listening.lastError();
    VantleNodeHandle project(creating, "proj");
    for (int i = 0; i < 3; ++i) {
        VantleNodeHandle created;
        ASSERT_TRUE(project.createNode(("Told " + std::to_string(i)).c_str(), "FOLDER", created))
            << creating.lastError();
    }
    {
        std::unique_lock<std::mutex> guard(handler.mutex);
        ASSERT_TRUE(handler.changed.wait_for(guard, std::chrono::seconds(60),
                                             [&] { return handler.types.size() >= 3; }));
        EXPECT_EQ(handler.types, (std::vector<std::string>(3, "ChildAdded")));
        EXPECT_EQ(handler.failed, 0) << other.lastError();
    }
    EXPECT_TRUE(listening.unregisterEventHandler("proj", &handler)) << listening.lastError();
}

// Several threads on one handle and on handles of their own to one server, while events
// flow (each node made under "proj" is told to its handlers), the server drops every
// connection after a few requests and another thread disconnects: nothing races (the
// ThreadSanitizer build runs this), nothing blocks, each thread reads its own failures'
// reasons, and once the churn ends every handler still hears of the node's changes.
TEST_F(VantleServerHandleTest, ThreadsHandlesEventsReconnectionsAndDisconnectsTogether) {
    auto test = startServer("2023.3.0.226", {"--drop-after", "25"});
    ASSERT_TRUE(test->started());
    // Before the handles: they must outlive their registrations.
    RecordingHandler onShared;
    RecordingHandler onA;
    RecordingHandler onB;
    RecordingHandler onGone;
    VantleServerHandle shared(test->id());
    VantleServerHandle ownA(test->id());
    VantleServerHandle ownB(test->id());
    VantleServerHandle creating(test->id());
    ASSERT_TRUE(shared.registerEventHandler("proj", &onShared, nullptr, nullptr))
        << shared.lastError();
    ASSERT_TRUE(ownA.registerEventHandler("proj", &onA, nullptr, nullptr)) << ownA.lastError();
    ASSERT_TRUE(ownB.registerEventHandler("proj", &onB, "format", nullptr)) << ownB.lastError();
    // A subject whose node goes: every re-registration of it is refused, on whichever thread
    // reconnected, while ownA's thread has failures of its own.
    VantleNodeHandle gone;
    ASSERT_TRUE(VantleNodeHandle(ownA, "proj").createNode("Gone", "FOLDER", gone));
    ASSERT_TRUE(ownA.registerEventHandler(gone.getNodeId(), &onGone, nullptr, nullptr));
    ASSERT_TRUE(gone.destroyNode()) << ownA.lastError();

    constexpr int kRounds = 30;
    std::atomic<int> misread{0};
    std::atomic<int> succeeded{0};
    // Queries, and a failure of the thread's own, on `server`.
    const auto work = [&](VantleServerHandle& server, const char* node) {
        for (int round = 0; round < kRounds; ++round) {
            VantleNodeHandle root;
            VantleNodeHandle handle(server, node);
            VantleStr name;
            int count = 0;
            if (server.getRootNode(root) && root.getNumChildren(count) &&
                handle.getDisplayName(name))
                ++succeeded;
            // With the children known, the index alone fails, with no remote call.
            VantleNodeHandle child;
            if (handle.getNumChildren(count) &&
                (handle.getChild(-1, child) ||
                 std::string(server.lastError()) != "Child node index out of range"))
                ++misread;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] { work(shared, "proj"); });
    threads.emplace_back([&] { work(shared, "lib 1"); });
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            VantleStr path;
            if (ownA.translatePath("/a", path, "", "host", VantleOS::OS_TYPE_LINUX,
                                   VantleOS::OS_TYPE_LINUX) ||
                std::string(ownA.lastError()) != "Invalid source host name given")
                ++misread;
        }
        work(ownA, "reel");
    });
    threads.emplace_back([&] {
        RecordingHandler passing;
        for (int round = 0; round < kRounds / 3; ++round) {
            ownB.registerEventHandler("reel", &passing, nullptr, nullptr);
            ownB.unregisterEventHandler("reel", &passing);
        }
        work(ownB, "clip 1");
    });
    threads.emplace_back([&] {
        VantleNodeHandle project(creating, "proj");
        for (int round = 0; round < kRounds; ++round) {
            VantleNodeHandle created;
            project.createNode(("Folder " + std::to_string(round)).c_str(), "FOLDER", created);
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds / 2; ++round) {
            shared.disconnect();
            VantleStr name;
            VantleNodeHandle(shared, "proj").getDisplayName(name);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(misread.load(), 0);
    EXPECT_GT(succeeded.load(), 0);
    EXPECT_GT(onShared.types().size(), 0u) << "events flowed meanwhile";

    // The churn is over. The registrations it cut short wait for their back-off's pause
    // (seconds by now); the owner's disconnect and next call make them all again at once,
    // and every handler hears of the next change.
    shared.disconnect();
    VantleStr name;
    ASSERT_TRUE(VantleNodeHandle(shared, "proj").getDisplayName(name)) << shared.lastError();
    const size_t heard[] = {onShared.types().size(), onA.types().size(), onB.types().size()};
    VantleNodeHandle created;
    ASSERT_TRUE(VantleNodeHandle(creating, "proj").createNode("Last", "FOLDER", created))
        << creating.lastError();
    EXPECT_TRUE(onShared.waitFor(heard[0] + 1));
    EXPECT_TRUE(onA.waitFor(heard[1] + 1));
    EXPECT_TRUE(onB.waitFor(heard[2] + 1));
    EXPECT_TRUE(shared.unregisterEventHandler("proj", &onShared)) << shared.lastError();
    EXPECT_TRUE(ownA.unregisterEventHandler("proj", &onA)) << ownA.lastError();
    EXPECT_TRUE(ownB.unregisterEventHandler("proj", &onB)) << ownB.lastError();
}

}  // namespace
}  // namespace Vantle::test

// ---- Handles used while the process ends

namespace Vantle::test {
namespace {

// How the child below uses a server handle as the process ends, from the environment.
struct AtExitCase {
    const char* name;
    bool madeBeforeInit;  // made by a static initialiser, else in the test after the start
    bool keepStarted;     // the API is still started at exit, else stopped by then
    bool query;           // a failing getRootNode at exit, else only lastError()
    bool thread;          // used by a thread that outlives main, else by a static destructor
};

const char* const kAtExitCase = "VANTLE_TEST_AT_EXIT_CASE";
const char* const kAtExitNetworkCfg = "VANTLE_TEST_AT_EXIT_NETWORK_CFG";

const AtExitCase kAtExitCases[] = {
    {"made before the start, stopped, query", true, false, true, false},
    {"made before the start, stopped, last error", true, false, false, false},
    {"made after the start, stopped, query", false, false, true, false},
    {"made after the start, stopped, last error", false, false, false, false},
    {"made after the start, still started, query", false, true, true, false},
    {"made after the start, still started, last error", false, true, false, false},
    {"thread outliving main, stopped", false, false, true, true},
    {"thread outliving main, still started", false, true, true, true},
};

const AtExitCase* atExitCase() {
    return childCase(kAtExitCases, kAtExitCase);
}

// Port 1: nobody listens there.
VantleServerId unreachable() {
    return VantleServerId(1, "127.0.0.1");
}

// A static object whose destructor uses the handle it holds: it runs after main returned,
// when the main thread's own (thread_local) objects are gone, among the process's other
// static objects going in an order nobody chose. What it reads is written on standard
// output for the parent; anything else ends the child with status 3.
class HandleKeptInAStatic {
public:
    HandleKeptInAStatic() {
        const AtExitCase* c = atExitCase();
        if (c != nullptr && c->madeBeforeInit)
            make();
    }
    ~HandleKeptInAStatic() {
        const AtExitCase* c = atExitCase();
        if (_server == nullptr || c == nullptr)
            return;
        if (c->query) {
            VantleNodeHandle root;
            if (_server->getRootNode(root)) {
                std::fputs("the root of an unreachable server was found at exit\n", stderr);
                std::_Exit(3);
            }
        }
        const std::string reason = _server->lastError();
        std::printf("at exit: %s\n", reason.c_str());
        std::fflush(stdout);
        if (reason.empty())
            std::_Exit(3);
    }
    HandleKeptInAStatic(const HandleKeptInAStatic&) = delete;
    HandleKeptInAStatic& operator=(const HandleKeptInAStatic&) = delete;

    void make() { _server = std::make_unique<VantleServerHandle>(unreachable()); }
    VantleServerHandle* server() { return _server.get(); }

private:
    std::unique_ptr<VantleServerHandle> _server;
};

HandleKeptInAStatic s_keptHandle;

// The child: fails once on the handle in main, so that this thread keeps a reason, and
// returns from main with the API stopped or still started as the case says.
TEST(VantleHandleAtExit, Child) {
    const AtExitCase* c = atExitCase();
    if (c == nullptr)
        GTEST_SKIP() << "run by HandleUsedAfterMainGivesAReasonNeverACrash";
    setenv("ZK_NETWORK_CFG_FILE", std::getenv(kAtExitNetworkCfg), 1);
    VantleClient client;
    ASSERT_TRUE(client.init());
    if (c->keepStarted) {
        ASSERT_TRUE(VantleClientInit());  // never stopped
    }
    if (!c->madeBeforeInit)
        s_keptHandle.make();
    VantleNodeHandle root;
    ASSERT_FALSE(s_keptHandle.server()->getRootNode(root));
    std::printf("in main: %s\n", s_keptHandle.server()->lastError());
    std::fflush(stdout);
    if (!c->thread)
        return;
    // Never destroyed, as what the thread waits on: it uses them until the process is gone.
    auto* server = new VantleServerHandle(unreachable());
    struct Calls {
        std::mutex mutex;
        std::condition_variable made;
        int count = 0;
    };
    auto* calls = new Calls;
    std::thread([server, calls] {
        for (;;) {
            VantleNodeHandle node;
            if (server->getRootNode(node) || server->lastError()[0] == '\0') {
                std::fputs("a call of the thread that outlives main succeeded or said nothing\n",
                           stderr);
                std::_Exit(3);
            }
            std::lock_guard<std::mutex> guard(calls->mutex);
            ++calls->count;
            calls->made.notify_all();
        }
    }).detach();
    std::unique_lock<std::mutex> lock(calls->mutex);
    ASSERT_TRUE(
        calls->made.wait_for(lock, std::chrono::seconds(30), [&] { return calls->count >= 3; }));
}

// Each form: the child ends with status 0 and no sanitizer report, the static's destructor
// having read the reason a handle call fails with (or the one the main thread's call
// left), while the thread that outlives main goes on failing with a reason.
TEST(VantleHandleAtExit, HandleUsedAfterMainGivesAReasonNeverACrash) {
    if (isTestChild())
        GTEST_SKIP();
    TempDir dir;
    // No discovery: nothing to wait for at the first connection.
    const std::string config =
        dir.write("network.cfg",
                  "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[SelfDiscovery]\nTTL=0\n");
    const std::vector<std::string> environment = {
        std::string(kAtExitNetworkCfg) + "=" + config,
        // A refused connection is not tried again after a pause.
        "VANTLE_CONNECTION_RETRY_TIMEOUT_MS=0"};
    auto changes = [&](const AtExitCase&) { return environment; };
    runChildCases(kAtExitCases, "VantleHandleAtExit.Child", kAtExitCase, 60000, changes,
                  [](const AtExitCase& c, const ChildResult& result) {
                      EXPECT_TRUE(result.exited()) << "signal " << result.termSignal() << "\n"
                                                   << result.err;
                      EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
                      // The reason written after `label`, up to its line's end.
                      auto said = [&](const std::string& label) {
                          const size_t at = result.out.find(label);
                          if (at == std::string::npos)
                              return std::string("(nothing)");
                          const size_t start = at + label.size();
                          return result.out.substr(start, result.out.find('\n', start) - start);
                      };
                      const std::string inMain = said("in main: ");
                      const std::string atExit = said("at exit: ");
                      EXPECT_NE(inMain, "API not initialized") << result.out;
                      if (!c.query) {
                          EXPECT_EQ(atExit, inMain) << "the reason the main thread's call left";
                      } else if (!c.keepStarted) {
                          EXPECT_EQ(atExit, "API not initialized");
                      } else {
                          EXPECT_NE(atExit, "(nothing)");
                      }
                  });
}

// ---- A log callback that hands its message to another thread and waits for it

// The handle of the other thread, and that thread, kept until the test joins it: before
// the callback could hand over, it waited in vain for a thread that waited for its call.
VantleServerHandle* g_windowsHandle = nullptr;
std::atomic<bool> g_handedOver{false};
std::atomic<int> g_windowAnswered{-1};
std::thread g_window;

// As a program that shows its messages in a window hands each to the window's thread and
// waits until it is shown: that thread, meanwhile, makes a call through its own handle of
// the same server. Bounded, so that a wait in vain fails the test instead of ending it.
void handingOverCallback(VantleLogLevel, const char* text) {
    if (g_windowsHandle == nullptr ||
        std::strstr(text, "rejected by IP range filtering") == nullptr ||
        g_handedOver.exchange(true))
        return;
    auto shown = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    g_window = std::thread([shown, done] {
        VantleStr id;
        g_windowsHandle->getStorageId(id);
        std::lock_guard<std::mutex> guard(shown->first);
        *done = true;
        shown->second.notify_all();
    });
    std::unique_lock<std::mutex> guard(shown->first);
    const bool answered =
        shown->second.wait_for(guard, std::chrono::seconds(20), [&] { return *done; });
    g_windowAnswered = answered ? 1 : 0;
}

// Two handles of one server share its connection. A call through the first tells a
// warning while it holds that connection's call lock; the callback hands it to a thread
// whose call through the second handle needs the same lock: told under it, the two waited
// for each other (here until the callback gave up).
TEST(VantleServerHandleToldCallback, ACallbackMayWaitForAnotherThreadsCallOnTheSameServer) {
    TempDir dir;
    setenv("ZK_NETWORK_CFG_FILE",
           dir.write("network.cfg",
                     "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[Filtering]\n"
                     "Accept=10.0.0.0/8\n")
               .c_str(),
           1);
    ASSERT_TRUE(VantleClientInit());
    VantleRegisterLogCallBack(&handingOverCallback);
    VantleSetLogLevel(VANTLE_LOG_WARN);
    {
        const VantleServerId id(7000, "127.0.0.1");
        VantleServerHandle worker(id);
        VantleServerHandle window(id);
        g_windowsHandle = &window;
        VantleStr storageId;
        EXPECT_FALSE(worker.getStorageId(storageId));
        EXPECT_STREQ(worker.lastError(),
                     "Specified IP in server Id [127.0.0.1] rejected by IP "
                     "range filtering");
        if (g_window.joinable())
            g_window.join();
        g_windowsHandle = nullptr;
    }
    VantleRegisterLogCallBack(nullptr);
    VantleSetLogLevel(VANTLE_LOG_USER);
    VantleClientUninit();
    EXPECT_TRUE(g_handedOver.load()) << "the warning was not told";
    EXPECT_EQ(g_windowAnswered.load(), 1) << "the window's call waited for the worker's";
}

// The API's last stop stops every live handle, and with it what its event registration
// has under way; the stops tell "TID n stopping I/O". A log callback told it makes a handle
// of its own, which takes the list of the living handles: told while the last stop held
// that list, it waited for ever on its own thread.
void makingCallback(VantleLogLevel, const char* text) {
    thread_local bool inside = false;
    if (inside || std::strstr(text, "stopping I/O") == nullptr)
        return;
    inside = true;
    { const VantleServerHandle another(VantleServerId(1, "127.0.0.1")); }
    std::printf("told: %s\n", text);
    std::fflush(stdout);
    inside = false;
}

TEST(VantleServerHandleToldCallback, Child) {
    if (!isTestChild() || std::getenv("VANTLE_TEST_LAST_STOP") == nullptr)
        GTEST_SKIP() << "run by ACallbackToldOfTheLastStopMayMakeAHandle";
    TempDir dir;
    setenv("ZK_NETWORK_CFG_FILE",
           dir.write("network.cfg", "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n").c_str(),
           1);
    HandleTestServer test;
    ASSERT_TRUE(test.started()) << test.error();
    ASSERT_TRUE(VantleClientInit());
    {
        // Alive while the API stops, as another thread's would be.
        VantleServerHandle server(test.id());
        RecordingHandler handler;
        ASSERT_TRUE(server.registerEventHandler("reel", &handler, nullptr, nullptr))
            << server.lastError();
        VantleRegisterLogCallBack(&makingCallback);
        VantleSetLogLevel(VANTLE_LOG_NOTICE);
        VantleClientUninit();
        VantleRegisterLogCallBack(nullptr);
    }
    std::printf("stopped\n");
}

TEST(VantleServerHandleToldCallback, ACallbackToldOfTheLastStopMayMakeAHandle) {
    if (isTestChild())
        GTEST_SKIP();
    const ChildResult result = runThisTest("VantleServerHandleToldCallback.Child",
                                           {"VANTLE_TEST_LAST_STOP=1", "ZK_MSG_LEVEL"}, 30000);
    ASSERT_FALSE(result.timedOut) << "hung\n" << result.out << result.err;
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("told: TID "), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("stopped"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace Vantle::test

namespace Vantle::test {
namespace {

// ---- A log callback that calls the server while a stop or a disconnect is told

const char* const kStopKind = "VANTLE_TEST_STOP_KIND";
// The handle through which the callback calls; it shares the server's one connection.
VantleServerHandle* g_callbacksHandle = nullptr;
// The server's ID, for the callback that makes a handle of its own.
const VantleServerId* g_callbacksId = nullptr;
void (*g_callbacksCall)() = nullptr;

// How often the callback was told that a stop ended a wait.
std::atomic<int> g_toldStops{0};

// As a program's log callback that asks the server something whenever it is told a
// message (each thread's own calls passed over).
void callingCallback(VantleLogLevel, const char* text) {
    thread_local bool inside = false;
    if (inside || g_callbacksCall == nullptr)
        return;
    if (std::strstr(text, "stopping I/O") != nullptr)
        ++g_toldStops;
    inside = true;
    g_callbacksCall();
    inside = false;
}

void pingThroughTheCallbacksHandle() {
    if (g_callbacksHandle != nullptr)
        g_callbacksHandle->ping(1000);
}

void makeAndDropAHandle() {
    if (g_callbacksId != nullptr)
        VantleServerHandle another(*g_callbacksId);
}

// Threads that each call the server through a handle of their own and then end what they
// did, `rounds` times, with the same connection shared by all.
void callAndEnd(const VantleServerId& id, int rounds,
                const std::function<void(VantleServerHandle&)>& end) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            VantleServerHandle own(id);
            for (int i = 0; i < rounds; ++i) {
                own.ping(1000);
                end(own);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Each way a stop or a disconnect comes, and what the callback does when told a message.
struct StopKind {
    const char* name;
    std::vector<std::string> switches;  // of the test server
    void (*call)();
    // Runs with the API started; true when it stopped the API itself.
    std::function<bool(HandleTestServer&)> run;
};

const std::vector<StopKind>& stopKinds() {
    static const std::vector<StopKind> kinds = {
        {"pings and disconnects",
         {},
         &pingThroughTheCallbacksHandle,
         [](HandleTestServer& server) {
             callAndEnd(server.id(), 300, [](VantleServerHandle& own) { own.disconnect(); });
             return false;
         }},
        {"pings and stops",
         {},
         &pingThroughTheCallbacksHandle,
         [](HandleTestServer& server) {
             callAndEnd(server.id(), 300, [](VantleServerHandle& own) { own.stop("stopped"); });
             return false;
         }},
        // The last stop of the API ends the call in progress; the callback makes a handle,
        // as the list of the living handles that the stop walks changes then.
        {"the API stopped during a call",
         {"--reply-delay-ms", "60000", "--delay-method", "Ping"},
         &makeAndDropAHandle,
         [](HandleTestServer& server) {
             VantleServerHandle waiting(server.id());
             std::thread caller([&] { waiting.ping(60000); });
             const bool asked = server.waitForRequest(
                 [](const LoggedRequest& request) { return request.method() == "Ping"; });
             VantleClientUninit();
             caller.join();
             EXPECT_TRUE(asked);
             return true;
         }},
    };
    return kinds;
}

// The child: the API started with the callback, the kind's calls made.
TEST(VantleServerHandleStopTold, Child) {
    const StopKind* kind = childCase(stopKinds(), kStopKind);
    if (kind == nullptr)
        GTEST_SKIP() << "run by ACallbackThatCallsTheServerMayBeToldOfStopsAndDisconnects";
    HandleTestServer server("2023.3.0.226", kind->switches);
    ASSERT_TRUE(server.started()) << server.error();
    TempDir dir;
    setenv("ZK_NETWORK_CFG_FILE", dir.file("network.cfg").c_str(), 1);
    ASSERT_TRUE(VantleClientInit());
    const VantleServerId id = server.id();
    VantleServerHandle callbacks(id);
    g_callbacksHandle = &callbacks;
    g_callbacksId = &id;
    g_callbacksCall = kind->call;
    VantleRegisterLogCallBack(&callingCallback);
    VantleSetLogLevel(VANTLE_LOG_NOTICE);
    const bool stopped = kind->run(server);
    VantleRegisterLogCallBack(nullptr);
    g_callbacksCall = nullptr;
    g_callbacksHandle = nullptr;
    g_callbacksId = nullptr;
    if (!stopped)
        VantleClientUninit();
    std::printf("ran to its end, told %d stops\n", g_toldStops.load());
    std::fflush(stdout);
}

// For each way of ending what a handle does, from threads that call the same server at
// the same time: the callback is told what the stop or the disconnect says, makes its
// call, and everything runs to its end. Told under the remote-call client's stop lock,
// the callback's call waited for the call lock that another thread's connect held while
// it waited for the stop lock: about a third of the runs hung for ever.
TEST(VantleServerHandleStopTold, ACallbackThatCallsTheServerMayBeToldOfStopsAndDisconnects) {
    if (isTestChild())
        GTEST_SKIP();
    const int runs = std::getenv("VANTLE_TEST_STOP_RUNS") != nullptr
                         ? std::atoi(std::getenv("VANTLE_TEST_STOP_RUNS"))
                         : 3;
    // Every run of every kind: a run that hangs fails on its own.
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(runs));
        runChildCases(stopKinds(), "VantleServerHandleStopTold.Child", kStopKind, 30000, noChanges,
                      [](const StopKind&, const ChildResult& result) {
                          EXPECT_NE(result.out.find("ran to its end"), std::string::npos)
                              << result.out << result.err;
                          EXPECT_EQ(result.out.find("told 0 stops"), std::string::npos)
                              << result.out;
                      });
    }
}

}  // namespace
}  // namespace Vantle::test
