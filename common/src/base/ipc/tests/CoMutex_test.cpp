/*
 * Checks a mutex that is recursive or plain depending on its constructor argument, and the guard
 * that holds it for a scope. Whether the mutex is free is asked from a second thread, because the
 * owner of a recursive mutex can take it again and would learn nothing from its own tryLock.
 */
#include "CoMutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Vantle {
namespace {

bool tryLockFromOtherThread(CoMutex& mutex) {
    bool taken = false;
    std::thread other([&] {
        taken = mutex.tryLock();
        if (taken)
            mutex.unlock();
    });
    // The join also makes the other thread's write to taken visible here, so a plain bool is
    // enough.
    other.join();
    return taken;
}

TEST(CoMutex, RecursiveMutexIsFreeOnlyAfterAsManyUnlocksAsLocks) {
    CoMutex mutex(true);
    mutex.lock();
    // A successful tryLock counts as a level: with the two locks around it there are three, and
    // three unlocks are needed.
    ASSERT_TRUE(mutex.tryLock());
    mutex.lock();
    EXPECT_FALSE(tryLockFromOtherThread(mutex));
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(tryLockFromOtherThread(mutex));
    mutex.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
}

TEST(CoMutex, PlainMutexRefusesEveryTryLockWhileHeld) {
    CoMutex mutex(false);
    mutex.lock();
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_FALSE(tryLockFromOtherThread(mutex));
    mutex.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
}

TEST(CoMutex, GuardedSectionsExcludeEachOther) {
    CoMutex mutex;
    long counter = 0;  // deliberately not atomic: only the mutex protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CoMutexGuard guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Four threads adding 20000 each give 80000; overlapping increments would lose some.
    EXPECT_EQ(counter, 80000);
}

TEST(CoMutexGuard, ReleasesOnlyWhatItHolds) {
    // A recursive mutex counts levels, so a level released twice would show.
    CoMutex mutex(true);
    mutex.lock();
    {
        // The levels go from 1 to 2 here, back to 1 at the first unlock, to 2 at the first lock
        // and to 1 when the scope ends; the repeated calls must change nothing.
        CoMutexGuard guard(mutex);
        guard.unlock();
        guard.unlock();
        EXPECT_FALSE(tryLockFromOtherThread(mutex)) << "the level taken before the guard is gone";
        guard.lock();
        guard.lock();
    }
    EXPECT_FALSE(tryLockFromOtherThread(mutex)) << "the guard released a level it did not hold";
    mutex.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(mutex)) << "the guard kept a level after its scope";
}

TEST(CoMutexDeathTest, UnlockByAThreadThatDoesNotOwnTheMutexEndsTheProgram) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the misuse itself before the mutex can";
#endif
    // The statement runs in a child process, which must die with the given text in its error
    // output.
    EXPECT_DEATH(
        {
            CoMutex mutex(true);
            mutex.unlock();
        },
        "status == 0");
}

}  // namespace
}  // namespace Vantle
