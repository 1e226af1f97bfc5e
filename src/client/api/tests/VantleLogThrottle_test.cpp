#include "discovery/VantleLogThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VantleLogThrottle, BurstPassesThenTheRestIsCountedForTheNextWindow) {
    // A window of zero length starts anew at every call: the count comes back at once.
    VantleLogThrottle always(2, 0);
    unsigned suppressed = 99;
    EXPECT_TRUE(always.allow(suppressed));
    EXPECT_EQ(suppressed, 0u);

    VantleLogThrottle throttle(2, 3600ull * 1000 * 1000);
    EXPECT_TRUE(throttle.allow(suppressed));
    EXPECT_EQ(suppressed, 0u);
    EXPECT_TRUE(throttle.allow(suppressed));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(throttle.allow(suppressed));
}

TEST(VantleLogThrottle, HeldBackMessagesAreCountedInTheNextOneThatPasses) {
    VantleLogThrottle throttle(1, 1);
    unsigned suppressed = 0;
    ASSERT_TRUE(throttle.allow(suppressed));
    // Within the same microsecond the second is held back; a later call passes and counts
    // it. Bounded: the clock moves on within a few thousand calls.
    unsigned held = 0;
    for (int i = 0; i < 1000000 && !throttle.allow(suppressed); ++i)
        ++held;
    EXPECT_EQ(suppressed, held);
}

TEST(VantleLogThrottle, EscapeShowsOnlyPrintableAscii) {
    struct Case {
        std::string in;
        std::size_t max;
        const char* out;
    };
    const Case cases[] = {
        {"plain text", 256, "plain text"},
        {"a\\b", 256, "a\\\\b"},
        {std::string("\x1b[2J\n\0\xff", 7), 256, "\\x1b[2J\\x0a\\x00\\xff"},
        {"abcdef", 3, "abc..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VantleLogThrottle::escape(c.in.data(), c.in.size(), c.max), c.out);
    EXPECT_EQ(VantleLogThrottle::escape(nullptr, 5), "");
}

// Threads that log at once share one budget.
TEST(VantleLogThrottle, ThreadsShareOneBudget) {
    VantleLogThrottle throttle(10, 3600ull * 1000 * 1000);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            unsigned suppressed = 0;
            for (int i = 0; i < 100; ++i)
                passed += throttle.allow(suppressed) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passed, 10);
}

}  // namespace
