#include "CoSettingWarnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoMsgTestSupport.h"

namespace Vantle {
namespace {

std::vector<std::string> g_heard;
void hear(const char* text) {
    g_heard.emplace_back(text);
}

// One test: the warnings are the process's, said once each for its whole life.
TEST(CoSettingWarnings, EachIsSaidOnceAndThoseBeforeTheHandlerReachItWhenItComes) {
    EXPECT_TRUE(CoSettingWarnings::say("early"));
    EXPECT_FALSE(CoSettingWarnings::say("early"));
    CoSettingWarnings::setHandler(&hear);
    EXPECT_EQ(g_heard, std::vector<std::string>{"early"});

    EXPECT_TRUE(CoSettingWarnings::say("later"));
    EXPECT_FALSE(CoSettingWarnings::say("early"));
    EXPECT_EQ(g_heard, (std::vector<std::string>{"early", "later"}));

    // Without a handler they are kept again, and handed over once more only once.
    CoSettingWarnings::setHandler(nullptr);
    EXPECT_TRUE(CoSettingWarnings::say("unheard"));
    CoSettingWarnings::setHandler(&hear);
    CoSettingWarnings::setHandler(&hear);
    EXPECT_EQ(g_heard, (std::vector<std::string>{"early", "later", "unheard"}));

    // Said by a caller that may post: without a handler it goes through the message router
    // at warning level, once, and is not kept for a handler; with one, the handler alone
    // hears it.
    CoSettingWarnings::setHandler(nullptr);
    {
        test::CollectingRouter router;
        test::FilterLevelGuard level(CoMsg::WARNING_LEVEL);
        const auto posted = CoSettingWarnings::Unheard::Post;
        EXPECT_TRUE(CoSettingWarnings::say("posted", posted));
        EXPECT_FALSE(CoSettingWarnings::say("posted", posted));
        CoSettingWarnings::setHandler(&hear);
        EXPECT_TRUE(CoSettingWarnings::say("handled", posted));
        EXPECT_EQ(g_heard, (std::vector<std::string>{"early", "later", "unheard", "handled"}));
        const std::vector<CoMsg::Msg> msgs = router.msgs();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].text(), "posted");
        EXPECT_EQ(msgs[0].level(), CoMsg::WARNING_LEVEL);
    }

    // A file of many broken lines is not repeated line by line.
    g_heard.clear();
    for (size_t i = 5; i < CoSettingWarnings::kMaxWarnings + 10; ++i)
        CoSettingWarnings::say("line " + std::to_string(i));
    ASSERT_EQ(g_heard.size(), CoSettingWarnings::kMaxWarnings - 5 + 1);
    EXPECT_EQ(g_heard.back(), "Further warnings about settings are not shown");
    EXPECT_FALSE(CoSettingWarnings::say("one more"));
    CoSettingWarnings::setHandler(nullptr);
}

}  // namespace
}  // namespace Vantle
