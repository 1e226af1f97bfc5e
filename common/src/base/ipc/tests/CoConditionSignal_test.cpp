/*
 * Checks a condition variable that carries its own mutex: waits that time out, a wait that ends by
 * a signal, and a two-thread hand-over. Each test locks the condition, waits in a loop that tests
 * its own state again, and unlocks before it signals. The timed wait takes a pointer to the
 * milliseconds left and writes the remainder back, so a repeated wait goes on with the rest of the
 * same budget.
 */
#include "CoConditionSignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vantle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(CoConditionSignal, TimedWaitWithNoTimeLeftReturnsFalseAtOnce) {
    CoConditionSignal condition;
    for (int given : {0, -5}) {
        int ms = given;
        const auto start = Clock::now();
        condition.lock();
        // Both budgets must come back as 0, so the negative one is raised from -5 and not left as
        // it was.
        EXPECT_FALSE(condition.waitForSignal(&ms)) << given;
        condition.unlock();
        EXPECT_EQ(ms, 0);
        EXPECT_LT(elapsedMs(start), 500) << given;
    }
}

TEST(CoConditionSignal, TimedWaitWithoutSignalTimesOut) {
    CoConditionSignal condition;
    int ms = 200;
    const auto start = Clock::now();
    condition.lock();
    bool woken = true;
    // A spurious wake-up returns true; the caller waits again with the time left.
    while (woken && ms > 0)
        woken = condition.waitForSignal(&ms);
    condition.unlock();
    EXPECT_FALSE(woken);
    EXPECT_EQ(ms, 0);
    // elapsedMs cuts off fractions, so the lower bound sits 10 ms under the 200 ms budget; the
    // upper one only catches a wait that hangs.
    EXPECT_GE(elapsedMs(start), 190);
    EXPECT_LT(elapsedMs(start), 5000);
}

TEST(CoConditionSignal, SignalledWaitReportsTheTimeLeft) {
    CoConditionSignal condition;
    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(300ms);
        condition.lock();
        ready = true;
        condition.unlock();
        condition.signal();
    });
    int ms = 1000;
    condition.lock();
    // Testing ready under the lock before each wait covers a signal sent before this thread waits,
    // which would otherwise be missed.
    while (!ready && condition.waitForSignal(&ms)) {
    }
    const bool sawReady = ready;
    condition.unlock();
    signaller.join();
    EXPECT_TRUE(sawReady);
    // A signal after about 300 of 1000 ms leaves about 700; the wide lower bound allows for a slow
    // machine.
    EXPECT_GT(ms, 100);
    EXPECT_LE(ms, 750);
}

TEST(CoConditionSignal, HandsOverEveryItemBetweenTwoThreads) {
    CoConditionSignal condition;
    int slot = 0;  // 0: empty; guarded by the signal's mutex
    long sum = 0;
    constexpr int kItems = 2000;
    std::thread consumer([&] {
        for (int i = 0; i < kItems; ++i) {
            condition.lock();
            // The consumer waits only on an empty slot and the producer only on a full one, so the
            // two never wait for each other and one condition serves both directions.
            while (slot == 0)
                condition.waitForSignal();
            sum += slot;
            slot = 0;
            condition.unlock();
            condition.signal();
        }
    });
    for (int i = 1; i <= kItems; ++i) {
        condition.lock();
        while (slot != 0)
            condition.waitForSignal();
        slot = i;
        condition.unlock();
        condition.signal();
    }
    consumer.join();
    // The items 1 to 2000 add up to 2001000; an item skipped or taken twice would change the
    // total.
    EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems + 1) / 2);
}

}  // namespace
}  // namespace Vantle
