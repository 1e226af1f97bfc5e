#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "VantleToolFrame.h"

namespace {

struct NumberCase {
    const char* text;
    bool accepted;
    long long value;
};

TEST(ToolSupport, NumbersAreReadWholeAndWithinTheirRange) {
    const NumberCase cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-1", true, -1},
        {"100", true, 100},
        {"101", false, 0},
        {"-2", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"12abc", false, 0},
        {"1.5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const NumberCase& c : cases) {
        long long value = 7;
        testing::internal::CaptureStderr();
        const bool accepted = VantleTool::parseNumber('N', c.text, -1LL, 100LL, value);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(value, 7) << "a refused text leaves the value: " << c.text;
            EXPECT_EQ(err, std::string("Invalid number for -N: '") + c.text + "'\n");
        }
    }
}

TEST(ToolSupport, IntNumbersRefuseWhatAnIntCannotHold) {
    int value = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VantleTool::parseNumber('d', "2147483648", INT_MIN, INT_MAX, value));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(VantleTool::parseNumber('d', "2147483647", INT_MIN, INT_MAX, value));
    EXPECT_EQ(value, INT_MAX);
}

TEST(ToolSupport, UsageEndsWithAnEmptyLine) {
    testing::internal::CaptureStdout();
    VantleTool::printUsage("prog", {"  -n <node ID>", "  [-h <host>]"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage: prog\n  -n <node ID>\n  [-h <host>]\n\n");
}

}  // namespace
