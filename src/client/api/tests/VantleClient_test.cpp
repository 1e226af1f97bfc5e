// Starting and stopping the client API, and where its messages go. This program plays a
// host that exports "CoMsg_getRouter" and "CoMsg_getFilterLevel" (its symbols are
// exported), each answering as the test sets.
#include "Vantle/VantleClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildCases.h"
#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "TempDir.h"
#include "envVar.h"
#include "seams/NetworkStartSeam.h"

namespace {

// The host's router: writes a log when the test says so, and counts what it gets.
class HostRouter : public Vantle::CoMsg::Router {
public:
    void post(const Vantle::CoMsg::Msg&) const override { ++posted; }
    const char* logPath() const override { return writesLog ? "/var/log/host.log" : nullptr; }

    mutable std::atomic<int> posted{0};
    std::atomic<bool> writesLog{false};
};

HostRouter g_hostRouter;
std::atomic<int> g_hostFilterLevel{Vantle::CoMsg::USER_LEVEL};

}  // namespace

extern "C" __attribute__((visibility("default"))) Vantle::CoMsg::Router* CoMsg_getRouter() {
    return &g_hostRouter;
}

extern "C" __attribute__((visibility("default"))) int CoMsg_getFilterLevel() {
    return g_hostFilterLevel;
}

namespace Vantle::test {
namespace {

class VantleClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZK_NETWORK_CFG_FILE", _dir.file("network.cfg").c_str(), 1);
        ASSERT_FALSE(VantleClientIsInitialized());
    }
    void TearDown() override {
        VantleRegisterLogCallBack(nullptr);
        networkStartSeam::setNetworkStart(nullptr);
        g_hostRouter.writesLog = false;
        g_hostFilterLevel = CoMsg::USER_LEVEL;
        while (VantleClientIsInitialized())
            VantleClientUninit();
    }

    TempDir _dir;
};

TEST_F(VantleClientTest, UseCountStartsOnceAndStopsWithTheLastUser) {
    ASSERT_TRUE(VantleClientInit());
    ASSERT_TRUE(VantleClientInit());
    VantleClientUninit();
    EXPECT_TRUE(VantleClientIsInitialized());
    VantleClientUninit();
    EXPECT_FALSE(VantleClientIsInitialized());
    // One stop too many is ignored, and the next start starts again.
    VantleClientUninit();
    EXPECT_FALSE(VantleClientIsInitialized());
    ASSERT_TRUE(VantleClientInit());
    EXPECT_TRUE(VantleClientIsInitialized());
    VantleClientUninit();
}

TEST_F(VantleClientTest, FailedFirstStartLeavesTheApiStoppedAndTheNextStartTriesAgain) {
    static std::atomic<int> attempts{0};
    attempts = 0;
    networkStartSeam::setNetworkStart([] {
        ++attempts;
        return false;
    });
    EXPECT_FALSE(VantleClientInit());
    EXPECT_FALSE(VantleClientIsInitialized());
    EXPECT_FALSE(VantleClientInit());
    EXPECT_EQ(attempts.load(), 2) << "each start tried again";
    {
        VantleClient client(true);
        EXPECT_FALSE(client.init());
    }
    networkStartSeam::setNetworkStart(nullptr);
    ASSERT_TRUE(VantleClientInit());
    VantleClientUninit();
    EXPECT_FALSE(VantleClientIsInitialized());
}

TEST_F(VantleClientTest, GuardHoldsOneUseForItsScope) {
    {
        VantleClient deferred(true);
        EXPECT_FALSE(VantleClientIsInitialized());
        EXPECT_TRUE(deferred.init());
        EXPECT_TRUE(deferred.init());
        VantleClient second;
        EXPECT_TRUE(second.init());
        EXPECT_TRUE(VantleClientIsInitialized());
    }
    EXPECT_FALSE(VantleClientIsInitialized());
}

