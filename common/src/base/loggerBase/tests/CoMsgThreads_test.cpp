// Posting from several threads while the filter level changes through the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CoMsg.h"
#include "CoMsgTestSupport.h"

namespace Vantle {
namespace {

// Whether a post passes depends on the level of the moment, which the scheduler decides:
// while the levels change, the test only asks that what passes arrives whole and in each
// thread's order. Once the changes have stopped at "error", one last error of each thread
// must pass.
TEST(CoMsgThreads, PostsFromSeveralThreadsWhileZkMsgLevelChanges) {
    test::MsgLevelSetting setting;
    ASSERT_TRUE(setting.found());

    constexpr int kThreads = 4;
    constexpr int kPostsPerThread = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<int> running{kThreads};
    std::atomic<bool> settled{false};
    test::CollectingRouter router;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPostsPerThread && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                CO_MSG_ERROR("thread %d post %d", t, i);
                CO_MSG_DEBUG("debug %d", i);
            }
            --running;
            // Bounded: the changes stop once every thread is here, or at the deadline.
            while (!settled &&
                   std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
                std::this_thread::yield();
            CO_MSG_ERROR("thread %d done", t);
        });
    }
    const char* levels[] = {"debug", "user", "", "error"};
    for (int i = 0; running.load() > 0 && std::chrono::steady_clock::now() < deadline; ++i)
        setting.set(levels[i % 4]);
    setting.set("error");
    settled = true;
    for (std::thread& poster : posters)
        poster.join();

    std::vector<int> lastPost(kThreads, -1);
    std::vector<int> done(kThreads, 0);
    for (const CoMsg::Msg& msg : router.msgs()) {
        int t = -1;
        int i = -1;
        char tail = 0;
        const std::string& text = msg.text();
        if (std::sscanf(text.c_str(), "thread %d post %d%c", &t, &i, &tail) == 2 && t >= 0 &&
            t < kThreads) {
            EXPECT_GT(i, lastPost[t]) << "out of order: " << text;
            lastPost[t] = i;
        } else if (std::sscanf(text.c_str(), "thread %d done%c", &t, &tail) == 1 && t >= 0 &&
                   t < kThreads && text == "thread " + std::to_string(t) + " done") {
            ++done[t];
        } else {
            EXPECT_EQ(std::sscanf(text.c_str(), "debug %d%c", &i, &tail), 1) << "mangled: " << text;
        }
    }
    EXPECT_EQ(done, std::vector<int>(kThreads, 1)) << "the last error of each thread, at \"error\"";
}

}  // namespace
}  // namespace Vantle
