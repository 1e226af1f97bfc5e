/*
 * Checks the VantleTool helpers by direct calls in the test's own process: reading numbers,
 * printing usage and showing outside text with its control characters escaped. Where a helper
 * writes to a stream, gtest captures the stream around the call and the test compares the text.
 * The number and escaping tests run tables of cases; the escaping table runs under two locales,
 * which the test sets for the whole process and then puts back to "C".
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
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
        // The 7 lies inside -1..100 but is no accepted case's value, so a parser that fails to
        // store, or stores on refusal, is noticed.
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
    // Ends the capture and drops the message; gtest allows one capture of a stream at a time.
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

// Text from outside shows its control characters escaped and everything else as it is;
// the tool's own format is written as it is.
TEST(OutsideText, ShowsItsControlCharactersEscapedAndTheRestAsItIs) {
    struct Case {
        std::string text;
        std::string line;      // shown as one line
        std::string document;  // shown as a document
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"\x1b]0;t\x07\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd", "a\nb\tc\rd"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"back\\slash %s", "back\\slash %s", "back\\slash %s"},
        // UTF-8 as it is, a C1 control in UTF-8 and a lone C1 byte escaped.
        {"Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m"},
        {"\x9b"
         "31m \xff",
         "\\x9b"
         "31m \xff",
         "\\x9b"
         "31m \xff"},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
        for (const Case& c : cases) {
            EXPECT_EQ(VantleTool::shownLine(c.text), c.line) << locale << ": " << c.text;
            EXPECT_EQ(VantleTool::shownDocument(c.text), c.document) << locale << ": " << c.text;
            // The argument is escaped as a line, so its line feed becomes \x0a, while the format's
            // own line feed stays.
            EXPECT_EQ(VantleTool::format("[%s] %d\n", c.text.c_str(), 7), "[" + c.line + "] 7\n");
        }
    }
    std::setlocale(LC_CTYPE, "C");
    // Escaping comes before the precision: ESC and "[" become \x1b[, of which %.2s keeps the two
    // characters \x. A line feed given to %c is written as it is.
    EXPECT_EQ(VantleTool::format("%-6s|%.2s|%5d|%c|%%|%zu|%g", "ab", "\x1b[", 42, '\n',
                                 static_cast<size_t>(3), 0.5),
              "ab    |\\x|   42|\n|%|3|0.5");
}

}  // namespace