// Callers that start the API at once all return with it started, the start run once.
TEST_F(VantleClientTest, ConcurrentFirstStartsReturnOnlyOnceTheApiIsReady) {
    static std::atomic<int> starts{0};
    static std::atomic<bool> ready{false};
    starts = 0;
    ready = false;
    networkStartSeam::setNetworkStart([] {
        ++starts;
        const bool ok = Vantle::CoNetwork::init();
        ready = true;
        return ok;
    });
    constexpr int kThreads = 6;
    std::atomic<int> notReady{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            if (!VantleClientInit() || !ready || !VantleClientIsInitialized())
                ++notReady;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(notReady.load(), 0);
    EXPECT_EQ(starts.load(), 1);
    for (int i = 0; i < kThreads; ++i)
        VantleClientUninit();
    EXPECT_FALSE(VantleClientIsInitialized());
}

std::vector<std::pair<int, std::string>> g_logged;

TEST_F(VantleClientTest, LogCallbackTakesTheMessagesInPlaceOfStandardError) {
    g_logged.clear();
    VantleRegisterLogCallBack(
        [](VantleLogLevel level, const char* text) { g_logged.emplace_back(level, text); });
    ASSERT_TRUE(VantleClientInit());
    VantleSetLogLevel(VANTLE_LOG_ERROR);
    ::testing::internal::CaptureStderr();
    CO_MSG_ERROR("disk %d is full ", 3);
    CO_MSG_DEBUG("filtered out at the user level");
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "");
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].first, VANTLE_LOG_ERROR);
    EXPECT_EQ(g_logged[0].second, "disk 3 is full ");
    EXPECT_EQ(g_hostRouter.posted.load(), 0) << "a host router without a log is not used";

    VantleRegisterLogCallBack(nullptr);
    ::testing::internal::CaptureStderr();
    CO_MSG_ERROR("to standard error");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("to standard error"),
              std::string::npos);
    EXPECT_EQ(g_logged.size(), 1u);
    VantleClientUninit();
}

TEST_F(VantleClientTest, HostRouterWithALogAndHostFilterLevelAreTaken) {
    g_hostRouter.writesLog = true;
    g_hostFilterLevel = CoMsg::DEBUGGING_LEVEL;
    g_logged.clear();
    VantleRegisterLogCallBack(
        [](VantleLogLevel level, const char* text) { g_logged.emplace_back(level, text); });
    ASSERT_TRUE(VantleClientInit());
    const int before = g_hostRouter.posted;
    CO_MSG_DEBUG("for the host");
    EXPECT_EQ(g_hostRouter.posted.load(), before + 1);
    EXPECT_TRUE(g_logged.empty());
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::DEBUGGING_LEVEL);
    VantleClientUninit();
}

TEST_F(VantleClientTest, SetLogLevelIgnoresValuesOutsideTheLevels) {
    VantleSetLogLevel(VANTLE_LOG_WARN);
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::WARNING_LEVEL);
    VantleSetLogLevel(static_cast<VantleLogLevel>(5));
    VantleSetLogLevel(static_cast<VantleLogLevel>(-1));
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::WARNING_LEVEL);
}

TEST_F(VantleClientTest, VersionIsThisRelease) {
    int major = 0;
    int minor = 0;
    int maintenance = -1;
    VantleClientGetVersion(major, minor, maintenance);
    EXPECT_EQ(major, 2023);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(maintenance, 0);
}

