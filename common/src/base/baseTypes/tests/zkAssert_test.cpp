/*
 * Checks the assertion macros of zkAssert.h and the functions behind them: what a failure prints,
 * when it aborts, and how callbacks and environment switches change that. Many tests have two
 * halves chosen by test::isTestChild(): the parent starts the same test again in a child with a
 * chosen environment, the child makes the checks inside, and the parent judges its exit status and
 * captured output. Tests that need the site gate on also give the child a simulated site directory
 * and are skipped where mounting is refused. Callbacks belong to the whole process, so tests that
 * set them there hold a CallbackReset.
 */
#include "zkAssert.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "StringUtil.h"
#include "TempDir.h"

// Built in a unit of its own with NDEBUG defined.
void assertPositiveInNdebugUnit(int value);

namespace Vantle {
namespace {

// The composed condition as the abort message shows it. The || chain fixes the order: with the
// gate off it ends at the first term, with a condition that holds at the second, and only a
// failure on site reaches zkAllowAssert. The inner quotes are escaped because the condition is
// passed on as a string; __FILE__ and __LINE__ stay unexpanded in the text.
constexpr const char* kCancelPipeText =
    "!zkIsTessary() || (!\"Could not create cancel pipe!\") || "
    "!zkAllowAssert(\"!\\\"Could not create cancel pipe!\\\"\", __FILE__, __LINE__)";

// The switches are read before main, so every test of them runs in a child with an
// environment of its own: the switches not named are removed, so that the child does not
// depend on the environment the tests were started in.
std::vector<std::string> switchesOnly(const std::vector<std::string>& set) {
    std::vector<std::string> changes{"ZK_DISABLE_ASSERT_STACKS", "ZK_ASSERT_STACK_SIZE",
                                     "ZK_ASSERT_IGNORE_ALL", "ZK_PROGRAM_TESSARY_CHECK_DISABLED"};
    // Appended behind the removals because runOnSite applies the changes in order: a switch named
    // in set is first removed and then set to its new value.
    changes.insert(changes.end(), set.begin(), set.end());
    return changes;
}

// The child runs the named test from its top. A test that passes its own name must therefore
// branch on test::isTestChild(), or the child would start children in turn.
test::ChildResult runChild(const std::string& testName, const std::vector<std::string>& set = {}) {
    return test::runThisTest(testName, switchesOnly(set));
}

void expectChildPassed(const test::ChildResult& child) {
    EXPECT_TRUE(child.exited() && child.exitCode() == 0) << "status " << child.status << "\n"
                                                         << child.out << child.err;
    // Exit code 0 is not enough: a filter that matches no test, or a test that skips itself, also
    // ends with 0. Both report 0 passed tests, so a count of 1 is demanded.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and name joined by a dot is the form --gtest_filter expects. There is a current test
    // only while one is running, so this has to be called from a test body.
    return std::string(info->test_suite_name()) + "." + info->name();
}

bool siteDirectoryOnHost() {
    // Either directory is enough. The off-site test asks this to skip itself on a host where the
    // gate would be on.
    return access("/kestrel/pelix/runtime/", F_OK) == 0 ||
           access("/opt/Korbeck/kestrel", F_OK) == 0;
}

// Exit code of a child that was refused its namespace or mounts. It differs from 3 and 127 used
// below and from the 0 and 1 of a test run, so a refusal leads to a skip and not to a failure.
constexpr int kNoMountNamespace = 77;

// Runs a test of this program on a simulated site: in a private mount namespace, with a
// tmpfs over /opt that holds /opt/Korbeck/kestrel, so that the site check before main
// finds it. Nothing of it is ever seen outside the namespace: the mounts are made private
// before the tmpfs goes up, and every step that fails stops the child there.
test::ChildResult runOnSite(const std::string& testName, const std::vector<std::string>& set = {}) {
    const std::string self = test::selfPath();
    const std::string filter = "--gtest_filter=" + testName;
    const std::vector<std::string> env = switchesOnly(set);
    return test::runInChild([&]() -> int {
        // This needs a privilege that ordinary users and many containers lack, so a refusal says
        // nothing about the code under test.
        if (unshare(CLONE_NEWNS) != 0)
            return kNoMountNamespace;
        // A new namespace starts with copies of the mounts that keep their sharing. Without this
        // step the tmpfs could spread back to the host where its mounts are shared.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoMountNamespace;
        // The tmpfs hides everything the host has under /opt. A test program stored there could
        // not be started any more, and the child would end with 127.
        if (mount("tmpfs", "/opt", "tmpfs", 0, "size=1m,mode=0755") != 0)
            return kNoMountNamespace;
        // Once the mount has worked, a directory that cannot be made is a real failure, so it gets
        // a code that does not lead to a skip.
        if (mkdir("/opt/Korbeck", 0755) != 0 || mkdir("/opt/Korbeck/kestrel", 0755) != 0)
            return 3;
        for (const std::string& change : env) {
            // Splitting at the first '=' lets a value contain further ones. "NAME=" sets an empty
            // value, while "NAME" alone removes the variable; the switch tests rely on that
            // difference.
            std::string::size_type eq = change.find('=');
            if (eq == std::string::npos)
                unsetenv(change.c_str());
            else
                setenv(change.substr(0, eq).c_str(), change.substr(eq + 1).c_str(), 1);
        }
        // Set after the loop, so that no entry of env can undo the mark meant for the restarted
        // test.
        setenv("VANTLE_TEST_CHILD", "1", 1);
        // The site check of this process ran before main, ahead of the mounts, so the program has
        // to be started afresh to repeat it. execl returns only when it fails, and then 127 is
        // reported.
        execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

// A macro because GTEST_SKIP must return from the test itself and child must be declared in its
// scope. The variable arguments keep a braced list with commas together. It expands to several
// statements, so it cannot be the body of an if without braces.
#define RUN_ON_SITE_OR_SKIP(child, ...)                                                   \
    test::ChildResult child = runOnSite(__VA_ARGS__);                                     \
    if (child.exited() && child.exitCode() == kNoMountNamespace)                          \
        GTEST_SKIP() << "no private mount namespace here (unshare or mount refused), so " \
                        "the site directory cannot be simulated";

// Counts its calls; says the decision it is given.
struct AllowRecord {
    // False is the veto: a record left at its default lets the program go on after a failed
    // assertion.
    bool decision = false;
    int calls = 0;
    std::string expression;
    std::string file;
    int line = 0;
};

// userData must be the AllowRecord given at registration, and it must live for as long as the
// callback may be called. The texts are copied into the record, so later checks do not depend on
// the caller's pointers.
bool recordAllow(const char* expression, const char* file, int line, void* userData) {
    auto* record = static_cast<AllowRecord*>(userData);
    ++record->calls;
    record->expression = expression;
    record->file = file;
    record->line = line;
    return record->decision;
}

// Serves in child processes: an unwanted call ends the child with SIGABRT, which expectChildPassed
// reports.
bool neverCalled(const char*, const char*, int, void*) {
    std::abort();
}

// The flush callback gets no user data, so its count has to be a global. Each test that reads it
// sets it to 0 first.
int g_flushes = 0;
void countFlush() {
    ++g_flushes;
}

std::string g_logged;
// Stands in for printf as the log function: every call is formatted on its own and appended to
// g_logged, and the number of characters is returned as printf would.
int collectLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line;
    StringUtil::vsprintf(line, format, args);
    va_end(args);
    g_logged += line;
    return static_cast<int>(line.size());
}

// Removes every callback when the test ends.
struct CallbackReset {
    // A destructor also runs when an ASSERT macro leaves the test early, so later tests in the
    // same process do not meet a callback left behind.
    ~CallbackReset() {
        zkSetAllowAssertCallback(nullptr, nullptr);
        zkSetAssertLogCallback(nullptr);
        zkSetAssertLogFlushCallback(nullptr);
    }
};

// Counts the lines that start with '#', each found by the line break before it: "BEGIN\n#002
// a\n#003 b\n" gives 2. A '#' at the very start of the text is not counted, which does no harm
// because a header precedes the frames.
int frameLines(const std::string& out) {
    int lines = 0;
    for (std::string::size_type at = out.find("\n#"); at != std::string::npos;
         at = out.find("\n#", at + 1))
        ++lines;
    return lines;
}

// ---------------------------------------------------------------------------------------
// The three kinds

TEST(ZkAssertKinds, PlainAssertionAbortsWithTheConditionText) {
    int value = 1;
    // EXPECT_DEATH runs the statement in a process of its own and matches its stderr, so this test
    // goes on to show that a condition that holds has no effect.
    EXPECT_DEATH(ZK_ASSERT(value == 2), "value == 2' failed");
    ZK_ASSERT(value == 1);
}

TEST(ZkAssertKinds, PlainAssertionStaysInUnitsBuiltWithNdebug) {
    // The called function sits in a unit that defines NDEBUG before including zkAssert.h. A macro
    // that simply became the standard assert would vanish there, and the call with 0 would return.
    EXPECT_DEATH(assertPositiveInNdebugUnit(0), "value > 0' failed");
    assertPositiveInNdebugUnit(1);
}

TEST(ZkAssertKinds, HardAssertionShowsTheFlushInItsText) {
    int value = 1;
    // The pattern is a regular expression, hence the escapes. The flush stands behind ||, so it
    // runs only once the condition has failed, and as it returns false the assertion still fails.
    EXPECT_DEATH(ZK_HARD_ASSERT(value == 2), "\\(value == 2\\) \\|\\| zkAssertLogFlush\\(\\)");
    ZK_HARD_ASSERT(value == 1);
}

// Output to a file is block-buffered: only the hard assertion's flush gets it there
// before the abort. The plain assertion shows that the test would see the loss.
TEST(ZkAssertKinds, HardAssertionFlushesRedirectedOutputBeforeItAborts) {
    test::TempDir dir;
    struct Case {
        bool hard;
        // What must have reached the file when the process aborts. The line of the callback is in
        // it too, so stdout has to be flushed after the callback has run. In the plain row both
        // the flush and the callback are left out and the buffered line is lost.
        const char* expectedFile;
    } cases[] = {
        {true, "written before the assertion\nflush callback ran\n"},
        {false, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.hard ? "hard.txt" : "plain.txt");
        test::ChildResult child = test::runInChild([&] {
            // If the file cannot be opened, the child returns 3 and the check for SIGABRT reports
            // it.
            if (std::freopen(path.c_str(), "w", stdout) == nullptr)
                return 3;
            zkSetAssertLogFlushCallback([] { std::printf("flush callback ran\n"); });
            std::printf("written before the assertion\n");
            // volatile keeps the comparison for run time, so the compiler cannot settle it in
            // advance.
            volatile int value = 1;
            if (c.hard)
                ZK_HARD_ASSERT(value == 2);
            else
                ZK_ASSERT(value == 2);
            return 0;
        });
        EXPECT_EQ(child.termSignal(), SIGABRT) << child.status << child.err;
        EXPECT_EQ(test::TempDir::read(path), c.expectedFile) << (c.hard ? "hard" : "plain");
        EXPECT_NE(child.err.find(c.hard ? "(value == 2) || zkAssertLogFlush()" : "value == 2"),
                  std::string::npos)
            << child.err;
    }
}

TEST(ZkAssertKinds, LogFlushRunsTheCallbackAndReturnsFalse) {
    CallbackReset reset;
    g_flushes = 0;
    // The first of three calls runs without a callback, so only two flushes are counted. The false
    // result is what lets a hard assertion go on to fail after flushing.
    EXPECT_FALSE(zkAssertLogFlush());
    zkSetAssertLogFlushCallback(&countFlush);
    EXPECT_FALSE(zkAssertLogFlush());
    EXPECT_FALSE(zkAssertLogFlush());
    EXPECT_EQ(g_flushes, 2);
}

// ---------------------------------------------------------------------------------------
// The site gate

TEST(ZkAssertSite, OffSiteTheConditionIsNeverEvaluated) {
    if (siteDirectoryOnHost())
        GTEST_SKIP() << "this host has a site directory";
    EXPECT_FALSE(zkIsTessary());
    int evaluated = 0;
    // Counts its evaluations and fails each time: the first call makes evaluated 1, and 1 < 0 is
    // false. The counter therefore tells whether the macro looked at the condition at all.
    auto failing = [&evaluated] { return ++evaluated < 0; };
    ZK_TSY_ASSERT(failing());
    ZK_TSY_ASSERT(!"Could not create cancel pipe!");
    EXPECT_EQ(evaluated, 0);

    // A guard made while the flag is false leaves it false and restores false.
    {
        ZkDisableTsyAssertGuard guard;
        EXPECT_FALSE(zkIsTessary());
        guard.dismiss();
        EXPECT_FALSE(zkIsTessary());
    }
    EXPECT_FALSE(zkIsTessary());
}

TEST(ZkAssertSite, OnSiteAFailedAssertionAsksTheAllowCallbackThenAborts) {
    if (!test::isTestChild()) {
        RUN_ON_SITE_OR_SKIP(child, currentTestName());
        expectChildPassed(child);
        return;
    }
    CallbackReset reset;
    ASSERT_TRUE(zkIsTessary());
    int evaluated = 0;
    auto failing = [&evaluated] { return ++evaluated < 0; };

    AllowRecord record;
    zkSetAllowAssertCallback(&recordAllow, &record);
    // The callback's line number is compared with this value, so the assertion must stay on the
    // very next line, with nothing in between, not even a comment.
    const int line = __LINE__ + 1;
    ZK_TSY_ASSERT(failing());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.expression, "failing()");
    EXPECT_EQ(record.file, __FILE__);
    EXPECT_EQ(record.line, line);
    auto holds = [&evaluated] { return ++evaluated > 0; };
    ZK_TSY_ASSERT(holds());
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(record.calls, 1);

    // Without a veto the program stops, showing the whole composed expression.
    zkSetAllowAssertCallback(nullptr, nullptr);
    // Runs in a further child because the abort would otherwise end this test before its checks.
    test::ChildResult aborted = test::runInChild([] {
        ZK_TSY_ASSERT(!"Could not create cancel pipe!");
        return 0;
    });
    EXPECT_EQ(aborted.termSignal(), SIGABRT) << aborted.status;
    // The abort message goes to stderr, while the header and the stack trace go to stdout, so the
    // two streams are searched separately.
    EXPECT_NE(aborted.err.find(kCancelPipeText), std::string::npos) << aborted.err;
    EXPECT_NE(aborted.out.find("Assert: " __FILE__), std::string::npos) << aborted.out;
    EXPECT_NE(aborted.out.find("-------------- STACK BEGIN --------------"), std::string::npos);
}

TEST(ZkAssertSite, GuardSwitchesTheGateOffInEveryThreadWhileItLives) {
    if (!test::isTestChild()) {
        RUN_ON_SITE_OR_SKIP(child, currentTestName());
        expectChildPassed(child);
        return;
    }
    ASSERT_TRUE(zkIsTessary());
    int evaluated = 0;
    auto failing = [&evaluated] { return ++evaluated < 0; };
    {
        ZkDisableTsyAssertGuard guard;
        EXPECT_FALSE(zkIsTessary());
        bool inThread = true;
        // A flag kept per thread would still read true in a new thread. inThread starts as true,
        // so the thread has to write false for the check to pass, and join makes its write visible
        // before it is read.
        std::thread([&inThread] { inThread = zkIsTessary(); }).join();
        EXPECT_FALSE(inThread);
        ZK_TSY_ASSERT(failing());
        EXPECT_EQ(evaluated, 0);
        {
            ZkDisableTsyAssertGuard inner;  // made while off: restores off
        }
        EXPECT_FALSE(zkIsTessary());
        // dismiss restores the gate at once, ahead of the end of the scope. The destructor still
        // runs after it, and the check behind the block shows that the gate stays on.
        guard.dismiss();
        EXPECT_TRUE(zkIsTessary());
    }
    EXPECT_TRUE(zkIsTessary());
}

TEST(ZkAssertSite, CheckDisabledWinsOverTheSiteDirectory) {
    if (!test::isTestChild()) {
        // Present with any value, even the empty one.
        RUN_ON_SITE_OR_SKIP(child, currentTestName(), {"ZK_PROGRAM_TESSARY_CHECK_DISABLED="});
        expectChildPassed(child);
        return;
    }
    // Shows that the simulated site is really there, so that the closed gate below is due to the
    // switch and not to a missing directory.
    ASSERT_EQ(access("/opt/Korbeck/kestrel", F_OK), 0);
    EXPECT_FALSE(zkIsTessary());
    int evaluated = 0;
    auto failing = [&evaluated] { return ++evaluated < 0; };
    ZK_TSY_ASSERT(failing());
    EXPECT_EQ(evaluated, 0);
}

TEST(ZkAssertSite, IgnoreAllPrintsTheFailureAndGoesOn) {
    if (!test::isTestChild()) {
        RUN_ON_SITE_OR_SKIP(child, currentTestName(), {"ZK_ASSERT_IGNORE_ALL=1"});
        expectChildPassed(child);
        EXPECT_NE(child.out.find("IGNORED Assert: " __FILE__), std::string::npos) << child.out;
        EXPECT_NE(child.out.find(" !\"Could not create cancel pipe!\"\n"
                                 "-------------- STACK BEGIN --------------\n#002 "),
                  std::string::npos)
            << child.out;
        EXPECT_NE(child.out.find("went on"), std::string::npos);

        // With the trace disabled as well, the failure is still passed over, but its header
        // disappears together with the stack.
        RUN_ON_SITE_OR_SKIP(quiet, currentTestName(),
                            {"ZK_ASSERT_IGNORE_ALL=1", "ZK_DISABLE_ASSERT_STACKS=1"});
        expectChildPassed(quiet);
        EXPECT_EQ(quiet.out.find("Assert:"), std::string::npos) << quiet.out;
        EXPECT_EQ(quiet.out.find("STACK"), std::string::npos) << quiet.out;
        return;
    }
    CallbackReset reset;
    ASSERT_TRUE(zkIsTessary());
    zkSetAllowAssertCallback(&neverCalled, nullptr);
    ZK_TSY_ASSERT(!"Could not create cancel pipe!");
    std::printf("went on\n");
}

// ---------------------------------------------------------------------------------------
// zkAllowAssert

TEST(ZkAllowAssert, VetoPrintsNothingAndAllowStopsAfterTheTrace) {
    if (!test::isTestChild()) {
        test::ChildResult child = runChild(currentTestName());
        expectChildPassed(child);
        const std::string::size_type mark = child.out.find("=== allowed ===");
        ASSERT_NE(mark, std::string::npos) << child.out;
        EXPECT_EQ(child.out.find("Assert:"), child.out.find("Assert: f.cpp:43 x > 1"));
        EXPECT_GT(child.out.find("Assert:"), mark) << child.out;
        EXPECT_GT(child.out.find("STACK BEGIN"), mark) << child.out;
        return;
    }
    CallbackReset reset;
    g_flushes = 0;
    zkSetAssertLogFlushCallback(&countFlush);
    AllowRecord replaced;
    zkSetAllowAssertCallback(&recordAllow, &replaced);
    AllowRecord veto;
    // One callback is held at a time: this registration displaces the one before, which is why
    // replaced.calls stays 0.
    zkSetAllowAssertCallback(&recordAllow, &veto);

    EXPECT_FALSE(zkAllowAssert("x > 0", "f.cpp", 42));
    EXPECT_EQ(replaced.calls, 0);
    EXPECT_EQ(veto.calls, 1);
    EXPECT_EQ(veto.expression, "x > 0");
    EXPECT_EQ(veto.file, "f.cpp");
    EXPECT_EQ(veto.line, 42);
    EXPECT_EQ(g_flushes, 1);  // everything so far is out before the callback decides

    std::printf("=== allowed ===\n");
    AllowRecord allow;
    allow.decision = true;
    zkSetAllowAssertCallback(&recordAllow, &allow);
    EXPECT_TRUE(zkAllowAssert("x > 1", "f.cpp", 43));
    EXPECT_EQ(allow.calls, 1);
    // One flush comes from the vetoed call; the allowed one adds a flush before the callback and
    // another after the trace, which makes 3.
    EXPECT_EQ(g_flushes, 3);  // and again once the trace is printed

    // Without a callback nobody can veto, so the failure is allowed to stop the program.
    zkSetAllowAssertCallback(nullptr, nullptr);
    EXPECT_TRUE(zkAllowAssert("x > 2", "f.cpp", 44));
}

TEST(ZkAllowAssert, IgnoreAllNeverCallsTheCallbackAndPrefixesTheHeader) {
    if (!test::isTestChild()) {
        // The value is left empty on purpose: the presence of the switch counts, not its content.
        test::ChildResult child = runChild(currentTestName(), {"ZK_ASSERT_IGNORE_ALL="});
        expectChildPassed(child);
        EXPECT_NE(child.out.find("-----------------------------------------\n"
                                 "IGNORED Assert: g.cpp:7 y != 0\n"
                                 "-------------- STACK BEGIN --------------\n"),
                  std::string::npos)
            << child.out;
        EXPECT_NE(child.out.find("--------------- STACK END ---------------\n"), std::string::npos);
        return;
    }
    CallbackReset reset;
    g_flushes = 0;
    zkSetAssertLogFlushCallback(&countFlush);
    zkSetAllowAssertCallback(&neverCalled, nullptr);
    EXPECT_FALSE(zkAllowAssert("y != 0", "g.cpp", 7));
    // An ignored failure does not run the flush callback at all, unlike a vetoed one, which runs
    // it once.
    EXPECT_EQ(g_flushes, 0);
}

TEST(ZkAllowAssert, DisabledStacksPrintNothing) {
    if (!test::isTestChild()) {
        for (const auto& set : std::vector<std::vector<std::string>>{
                 {"ZK_DISABLE_ASSERT_STACKS=1", "ZK_ASSERT_IGNORE_ALL=1"},
                 {"ZK_DISABLE_ASSERT_STACKS=yes"}}) {
            test::ChildResult child = runChild(currentTestName(), set);
            expectChildPassed(child);
            EXPECT_EQ(child.out.find("Assert:"), std::string::npos) << child.out;
            EXPECT_EQ(child.out.find("STACK"), std::string::npos) << child.out;
        }
        return;
    }
    // The same child half serves both sets. Disabling the stacks alone leaves the answer true, so
    // that switch silences the output without changing the decision.
    const bool ignoreAll = std::getenv("ZK_ASSERT_IGNORE_ALL") != nullptr;
    EXPECT_EQ(zkAllowAssert("z", "h.cpp", 1), !ignoreAll);
}

TEST(ZkAllowAssert, LogCallbackPrintsTheTrace) {
    if (!test::isTestChild()) {
        test::ChildResult child = runChild(currentTestName());
        expectChildPassed(child);
        // With a log callback set, the trace goes to it instead of stdout, so the parent must find
        // none in the output.
        EXPECT_EQ(child.out.find("STACK"), std::string::npos) << child.out;
        return;
    }
    CallbackReset reset;
    g_logged.clear();
    zkSetAssertLogCallback(&collectLog);
    EXPECT_TRUE(zkAllowAssert("p != nullptr", "l.cpp", 9));
    // rfind with start position 0 can match only at the very beginning, so this checks the prefix
    // of the log, down to the first frame printed.
    EXPECT_EQ(g_logged.rfind("-----------------------------------------\n"
                             "Assert: l.cpp:9 p != nullptr\n"
                             "-------------- STACK BEGIN --------------\n#002 ",
                             0),
              0u)
        << g_logged;
    EXPECT_GT(frameLines(g_logged), 3);
    const std::string end = "--------------- STACK END ---------------\n";
    EXPECT_EQ(g_logged.substr(g_logged.size() - end.size()), end);
}

// ---------------------------------------------------------------------------------------
// ZK_ASSERT_STACK_SIZE

// Deeper than any trace may be, so that the trace is cut by the stack size alone.
__attribute__((noinline)) int assertDeepDown(int levels) {
    if (levels == 0)
        return zkAllowAssert("depth", "deep.cpp", 7) ? 1 : 0;
    int result = assertDeepDown(levels - 1);
    // Leaves something to do after the recursive call. As a tail call it could be turned into a
    // loop, and the 600 levels would shrink to a single frame.
    asm volatile("" ::: "memory");
    return result;
}

TEST(ZkAssertStacks, StackSizeSwitchBoundsTheFrameLines) {
    if (test::isTestChild()) {
        EXPECT_EQ(assertDeepDown(600), 1);
        return;
    }
    struct Case {
        const char* value;  // null: unset
        // The stack size counts frames 0 and 1 too, so two fewer lines appear: 5 gives the frames
        // 2, 3 and 4. Unset behaves like a size of 100, and negative sizes give no lines.
        int frameLines;     // frames 0 and 1 are never printed
    } cases[] = {
        {nullptr, 98},
        {"2", 0},
        {"abc", 0},  // not a number counts as 0
        {"0", 0},
        {"5", 3},
        {"-5", 0},
        {"-99999999999999999999", 0},
        {"100000", 510},  // the frame buffer stays at 512 entries
        {"99999999999999999999", 510},
    };
    for (const Case& c : cases) {
        std::vector<std::string> set;
        if (c.value != nullptr)
            set.push_back(std::string("ZK_ASSERT_STACK_SIZE=") + c.value);
        test::ChildResult child = runChild(currentTestName(), set);
        const char* label = c.value != nullptr ? c.value : "(unset)";
        expectChildPassed(child);
        EXPECT_EQ(frameLines(child.out), c.frameLines) << label;
        if (c.frameLines == 0) {
            EXPECT_NE(child.out.find("-----------------------------------------\n"
                                     "Assert: deep.cpp:7 depth\n"
                                     "-------------- STACK BEGIN --------------\n"
                                     "--------------- STACK END ---------------\n"),
                      std::string::npos)
                << label << "\n"
                << child.out;
        } else {
            EXPECT_NE(child.out.find("\n#002 "), std::string::npos) << label;
            // Numbering starts at 2, so the last number is the line count plus 1: 3 lines end with
            // #004, and 510 lines with #511.
            const std::string last = StringUtil::sprintf("\n#%03d ", c.frameLines + 1);
            EXPECT_NE(child.out.find(last), std::string::npos) << label;
        }
    }
}

}  // namespace
}  // namespace Vantle
