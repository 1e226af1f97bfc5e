/*
 * Checks a counting lock, where get and tryGet take a unit and release gives one back, together
 * with the guard that holds one unit for a scope. Tests that need a blocked thread start one that
 * calls get and then sets an atomic flag. They sleep briefly, check that the flag is still false,
 * release a unit and poll until the flag turns true. Every such thread is joined before the lock
 * and flags it refers to go out of scope.
 */
#include "CoLock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Vantle {
namespace {

using namespace std::chrono_literals;

// Waits until `holds` is true or a generous deadline passes.
template <class Condition>
bool eventuallyHolds(Condition holds) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!holds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Asked once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return holds();
}

bool eventually(const std::atomic<bool>& done) {
    return eventuallyHolds([&done] { return done.load(); });
}

// A thread that passes the gate and says so.
std::thread passThrough(CoLock& gate, std::atomic<bool>& passed) {
    // The thread keeps references to both arguments, so the caller must join it before either is
    // destroyed.
    return std::thread([&gate, &passed] {
        gate.get();
        passed = true;
    });
}

TEST(CoLock, CountsDownToZeroAndNoFurther) {
    for (unsigned count : {0u, 1u, 2u, 5u}) {
        CoLock lock(count);
        EXPECT_EQ(lock.valueSnapshot(), static_cast<int>(count));
        for (unsigned i = 0; i < count; ++i)
            EXPECT_TRUE(lock.tryGet()) << "count " << count << ", take " << i;
        // With a count of 0 the loop above takes nothing and this is the first attempt, which must
        // fail without blocking.
        EXPECT_FALSE(lock.tryGet()) << "count " << count;
        EXPECT_EQ(lock.valueSnapshot(), 0);
    }
}

TEST(CoLock, StartGateOpensOncePerRelease) {
    CoLock gate(0);
    EXPECT_FALSE(gate.tryGet());
    gate.release();
    EXPECT_TRUE(gate.tryGet());
    EXPECT_FALSE(gate.tryGet());
}

TEST(CoLock, GetBlocksUntilAnotherThreadReleases) {
    CoLock gate(0);
    std::atomic<bool> passed{false};
    std::thread waiter = passThrough(gate, passed);
    // Gives the waiter time to reach get. If it starts later than that, the check below proves
    // less but does not fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(passed);
    gate.release();
    EXPECT_TRUE(eventually(passed));
    waiter.join();
}

TEST(CoLock, ReleaseNeedNotComeFromTheThreadThatTookIt) {
    CoLock lock(1);
    // Takes the only unit and ends without giving it back, so c has to block until b, a third
    // thread, releases.
    std::thread a([&] { lock.get(); });
    a.join();
    std::atomic<bool> cPassed{false};
    std::thread c([&] {
        lock.get();
        cPassed = true;
        lock.release();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cPassed);
    std::thread b([&] { lock.release(); });
    b.join();
    EXPECT_TRUE(eventually(cPassed));
    c.join();
}

void noop(int) {}

TEST(CoLock, SignalDoesNotEndAWaitingGet) {
    // Without SA_RESTART the signal makes sem_wait fail with EINTR.
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = noop;
    sigemptyset(&action.sa_mask);
    // The handler applies to the whole process, so the previous action is saved here and restored
    // at the end of the test.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    CoLock gate(0);
    std::atomic<bool> passed{false};
    std::thread waiter = passThrough(gate, passed);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // The pause lets one signal be handled before the next is sent; equal signals still
        // pending would merge into one.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(passed);
    gate.release();
    EXPECT_TRUE(eventually(passed));
    waiter.join();
    sigaction(SIGUSR1, &saved, nullptr);
}

TEST(CoLock, WaitingThreadsShowAsMinusTheirNumberOnMacOS) {
#if !defined(VANTLE_MACOSX_BODIES)
    GTEST_SKIP() << "the Linux semaphore shows 0 while threads wait";
#else
    CoLock gate(0);
    std::atomic<bool> firstPassed{false};
    std::atomic<bool> secondPassed{false};
    std::thread first = passThrough(gate, firstPassed);
    std::thread second = passThrough(gate, secondPassed);
    EXPECT_TRUE(eventuallyHolds([&gate] { return gate.valueSnapshot() == -2; }));

    gate.release();
    EXPECT_TRUE(eventuallyHolds([&] { return firstPassed || secondPassed; }));
    // One release raises the value from -2 to -1: one thread has passed and the other still waits.
    EXPECT_EQ(gate.valueSnapshot(), -1);
    EXPECT_FALSE(firstPassed && secondPassed);

    gate.release();
    first.join();
    second.join();
    EXPECT_EQ(gate.valueSnapshot(), 0);
    gate.release();
    EXPECT_EQ(gate.valueSnapshot(), 1) << "a unit nobody waits for is kept";
#endif
}

TEST(CoLockGuard, ReleasesOnlyWhatItHolds) {
    CoLock lock(1);
    {
        CoLockGuard guard(lock);
        EXPECT_EQ(lock.valueSnapshot(), 0);
        guard.release();
        // The guard no longer holds a unit, so this call must add nothing; otherwise the value
        // would be 2.
        guard.release();
        EXPECT_EQ(lock.valueSnapshot(), 1);
        guard.get();
        // The guard already holds the only unit, so a get that reached the lock here would block
        // for good.
        guard.get();
        EXPECT_EQ(lock.valueSnapshot(), 0);
    }
    EXPECT_EQ(lock.valueSnapshot(), 1);
    {
        CoLockGuard guard(lock);
        // After this early release the guard's destructor must leave the value at 1.
        guard.release();
    }
    EXPECT_EQ(lock.valueSnapshot(), 1);
}

}  // namespace
}  // namespace Vantle
