/*
 * Checks the texts an exception carries: message, details and source position, in plain and in
 * verbose form. Most tests pin the process-wide verbose flag with a scoped guard, build an
 * exception through fire or setWhat and compare what() and expertData() with the full expected
 * text. Others probe the size limits of the fixed arrays and new texts built from old ones. The
 * last test starts itself again as a child process, because the flag's initial value is settled
 * before main.
 */
#include "CoException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ChildProcess.h"

namespace Vantle {
namespace {

// Sets the flag for one scope and puts the previous value back on every way out, so that no test
// leaks its mode into the next.
class VerboseFlag {
public:
    explicit VerboseFlag(bool on) : _previous(CoException::enableVerboseExceptions(on)) {}
    ~VerboseFlag() { CoException::enableVerboseExceptions(_previous); }

private:
    bool _previous;
};

// Returns a copy of what was thrown, so tests that use it also show that the texts survive
// copying. If nothing is thrown, the failure is recorded and a blank exception lets the caller's
// comparisons go on.
CoException caught(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const CoException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    return CoException(0, "");
}

TEST(CoException, FireKeepsMessageAndDetailsApart) {
    VerboseFlag verbose(false);
    CoException e = caught([] {
        CoException(42, "dir/file.cpp").fire("No such file or directory", "mkdir %s", "/x");
    });
    EXPECT_STREQ(e.what(), "No such file or directory");
    EXPECT_STREQ(e.expertData(), "mkdir /x");
    EXPECT_EQ(e.line(), 42);
    EXPECT_STREQ(e.file(), "dir/file.cpp");
}

TEST(CoException, VerboseWhatShowsPositionAndDetailsOnOneLine) {
    VerboseFlag verbose(true);
    CoException e = caught(
        [] { CoException(42, "file.cpp").fire("No such file or directory", "mkdir %s", "/x"); });
    EXPECT_STREQ(e.what(), "No such file or directory f:file.cpp l:42 mkdir /x");
    EXPECT_STREQ(e.expertData(), "mkdir /x");
}

TEST(CoException, LongTextsAreCutToTheFixedArrays) {
    VerboseFlag verbose(false);
    const std::string huge(2000, 'm');
    CoException e(1, "f");
    e.setWhat(huge.c_str(), "details");
    // Message and details behave as if they shared 1600 bytes, each with its own NUL. A message of
    // 1599 or 1598 characters leaves no room for details; 1597 + NUL + "d" + NUL fills the space
    // exactly.
    EXPECT_EQ(std::strlen(e.what()), 1599u);
    EXPECT_STREQ(e.expertData(), "");

    const std::string noRoom(1598, 'm');
    e.setWhat(noRoom.c_str(), "details");
    EXPECT_EQ(std::strlen(e.what()), 1598u);
    EXPECT_STREQ(e.expertData(), "");

    const std::string justRoom(1597, 'm');
    e.setWhat(justRoom.c_str(), "details");
    EXPECT_STREQ(e.expertData(), "d");

    const std::string longFile(200, 'f');
    CoException named(1, longFile.c_str());
    // The file name is cut on its own: 127 characters and the NUL make 128 bytes.
    EXPECT_EQ(std::string(named.file()), longFile.substr(0, 127));
}

// A handler that adds to what it caught passes the exception's own texts back in.
TEST(CoException, NewTextMayBeBuiltFromItsOwnOldTexts) {
    {
        VerboseFlag verbose(false);
        CoException e(1, "f");
        e.setWhat("disk full", "write %s", "/a");
        // The old texts are inputs here, so setWhat must finish reading them before it overwrites
        // them.
        e.setWhat(e.what(), "%s; retry %s", e.expertData(), "/b");
        EXPECT_STREQ(e.what(), "disk full");
        EXPECT_STREQ(e.expertData(), "write /a; retry /b");
    }
    VerboseFlag verbose(true);
    CoException e(1, "f");
    e.setWhat("disk full", "write %s", "/a");
    // The old what() already holds position and details, "disk full f:f l:1 write /a". It becomes
    // part of the new details, and the new verbose text then shows these after a position of its
    // own.
    e.setWhat(e.expertData(), "was: %s", e.what());
    EXPECT_STREQ(e.what(), "write /a f:f l:1 was: disk full f:f l:1 write /a");
    EXPECT_STREQ(e.expertData(), "was: disk full f:f l:1 write /a");
}

TEST(CoException, NoDetailsLeavesExpertDataEmpty) {
    VerboseFlag verbose(false);
    CoException e("message", 3, "f");
    EXPECT_STREQ(e.what(), "message");
    EXPECT_STREQ(e.expertData(), "");
    CoException empty(3, "f");
    EXPECT_STREQ(empty.what(), "");
}

TEST(CoException, VerboseFlagIsReadFromTheEnvironmentBeforeMain) {
    // The child takes this branch, prints both texts and returns before it could start children
    // itself.
    if (test::isTestChild()) {
        CoException e = caught([] { CoException(7, "x.cpp").fire("m", "d"); });
        std::printf("%s|%s", e.what(), e.expertData());
        return;
    }
    test::ChildResult on = test::runThisTest(
        "CoException.VerboseFlagIsReadFromTheEnvironmentBeforeMain", {"ZK_VERBOSE_EXCEPTIONS="});
    // Searched for rather than compared, since the test runner prints around it. The two patterns
    // can't be confused: the verbose output ends in "d|d" and does not contain "m|d".
    EXPECT_NE(on.out.find("m f:x.cpp l:7 d|d"), std::string::npos) << on.out;
    test::ChildResult off = test::runThisTest(
        "CoException.VerboseFlagIsReadFromTheEnvironmentBeforeMain", {"ZK_VERBOSE_EXCEPTIONS"});
    EXPECT_NE(off.out.find("m|d"), std::string::npos) << off.out;
}

}  // namespace
}  // namespace Vantle
