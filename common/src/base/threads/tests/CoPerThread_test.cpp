#include "CoPerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Vantle::test {
namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_ended{0};

struct Counted {
    Counted() noexcept { ++g_made; }
    ~Counted() { ++g_ended; }
    int uses = 0;
};

// A thread_local of the thread's own whose destructor still uses the object: the object
// ends after it, not before.
struct UsesAtThreadEnd {
    ~UsesAtThreadEnd() { ++CoPerThread<Counted>::get().uses; }
};

TEST(CoPerThread, EachThreadHasItsOwnUntilItEnds) {
    Counted& mine = CoPerThread<Counted>::get();
    const int uses = ++mine.uses;
    const int madeBefore = g_made;
    const int endedBefore = g_ended;
    std::thread([&] {
        thread_local UsesAtThreadEnd user;
        (void)user;
        Counted& theirs = CoPerThread<Counted>::get();
        EXPECT_NE(&theirs, &mine);
        EXPECT_EQ(theirs.uses, 0);
        EXPECT_EQ(&CoPerThread<Counted>::get(), &theirs);
    }).join();
    // The other thread's was made once and ended with it, after its thread_local used it
    // (which would otherwise have made another).
    EXPECT_EQ(g_made - madeBefore, 1);
    EXPECT_EQ(g_ended - endedBefore, 1);
    EXPECT_EQ(&CoPerThread<Counted>::get(), &mine);
    EXPECT_EQ(mine.uses, uses) << "the other thread's uses were its own";
}

// Tags keep objects of one type apart.
TEST(CoPerThread, TagsKeepObjectsOfOneTypeApart) {
    struct Other;
    EXPECT_NE(static_cast<void*>(&CoPerThread<Counted>::get()),
              static_cast<void*>(&CoPerThread<Counted, Other>::get()));
}

}  // namespace
}  // namespace Vantle::test
