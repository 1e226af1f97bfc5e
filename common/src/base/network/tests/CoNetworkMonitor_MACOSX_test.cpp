// The macOS network monitor against the stand-in of the configuration store: what it
// watches, one callback per burst of changes, and its start and stop.
#include "CoNetworkMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoNetworkMonitorImpl.h"
#include "EventCounter.h"
#include "MacOSXStandIn.h"

namespace Vantle {
namespace {

using Clock = std::chrono::steady_clock;

class Counting : public CoNetworkMonitor::Observer {
public:
    void callback() override { counter.add(); }
    test::EventCounter counter;
};

const char kStore[] = "CoNetworkMonitor";

std::string stateKey(const std::string& entity) {
    return macosxStandIn::globalEntityKey("State:", entity);
}

std::string interfaceKey(const std::string& name, const std::string& entity) {
    return macosxStandIn::interfaceEntityKey("State:", name, entity);
}

class MacMonitor : public ::testing::Test {
protected:
    void SetUp() override { macosxStandIn::reset(); }
    void TearDown() override {
        CoNetworkMonitor::uninit();
        macosxStandIn::reset();
    }
};

TEST_F(MacMonitor, WatchesTheHostNamesTheGlobalStateAndEveryInterface) {
    CoNetworkMonitor::init();
    // Comparing whole vectors fixes the order of registration too and lets no extra key through.
    EXPECT_EQ(macosxStandIn::notificationKeys(kStore),
              (std::vector<std::string>{"Setup:/System", "Setup:/Network/HostNames",
                                        stateKey("IPv4"), stateKey("IPv6"), stateKey("DNS")}));
    // The pattern [^/]+ stands for one path component, so it covers en0 and bridge100 but cannot
    // stretch over the slash in en0/x.
    EXPECT_EQ(
        macosxStandIn::notificationPatterns(kStore),
        (std::vector<std::string>{interfaceKey("[^/]+", "IPv4"), interfaceKey("[^/]+", "IPv6")}));
    const struct {
        std::string key;
        bool watched;
    } cases[] = {
        {"Setup:/System", true},
        {"Setup:/Network/HostNames", true},
        {stateKey("IPv4"), true},
        {stateKey("DNS"), true},
        {interfaceKey("en0", "IPv4"), true},
        {interfaceKey("bridge100", "IPv6"), true},
        {interfaceKey("en0", "Link"), false},
        {interfaceKey("en0/x", "IPv4"), false},
        {stateKey("Proxies"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(macosxStandIn::postStoreChange({c.key}), c.watched ? 1 : 0) << c.key;
}

// Timed by the stand-in's clock, held: the first change of a burst sets the callback 2
// seconds later, and the changes that come meanwhile (here about a second apart) do not
// move it; a change after the callback begins the next burst.
TEST_F(MacMonitor, ABurstOfChangesGivesOneCallbackTwoSecondsAfterItsFirst) {
    Counting observer;
    CoNetworkMonitor::init();
    macosxStandIn::holdClock();
    // True only if exactly one store took the key and settle then succeeded; a key nobody watches
    // stops the test here, before the clock moves.
    auto change = [](const std::string& key) {
        return macosxStandIn::postStoreChange({key}) == 1 && macosxStandIn::settle();
    };
    // Each round adds 1.0 + 0.75 + 0.125 = 1.875 s, then 0.125 more for exactly 2 s; binary
    // fractions keep the sums exact. The counter runs on, so round 2 expects 1 before its deadline
    // and 2 after it.
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        ASSERT_TRUE(change(stateKey("IPv4")));
        ASSERT_TRUE(macosxStandIn::advanceClock(1.0));
        ASSERT_TRUE(change(interfaceKey("en0", "IPv6")));
        ASSERT_TRUE(macosxStandIn::advanceClock(0.75));
        ASSERT_TRUE(change("Setup:/Network/HostNames"));
        ASSERT_TRUE(macosxStandIn::advanceClock(0.125));
        EXPECT_EQ(observer.counter.count(), burst - 1) << "1.875 s after the first change";
        ASSERT_TRUE(macosxStandIn::advanceClock(0.125));
        // Read without waiting, so advanceClock must have let a due callback finish before it
        // returns.
        EXPECT_EQ(observer.counter.count(), burst) << "2 s after the first change";
        // Nothing more comes of that burst.
        ASSERT_TRUE(macosxStandIn::advanceClock(4.0));
        // Had the last change, at 1.75 s, set a deadline of its own, it would fall at 3.75 s,
        // inside this stretch from 2 to 6 s.
        EXPECT_EQ(observer.counter.count(), burst);
    }
}

TEST_F(MacMonitor, StopEndsTheThreadAndReleasesWhatItMade) {
    Counting observer;
    // Counts from before the start serve as the baseline, so the checks measure just what init
    // adds and uninit takes away.
    const int stores = macosxStandIn::liveStores();
    const int timers = macosxStandIn::liveTimers();
    CoNetworkMonitor::init();
    EXPECT_EQ(macosxStandIn::liveStores(), stores + 1);
    EXPECT_EQ(macosxStandIn::liveTimers(), timers + 1);
    CoNetworkMonitor::uninit();
    // No wait comes before these checks: the release must be complete when uninit returns.
    EXPECT_EQ(macosxStandIn::liveStores(), stores);
    EXPECT_EQ(macosxStandIn::liveTimers(), timers);
    EXPECT_EQ(macosxStandIn::postStoreChange({stateKey("IPv4")}), 0);
    // Started again, it reports again.
    CoNetworkMonitor::init();
    ASSERT_EQ(macosxStandIn::postStoreChange({stateKey("IPv4")}), 1);
    // The clock is not held in this test, so the limit of 15000 ms has to outlast the two-second
    // delay.
    EXPECT_TRUE(observer.counter.waitAbove(0, 15000));
}

TEST_F(MacMonitor, ARegistrationThatFailsIsReportedAndStopReturnsAtOnce) {
    const struct {
        macosxStandIn::Call call;
        const char* error;
    } cases[] = {
        {macosxStandIn::Call::SetNotificationKeys,
         "Could not register network notifications: Configuration error 1001"},
        {macosxStandIn::Call::CreateRunLoopSource,
         "Could not create network notifications run loop: Configuration error 1001"},
    };
    for (const auto& c : cases) {
        // SetUp resets only before the first case; without this the first injected failure could
        // still be in force in the second.
        macosxStandIn::reset();
        macosxStandIn::failCall(c.call, 1001);
        // The level and the router must be in place before init, or the error posted during set-up
        // would be missed.
        test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
        test::CollectingRouter router;
        Counting observer;
        CoNetworkMonitor::init();
        EXPECT_EQ(macosxStandIn::postStoreChange({stateKey("IPv4")}), 0) << c.error;
        const Clock::time_point before = Clock::now();
        CoNetworkMonitor::uninit();
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(5)) << c.error;
        EXPECT_EQ(macosxStandIn::liveStores(), 0) << c.error;
        std::vector<std::string> errors;
        for (const CoMsg::Msg& msg : router.msgs()) {
            if (msg.level() == CoMsg::ERROR_LEVEL)
                errors.push_back(msg.text());
        }
        // Equality with a one-element vector demands that the failure be posted once, with no
        // follow-up error from the stop.
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

// Uses no fixture, since the started monitor exists just in the child process that EXPECT_DEATH
// makes. The suite name ends in DeathTest so that GoogleTest runs it ahead of the other suites,
// before their threads exist.
TEST(MacMonitorDeathTest, DestroyingAStartedMonitorThatWasNotStoppedIsFatal) {
    EXPECT_DEATH(
        {
            std::unique_ptr<CoNetworkMonitorImpl> monitor(CoNetworkMonitorImpl::create([] {}));
            monitor->start();
            monitor.reset();
        },
        "_runLoop == 0");
}

}  // namespace
}  // namespace Vantle