TEST_F(VantleClientTest, CreateNetworkConfigWritesAMissingFileOrSaysWhyNot) {
    const std::string path = _dir.file("made.cfg");
    setenv("ZK_NETWORK_CFG_FILE", path.c_str(), 1);
    EXPECT_TRUE(VantleCreateNetworkConfig(nullptr));
    EXPECT_EQ(access(path.c_str(), R_OK), 0);

    // Under a plain file: no directory can be made there, even by root.
    const std::string plain = _dir.file("plain");
    FILE* file = std::fopen(plain.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    setenv("ZK_NETWORK_CFG_FILE", (plain + "/network.cfg").c_str(), 1);
    EXPECT_FALSE(VantleCreateNetworkConfig(nullptr));
    VantleStr error;
    EXPECT_FALSE(VantleCreateNetworkConfig(&error));
    EXPECT_STRNE(error.c_str(), "");
}

// ---- A log callback that calls back into what told it

// Each kind of message of the network configuration, and the query that tells it.
struct ToldKind {
    const char* name;
    const char* content;  // of network.cfg; null: the path names a directory
    bool noPath;          // ZK_NETWORK_CFG_FILE is empty, so no file can be made
    std::function<void()> query;
    const char* told;  // part of the message the callback must be told
};

const char* const kTold = "VANTLE_TEST_TOLD_KIND";
const char* const kUuid = "UUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n";

const std::vector<ToldKind>& toldKinds() {
    static const std::vector<ToldKind> kinds = {
        {"a broken line", "[Local]\nthis is no setting\n", false,
         [] {
             std::string name;
             CoNetworkConfig::getInstance().getDisplayName(name);
         },
         "Ignoring line 4"},
        {"a value that is no number", "[SelfDiscovery]\nPort=abc\n", false,
         [] {
             unsigned port = 7555;
             CoNetworkConfig::getInstance().getSelfDiscoveryPort(port);
         },
         "Invalid value 'abc' of Port"},
        {"a value out of its range", "[SelfDiscovery]\nTTL=300\n", false,
         [] {
             unsigned ttl = 1;
             CoNetworkConfig::getInstance().getSelfDiscoveryTTL(ttl);
         },
         "Invalid value '300' of TTL"},
        {"an invalid dynamic port range", "[DynamicPorts]\nLowerBound=1024\n", false,
         [] {
             unsigned low = 0;
             unsigned high = 0;
             CoNetworkConfig::getInstance().getDynamicPortRange(low, high);
         },
         "Invalid Dynamic port range"},
        {"an invalid address range", "[Filtering]\nAccept=10.0.0.0/33\n", false,
         [] { CoNetworkConfig::getInstance().isIPInValidRange("10.0.0.1"); },
         "Invalid IP range filter prefix"},
        {"an invalid UUID", "[Local]\nUUID=not-a-uuid\n", false,
         [] {
             std::string uuid;
             CoNetworkConfig::getInstance().getUUID(uuid);
         },
         "Invalid UUID 'not-a-uuid'"},
        {"a file that cannot be read", nullptr, false,
         [] {
             std::string name;
             CoNetworkConfig::getInstance().getDisplayName(name);
         },
         "Is a directory"},
        {"a file that cannot be made", nullptr, true,
         [] { CoNetworkConfig::getInstance().createIfMissing(); }, "Could not write to ''"},
    };
    return kinds;
}

// A setting the callback reads: a text, read under the settings' lock each time.
EnvVar<std::string> s_toldSetting("VANTLE_TEST_TOLD_SETTING", "kept");

// Reads the network configuration (as a program does to make sure it exists) and a
// setting while it is told a message, then notes what it was told. Its own reads may be
// told again: those it passes over.
void readingCallback(VantleLogLevel level, const char* text) {
    thread_local bool inside = false;
    if (inside)
        return;
    inside = true;
    VantleStr error;
    VantleCreateNetworkConfig(&error);
    const std::string setting = s_toldSetting.getValue();
    std::printf("told %d: %s (setting %s)\n", static_cast<int>(level), text, setting.c_str());
    std::fflush(stdout);
    inside = false;
}

// The child: the API started with the callback, the kind's query made once.
TEST(VantleClientToldCallback, Child) {
    const ToldKind* kind = childCase(toldKinds(), kTold);
    if (kind == nullptr)
        GTEST_SKIP() << "run by ACallbackToldOfTheConfigurationMayReadItAgain";
    VantleRegisterLogCallBack(&readingCallback);
    ASSERT_TRUE(VantleClientInit());
    VantleSetLogLevel(VANTLE_LOG_WARN);
    CoNetworkConfig::getInstance().reset(false);
    kind->query();
    std::printf("query returned\n");
    VantleClientUninit();
}

// For each kind of message: the callback is told it, its reads return, and so does the
// query that told it (a message told under the configuration's lock hung both for ever).
TEST(VantleClientToldCallback, ACallbackToldOfTheConfigurationMayReadItAgain) {
    if (isTestChild())
        GTEST_SKIP();
    TempDir dir;
    unsigned made = 0;
    // The kind's configuration: a file of its own, a directory, or no path at all.
    auto configuration = [&](const ToldKind& kind) -> std::vector<std::string> {
        const std::string name = "network-" + std::to_string(++made) + ".cfg";
        std::string path = dir.file(name);
        if (kind.content != nullptr) {
            dir.write(name, std::string("[Local]\n") + kUuid + kind.content);
        } else if (kind.noPath) {
            path.clear();
        } else {
            EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        }
        return {"ZK_NETWORK_CFG_FILE=" + path, "ZK_MSG_LEVEL"};
    };
    runChildCases(toldKinds(), "VantleClientToldCallback.Child", kTold, 10000, configuration,
                  [](const ToldKind& kind, const ChildResult& result) {
                      EXPECT_NE(result.out.find("query returned"), std::string::npos) << result.out;
                      const size_t told = result.out.find(kind.told);
                      EXPECT_NE(told, std::string::npos) << result.out << result.err;
                      EXPECT_NE(result.out.find("(setting kept)", told), std::string::npos)
                          << result.out;
                  });
}

}  // namespace
}  // namespace Vantle::test
