// Posting from several threads while the filter level changes through the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CoMsg.h"
#include "CoMsgTestSupport.h"

namespace Vantle {
namespace {

TEST(CoMsgThreads, PostsFromSeveralThreadsWhileZkMsgLevelChanges) {
    test::MsgLevelSetting setting;
    ASSERT_TRUE(setting.found());

    constexpr int kThreads = 4;
    constexpr int kPostsPerThread = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<int> running{kThreads};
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
        });
    }
    const char* levels[] = {"debug", "user", "", "error"};
    for (int i = 0; running.load() > 0 && std::chrono::steady_clock::now() < deadline; ++i)
        setting.set(levels[i % 4]);
    for (std::thread& poster : posters)
        poster.join();
    // Errors pass every level used above but "user".
    EXPECT_GT(router.msgs().size(), 0u);
}

}  // namespace
}  // namespace Vantle
