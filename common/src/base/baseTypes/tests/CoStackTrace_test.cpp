/*
 * Checks stack traces both as a list of frames and as printed text. Two functions with external
 * linkage take the traces, so that their own names can be expected in the first frame. Printed
 * output goes through a printf-style collector into a global string, which a test clears before
 * each trace, or to the standard output of a child process. The expectations cover frame numbers,
 * the depth limit, the banners and the optional header.
 */
#include "CoStackTrace.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "StringUtil.h"

// Frames are named through the program's exported symbols (the test links with
// -rdynamic), so the functions that take the traces have external linkage.
__attribute__((noinline)) std::vector<std::string> vantleTraceTakenHere(unsigned depth) {
    // The old entry must disappear: the tests expect frame 002 at index 0, and no entries at all
    // for a depth up to 2.
    std::vector<std::string> out{"left over"};
    Vantle::CoStackTraceGet(out, depth);
    asm volatile("" ::: "memory");
    return out;
}

std::string g_printed;

// Appends instead of assigning, so the text is complete however many calls the printer receives.
// Like printf, it returns the number of characters.
int collectPrinted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text;
    Vantle::StringUtil::vsprintf(text, format, args);
    va_end(args);
    g_printed += text;
    return static_cast<int>(text.size());
}

__attribute__((noinline)) void vantleTracePrintedHere(unsigned depth, const char* header,
                                                      int (*print)(const char*, ...)) {
    Vantle::CoStackTracePrint(depth, header, print);
    // Keeps the call above from being the function's last action. As a tail call it would replace
    // this function's frame, and the name the test looks for would be missing.
    asm volatile("" ::: "memory");
}

namespace Vantle {
namespace {

const char* const kRule = "-----------------------------------------\n";
const char* const kBegin = "-------------- STACK BEGIN --------------\n";
const char* const kEnd = "--------------- STACK END ---------------\n";

// The first frame shown is the caller of the tracing function, numbered 002, and the
// numbers go on without a gap.
TEST(CoStackTrace, GetListsTheCallersFramesNumberedFromTwo) {
    std::vector<std::string> frames = vantleTraceTakenHere(64);
    ASSERT_GE(frames.size(), 3u);
    // The requested depth includes the two innermost frames that are left out, so 64 gives at most
    // 62 entries.
    EXPECT_LE(frames.size(), 62u);
    EXPECT_NE(frames[0].find("vantleTraceTakenHere"), std::string::npos) << frames[0];
    // A result of 0 from rfind with position 0 means "starts with". Index 0 must start with "#002
    // ", index 1 with "#003 ".
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].rfind(StringUtil::sprintf("#%03zu ", i + 2), 0), 0u) << frames[i];
}

TEST(CoStackTrace, GetTakesAtMostTheDepthAskedFor) {
    // Entries are the depth less two, never below zero: 5 gives 3, while 0, 1 and 2 all give none.
    // An unsigned subtraction without that floor would wrap.
    struct Case {
        unsigned depth;
        size_t entries;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {5, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(vantleTraceTakenHere(c.depth).size(), c.entries) << c.depth;
    // However deep the request, the frame buffer stays bounded.
    EXPECT_LE(vantleTraceTakenHere(1u << 30).size(), kMaxStackTraceDepth - 2);
}

TEST(CoStackTrace, PrintFramesTheTraceWithBannersAndHeader) {
    g_printed.clear();
    vantleTracePrintedHere(64, "Assert: a.cpp:1 x", &collectPrinted);
    const std::string start = std::string(kRule) + "Assert: a.cpp:1 x\n" + kBegin + "#002 ";
    EXPECT_EQ(g_printed.rfind(start, 0), 0u) << g_printed;
    EXPECT_NE(g_printed.find("vantleTracePrintedHere"), std::string::npos) << g_printed;
    EXPECT_EQ(g_printed.substr(g_printed.size() - std::strlen(kEnd)), kEnd);

    g_printed.clear();
    // Depth 2 leaves no frame to show, and a null header drops the rule along with the header
    // line, so just the two banners remain.
    vantleTracePrintedHere(2, nullptr, &collectPrinted);
    EXPECT_EQ(g_printed, std::string(kBegin) + kEnd);
}

TEST(CoStackTrace, PrintGoesToStandardOutputWithoutAPrinter) {
    // A child process lets the test capture what is written to the real standard output.
    test::ChildResult child = test::runInChild([] {
        vantleTracePrintedHere(3, "header", nullptr);
        return 0;
    });
    ASSERT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.out.rfind(std::string(kRule) + "header\n" + kBegin + "#002 ", 0), 0u)
        << child.out;
    // Depth 3 leaves a single frame, so number 002 appears and 003 must not.
    EXPECT_EQ(child.out.find("#003"), std::string::npos);
    EXPECT_NE(child.out.find(kEnd), std::string::npos);
}

}  // namespace
}  // namespace Vantle
