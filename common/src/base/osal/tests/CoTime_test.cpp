/*
 * Checks reading the clock, formatting times and sleeping. Times are microseconds since the epoch
 * in a uint64_t. Expected texts are made at run time by strftimeOf, under the same locale and time
 * zone, and sleeps are measured on the steady clock, which changes to the wall clock do not
 * disturb.
 */
#include "CoTime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace Vantle {
namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string strftimeOf(uint64_t time, const char* format) {
    // Whole seconds only, the rest of the microseconds being cut off.
    time_t seconds = static_cast<time_t>(time / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &local));
}

TEST(CoTime, ClockFollowsTheWallClockInMicroseconds) {
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const uint64_t ours = CoTime::getTime();
    // Both values are made signed because either may be the larger. Two seconds leave room for a
    // delay between the readings.
    EXPECT_LT(std::llabs(static_cast<long long>(ours) - static_cast<long long>(wall)), 2000000LL);
}

TEST(CoTime, MillisecondsWithinTheSecond) {
    // 1234567890 leaves 567890 microseconds within its second, which is cut to 567 ms. Nothing is
    // rounded up: 999999 gives 999 and 1000999 gives 0.
    const struct {
        uint64_t time;
        int ms;
    } cases[] = {{1234567890, 567}, {0, 0}, {999999, 999}, {1000000, 0}, {1000999, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CoTime::getMsFromTime(c.time), c.ms) << c.time;
}

TEST(CoTime, TextsUseTheLocaleFormatsUnlessGivenOne) {
    const uint64_t time = 1700000000ULL * 1000000 + 123456;
    EXPECT_EQ(CoTime::getTimeStr(time), strftimeOf(time, "%X"));
    EXPECT_EQ(CoTime::getDateStr(time), strftimeOf(time, "%x"));
    EXPECT_EQ(CoTime::getTimeStr(time, "%Y-%m-%d %H:%M:%S"), strftimeOf(time, "%Y-%m-%d %H:%M:%S"));
    // Old content shows that the text is replaced and not appended to.
    std::string out = "old";
    CoTime::getDateStr(out, time, "%Y");
    EXPECT_EQ(out, strftimeOf(time, "%Y"));
    // The current texts have the shape of their formats.
    EXPECT_EQ(CoTime::getCurrentTimeStr("%H:%M").size(), 5u);
    EXPECT_EQ(CoTime::getCurrentDateStr("%Y").size(), 4u);
}

TEST(CoTime, SleepOfNoTimeOnlyYields) {
    const auto start = Clock::now();
    // A negative time is treated like zero and does not turn into a huge unsigned wait.
    EXPECT_EQ(CoTime::sleepMs(-5), 0);
    EXPECT_EQ(CoTime::sleepMs(0), 0);
    EXPECT_LT(elapsedMs(start), 500);
}

void noop(int) {}

TEST(CoTime, SleepLastsItsFullTimeThroughSignals) {
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = noop;  // no SA_RESTART: nanosleep is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    std::atomic<bool> sleeping{true};
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([&] {
        // At most 40 signals, 25 ms apart, so they arrive during about the first second of the
        // sleep.
        for (int i = 0; i < 40 && sleeping; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            // Checked again because the sleep may have ended during the 25 ms wait.
            if (sleeping)
                pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = Clock::now();
    CoTime::sleepMs(1500);
    const long slept = elapsedMs(start);
    sleeping = false;
    // Joined before the old action returns, since a late SIGUSR1 under the default action would
    // end the whole test program.
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    // A sleep that gave up at the first signal would last only about 25 ms. The 10 ms below 1500
    // allow for small differences in timing.
    EXPECT_GE(slept, 1490);
    EXPECT_LT(slept, 10000);
}

}  // namespace
}  // namespace Vantle
