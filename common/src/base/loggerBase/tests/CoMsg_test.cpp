/*
 * Checks the messages from the posting macros to the output: level names, filter, verbose line,
 * length limits, holds and the choice of router. Most tests install a CollectingRouter and read
 * back what arrives. What depends on environment variables or on the real output streams runs in a
 * child process, whose output the parent compares; FilterLevelChild and VerboseChild are the child
 * halves of such pairs and skip themselves elsewhere. Filter level, router, flags and the thread
 * number callback are process-wide, so a test that leaves one changed affects those that run after
 * it.
 */
#include "CoMsg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoLastErrLogger.h"
#include "CoMsgBuilder.h"
#include "CoMsgTestSupport.h"
#include "envVar.h"

namespace Vantle {
namespace {

using test::CollectingRouter;
using test::FilterLevelGuard;

// The newlines are dropped, and one at the end starts no further line: "a\nb\n" gives "a" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A whole line matching the (POSIX extended) pattern.
bool hasLineMatching(const std::string& text, const std::string& pattern) {
    for (const std::string& line : linesOf(text)) {
        if (::testing::Matches(::testing::MatchesRegex(pattern))(line))
            return true;
    }
    return false;
}

// The output of a child that runs a test also carries lines of the test framework, so callers look
// for one whole line instead of comparing everything.
bool hasLine(const std::string& text, const std::string& wanted) {
    for (const std::string& line : linesOf(text)) {
        if (line == wanted)
            return true;
    }
    return false;
}

// A post through a function pointer, for formats the compiler would refuse.
void postThrough(CoMsg::PostFunction post, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    post("file.cpp", 1, "-", fmt, args);
    va_end(args);
}

int fortyTwo() {
    return 42;
}

// Installed after fortyTwo to end its effect, since a null callback would leave fortyTwo in place.
int zero() {
    return 0;
}

TEST(CoMsg, LevelsHaveFixedNamesAndUnknownNamesGiveMinusOne) {
    const struct {
        CoMsg::Level level;
        const char* name;
    } levels[] = {
        {CoMsg::USER_LEVEL, "user"},       {CoMsg::ERROR_LEVEL, "error"},
        {CoMsg::WARNING_LEVEL, "warn"},    {CoMsg::NOTICE_LEVEL, "notice"},
        {CoMsg::DEBUGGING_LEVEL, "debug"},
    };
    // The table is in ascending order, so counting along it also pins the numeric values 0 to 4.
    int value = 0;
    for (const auto& entry : levels) {
        EXPECT_EQ(entry.level, value++);
        EXPECT_STREQ(CoMsg::levelToString(entry.level), entry.name);
        EXPECT_EQ(CoMsg::stringToLevel(entry.name), entry.level);
    }
    // Names match exactly, including case, and the longer "warning" is not a form of "warn".
    for (const char* unknown : {"DEBUG", "verbose", "", "Warn", "warning"})
        EXPECT_EQ(CoMsg::stringToLevel(unknown), -1) << unknown;
    EXPECT_EQ(CoMsg::stringToLevel(nullptr), -1);
    // -1 and 5 are the nearest values outside the range 0 to 4.
    EXPECT_STREQ(CoMsg::levelToString(static_cast<CoMsg::Level>(-1)), "unknown");
    EXPECT_STREQ(CoMsg::levelToString(static_cast<CoMsg::Level>(5)), "unknown");
}

// Runs in a child with ZK_MSG_LEVEL set by the parent: reports which levels pass, then
// what setDefaultFilterLevel(user) and setFilterLevel(debug) leave.
TEST(CoMsg, FilterLevelChild) {
    if (!test::isTestChild())
        GTEST_SKIP() << "runs in a child of FilterLevelComesFromZkMsgLevelByExactName";
    std::string passed;
    {
        // Each text is the digit of its level, so the joined texts name the levels that passed:
        // "012" means user, error and warning.
        CollectingRouter router;
        CO_MSG_USER("0");
        CO_MSG_ERROR("1");
        CO_MSG_WARN("2");
        CO_MSG_NOTICE("3");
        CO_MSG_DEBUG("4");
        for (const CoMsg::Msg& msg : router.msgs())
            passed += msg.text();
    }
    // The level is read before either setter runs, so it is the one that came from the
    // environment.
    int initial = CoMsg::filterLevel();
    CoMsg::setDefaultFilterLevel(CoMsg::USER_LEVEL);
    int afterDefault = CoMsg::filterLevel();
    CoMsg::setFilterLevel(CoMsg::DEBUGGING_LEVEL);
    // The leading newline puts the result on a line of its own, which the parent needs to find it
    // as a whole line.
    std::printf("\nresult passed=%s level=%d default=%d set=%d\n", passed.c_str(), initial,
                afterDefault, CoMsg::filterLevel());
}

TEST(CoMsg, FilterLevelComesFromZkMsgLevelByExactName) {
    const struct {
        const char* env;  // "ZK_MSG_LEVEL" alone removes the variable
        const char* passed;
        int level;
        // The level after setDefaultFilterLevel(user). It drops to 0 only where the variable is
        // unset or empty; a name, even an unknown one, stands. So "warn" stays at 2 and "DEBUG" at
        // -1, and " warn" is unknown because the blank is not trimmed.
        int afterDefault;
    } cases[] = {
        {"ZK_MSG_LEVEL", "0123", 3, 0},        {"ZK_MSG_LEVEL=", "0123", 3, 0},
        {"ZK_MSG_LEVEL=user", "0", 0, 0},      {"ZK_MSG_LEVEL=error", "01", 1, 1},
        {"ZK_MSG_LEVEL=warn", "012", 2, 2},    {"ZK_MSG_LEVEL=notice", "0123", 3, 3},
        {"ZK_MSG_LEVEL=debug", "01234", 4, 4}, {"ZK_MSG_LEVEL=DEBUG", "", -1, -1},
        {"ZK_MSG_LEVEL=verbose", "", -1, -1},  {"ZK_MSG_LEVEL= warn", "", -1, -1},
    };
    for (const auto& c : cases) {
        // The variable is read on first use, so each case gets a fresh process.
        auto child = test::runThisTest("CoMsg.FilterLevelChild", {c.env});
        ASSERT_EQ(child.exitCode(), 0) << c.env << "\n" << child.out << child.err;
        std::ostringstream expected;
        // setFilterLevel overrides the variable whatever it holds, so the last number is 4 in each
        // case.
        expected << "result passed=" << c.passed << " level=" << c.level
                 << " default=" << c.afterDefault << " set=4";
        EXPECT_TRUE(hasLine(child.out, expected.str())) << c.env << "\n" << child.out;
    }
}

TEST(CoMsg, ChangingZkMsgLevelThroughTheRegistryRecomputesTheFilter) {
    test::MsgLevelSetting setting;
    ASSERT_TRUE(setting.found());
    setting.set("debug");
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::DEBUGGING_LEVEL);
    setting.set("warn");
    // Without effect, because the variable now holds "warn"; the same call works below, once the
    // variable is empty again.
    CoMsg::setDefaultFilterLevel(CoMsg::USER_LEVEL);
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::WARNING_LEVEL);
    setting.set("DEBUG");
    EXPECT_EQ(CoMsg::filterLevel(), -1);
    setting.set("");
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::NOTICE_LEVEL);
    CoMsg::setDefaultFilterLevel(CoMsg::USER_LEVEL);
    EXPECT_EQ(CoMsg::filterLevel(), CoMsg::USER_LEVEL);
}

TEST(CoMsg, MessageSettingsAreRegisteredBeforeMain) {
    EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();
    auto names = [&](bool caseSensitive) {
        std::vector<std::string> found;
        for (int index : registry->search("msg", EnvVarRegistryImp::NAME_FIELD, caseSensitive))
            found.emplace_back(registry->getEnvVar(index)->getName());
        return found;
    };
    std::vector<std::string> anyCase = names(false);
    EXPECT_NE(std::find(anyCase.begin(), anyCase.end(), "ZK_MSG_LEVEL"), anyCase.end());
    EXPECT_NE(std::find(anyCase.begin(), anyCase.end(), "ZK_MSG_VERBOSE"), anyCase.end());
    // The registered names are in upper case, so a case-sensitive search for "msg" finds nothing.
    // An empty search text finds nothing either, rather than everything.
    EXPECT_TRUE(names(true).empty());
    EXPECT_TRUE(registry->search("", EnvVarRegistryImp::NAME_FIELD, false).empty());
}

TEST(CoMsg, SetVerboseFlagChangesTheRegisteredSetting) {
    const bool saved = CoMsg::verboseFlag();
    // Flipping the saved value makes a real change whichever way the environment set the flag.
    CoMsg::setVerboseFlag(!saved);
    EXPECT_EQ(CoMsg::verboseFlag(), !saved);
    CoMsg::setVerboseFlag(saved);
    EXPECT_EQ(CoMsg::verboseFlag(), saved);
}

// Slashes at the end are dropped before the last part is taken, so "a//b//" gives "b". A name of
// slashes alone gives "/", and an empty name stays empty, where POSIX basename would give ".".
TEST(CoMsg, MessageKeepsTheBaseNameOfItsFile) {
    const struct {
        const char* file;
        const char* base;
    } cases[] = {
        {"src/a/File.C", "File.C"},
        {"dir/sub/", "sub"},
        {"/", "/"},
        {"///", "/"},
        {"/x", "x"},
        {"plain", "plain"},
        {"", ""},
        {"a//b//", "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoMsg::Msg("t", c.file, 1, CoMsg::NOTICE_LEVEL, nullptr).file(), c.base)
            << c.file;
    EXPECT_EQ(CoMsg::Msg("t", nullptr, 1, CoMsg::NOTICE_LEVEL, nullptr).file(), "");
}

time_t wallSeconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

TEST(CoMsg, MessageTakesThreadNumberAndTimeWhenMade) {
    CoMsg::setCurrentPIDCallback(&fortyTwo);
    // The clock a message reads, not time(): that one may lag it by a tick, and a message
    // made just after a second began would seem to come from the next one.
    const time_t before = wallSeconds();
    CoMsg::Msg msg(nullptr, "f", 7, CoMsg::WARNING_LEVEL, nullptr);
    // Swapped before the message is read: a number fetched late would be 0 instead of 42.
    CoMsg::setCurrentPIDCallback(&zero);
    EXPECT_EQ(msg.text(), "");
    EXPECT_EQ(msg.family(), "");
    EXPECT_EQ(msg.pid(), 42);
    EXPECT_EQ(msg.line(), 7);
    EXPECT_EQ(msg.level(), CoMsg::WARNING_LEVEL);
    EXPECT_GE(msg.seconds(), before);
    EXPECT_LE(msg.seconds(), wallSeconds());
    // The clock delivers microseconds, so the nanoseconds are a multiple of 1000 and stay below
    // one second.
    EXPECT_EQ(msg.nanoseconds() % 1000, 0);
    EXPECT_LT(msg.nanoseconds(), 1000000000L);

    CoMsg::Msg copy = msg;
    CoMsg::Msg assigned("other", "g", 1, CoMsg::USER_LEVEL, "fam");
    assigned = copy;
    // Self-assignment through a reference, after which text and thread number must still be there.
    const CoMsg::Msg& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.text(), msg.text());
    EXPECT_EQ(assigned.pid(), 42);
}

TEST(CoMsg, PidCallbackIsKeptWhenTheNewOneIsNull) {
    EXPECT_EQ(CoMsg::setCurrentPIDCallback(&fortyTwo), 42);
    // The call returns what the callback in force yields, so 42 shows that null replaced nothing.
    EXPECT_EQ(CoMsg::setCurrentPIDCallback(nullptr), 42);
    EXPECT_EQ(CoMsg::callCurrentPIDCallback(), 42);
    EXPECT_EQ(CoMsg::setCurrentPIDCallback(&zero), 0);
}

// The verbose line as the message's own time makes it.
std::string expectedVerbose(const CoMsg::Msg& msg, const std::string& levelPart,
                            const std::string& text) {
    // Built from the time stored in the message, not from the clock, so a second that passes in
    // between cannot make the comparison fail.
    tm local{};
    time_t seconds = msg.seconds();
    localtime_r(&seconds, &local);
    char date[64];
    char time[64];
    std::strftime(date, sizeof date, "%D", &local);
    std::strftime(time, sizeof time, "%T", &local);
    char ms[8];
    // Milliseconds are cut, not rounded, and padded to three digits: 7999999 nanoseconds give
    // "007".
    std::snprintf(ms, sizeof ms, "%.3d", static_cast<int>(msg.nanoseconds() / 1000000));
    return levelPart + " " + std::to_string(msg.pid()) + " " + msg.file() + ":" +
           std::to_string(msg.line()) + " " + date + ":" + time + "." + ms + " " + text + "\n";
}

TEST(CoMsg, FormatWritesTheVerboseLineWithTrimmedText) {
    CoMsg::setCurrentPIDCallback(&fortyTwo);
    // The blank, tab and newline at the end are trimmed; the newline in the expected line is the
    // one that format adds.
    CoMsg::Msg msg("the text \t\n", "src/a/File.C", 12, CoMsg::NOTICE_LEVEL, "net");
    CoMsg::setCurrentPIDCallback(&zero);
    char buffer[2176];
    EXPECT_EQ(msg.format(buffer, sizeof buffer), buffer);
    EXPECT_EQ(std::string(buffer), expectedVerbose(msg, "[notice]", "the text"));

    CoMsg::enableFamily(true);
    msg.format(buffer, sizeof buffer);
    CoMsg::enableFamily(false);
    EXPECT_EQ(std::string(buffer), expectedVerbose(msg, "[notice] [net]", "the text"));

    // A size of 10 leaves room for 9 characters and the ending null, which is exactly "[notice] ".
    msg.format(buffer, 10);
    EXPECT_EQ(std::string(buffer), "[notice] ");
    CoMsg::Msg unknown("x", "f", 1, static_cast<CoMsg::Level>(9), nullptr);
    unknown.format(buffer, sizeof buffer);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(std::string(buffer).rfind("[unknown] ", 0), 0u);
}

TEST(CoMsg, BuildersCarryFilePositionAndFamily) {
    // The second message is posted at debug level and would not pass a lower filter.
    FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    CollectingRouter router;
    // The macro takes the line it stands on, so the post must stay directly below this one.
    const int line = __LINE__ + 1;
    CO_MSG_WARN("value %d of %s", 5, "x");
    CoMsgBuilder<true>("some/where.cpp", 33, &CoMsg::postDebug)("net", "up %d", 1);
    CoMsgBuilder<false>("w.cpp", 2, &CoMsg::postUser)("no arguments");

    auto msgs = router.msgs();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text(), "value 5 of x");
    EXPECT_EQ(msgs[0].file(), "CoMsg_test.cpp");
    EXPECT_EQ(msgs[0].line(), line);
    EXPECT_EQ(msgs[0].family(), "-");
    EXPECT_EQ(msgs[0].level(), CoMsg::WARNING_LEVEL);
    EXPECT_EQ(msgs[1].file(), "where.cpp");
    EXPECT_EQ(msgs[1].family(), "net");
    EXPECT_EQ(msgs[1].level(), CoMsg::DEBUGGING_LEVEL);
    EXPECT_EQ(msgs[2].text(), "no arguments");
}

// The limit counts characters without the ending null: 2047 of the 3000 arrive.
TEST(CoMsg, LongMessagesAreCutTo2047Characters) {
    FilterLevelGuard level(CoMsg::NOTICE_LEVEL);
    CollectingRouter router;
    const std::string longText(3000, 'x');
    CO_MSG_NOTICE("%s", longText.c_str());
    ASSERT_EQ(router.msgs().size(), 1u);
    EXPECT_EQ(router.msgs()[0].text(), longText.substr(0, 2047));
}

std::vector<std::string> textsOf(const std::vector<CoMsg::Msg>& msgs) {
    std::vector<std::string> texts;
    for (const CoMsg::Msg& msg : msgs)
        texts.push_back(msg.text());
    return texts;
}

// What a thread posts while it holds a lock that a log callback may need waits for the
// thread's last Hold, in order; a last error's post waits as well, what the filter kept
// out stays out, and another thread's messages do not wait.
TEST(CoMsg, HeldMessagesAreRoutedInOrderOnceTheThreadsLastHoldGoes) {
    FilterLevelGuard level(CoMsg::WARNING_LEVEL);
    CollectingRouter router;
    {
        const CoMsg::Hold outer;
        CO_MSG_WARN("first");
        {
            // The end of this Hold releases nothing, because the outer one still lives.
            const CoMsg::Hold inner;
            // Notice is above the warning level set here, and the filter decides when the message
            // is posted, not when it is released.
            CO_MSG_NOTICE("filtered out");
            CoLastErrLogger logger;
            logger.setModule("module", 7);
            logger.postError("%s failed", "open");
            // Only the routing waits; the logger has its text at once.
            EXPECT_STREQ(logger.lastError(), "open failed");
        }
        // Joined before the check, so the message of the other thread has arrived by then if it
        // was not held.
        std::thread([] { CO_MSG_WARN("other thread"); }).join();
        EXPECT_EQ(textsOf(router.msgs()), (std::vector<std::string>{"other thread"}));
        CO_MSG_WARN("last");
    }
    const std::vector<CoMsg::Msg> msgs = router.msgs();
    EXPECT_EQ(textsOf(msgs),
              (std::vector<std::string>{"other thread", "first", "open failed", "last"}));
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].level(), CoMsg::ERROR_LEVEL);
    EXPECT_EQ(msgs[2].file(), "module");
    EXPECT_EQ(msgs[2].line(), 7);
    // With no Hold left the message goes straight to the router, as the fifth.
    CO_MSG_WARN("not held");
    EXPECT_EQ(router.msgs().size(), 5u);
}

// Told its held messages, a router may post, and hold, again: what it posts is told too.
class PostingRouter : public CollectingRouter {
public:
    void post(const CoMsg::Msg& msg) const override {
        // The base class stores the message and gives up its mutex before returning, so the nested
        // post below can take it again.
        CollectingRouter::post(msg);
        // Only the text "held" triggers a further post; otherwise "from the router" would trigger
        // itself without end.
        if (msg.text() != "held")
            return;
        const CoMsg::Hold hold;
        CO_MSG_WARN("from the router");
    }
};

TEST(CoMsg, ARouterToldHeldMessagesMayPostAndHoldAgain) {
    FilterLevelGuard level(CoMsg::WARNING_LEVEL);
    PostingRouter router;
    {
        const CoMsg::Hold hold;
        CO_MSG_WARN("held");
        EXPECT_TRUE(router.msgs().empty());
    }
    EXPECT_EQ(textsOf(router.msgs()), (std::vector<std::string>{"held", "from the router"}));
}

// Beyond its bound a Hold keeps nothing more, and says how much it dropped.
TEST(CoMsg, AHoldKeepsAtMostItsBoundAndTellsWhatItDropped) {
    FilterLevelGuard level(CoMsg::WARNING_LEVEL);
    CollectingRouter router;
    {
        const CoMsg::Hold hold;
        // 1024 messages fit and the other 3 are only counted. The router then gets 1025: "message
        // 0" to "message 1023" and one that tells the count.
        for (std::size_t i = 0; i < CoMsg::kMaxHeld + 3; ++i)
            CO_MSG_WARN("message %zu", i);
        EXPECT_TRUE(router.msgs().empty());
    }
    const std::vector<CoMsg::Msg> msgs = router.msgs();
    ASSERT_EQ(msgs.size(), CoMsg::kMaxHeld + 1);
    EXPECT_EQ(msgs[CoMsg::kMaxHeld - 1].text(), "message " + std::to_string(CoMsg::kMaxHeld - 1));
    EXPECT_EQ(msgs.back().text(),
              "3 messages were dropped: more came than could wait while a lock was held");
    EXPECT_EQ(msgs.back().level(), CoMsg::WARNING_LEVEL);
}

TEST(CoMsg, SetRouterSpecialValues) {
    CoMsg::Router* fallback = CoMsg::defaultRouter();
    EXPECT_EQ(fallback->logPath(), nullptr);
    // Holds as long as earlier tests leave no router installed; CollectingRouter sees to that in
    // its destructor.
    EXPECT_EQ(CoMsg::router(), fallback);
    {
        CollectingRouter router;
        EXPECT_EQ(CoMsg::router(), &router);
        // The special values are marks, not routers: this one must leave the installed router in
        // place and never be installed itself.
        CoMsg::setRouter(CoMsg::keepRouter());
        EXPECT_EQ(CoMsg::router(), &router);
        CoMsg::setRouter(CoMsg::useDefaultRouter());
        EXPECT_EQ(CoMsg::router(), fallback);
        CoMsg::setRouter(&router);
        CoMsg::setRouter(nullptr);
        EXPECT_EQ(CoMsg::router(), fallback);
    }
    EXPECT_EQ(CoMsg::defaultRouter(), fallback);
}

TEST(CoMsg, DefaultRouterWritesTrimmedTextsErrorsToStandardError) {
    auto child = test::runInChild([] {
        // Router, verbose flag and filter level are set here so that the expected output does not
        // depend on the environment.
        CoMsg::setRouter(nullptr);
        CoMsg::setVerboseFlag(false);
        CoMsg::setFilterLevel(CoMsg::NOTICE_LEVEL);
        CO_MSG_NOTICE("hello  \n");
        CO_MSG_ERROR("bad %s", "thing");
        CO_MSG_USER("for the user");
        CO_MSG_WARN("careful\t");
        CO_MSG_DEBUG("not shown");
        return 0;
    });
    ASSERT_EQ(child.exitCode(), 0);
    // Warnings go to standard output like notices and user messages; only errors go to the other
    // stream. The debug text, level 4, does not pass the filter at 3.
    EXPECT_EQ(child.out, "hello\nfor the user\ncareful\n");
    EXPECT_EQ(child.err, "bad thing\n");
}

// Runs in a child with ZK_MSG_VERBOSE=1.
TEST(CoMsg, VerboseChild) {
    if (!test::isTestChild())
        GTEST_SKIP() << "runs in a child of VerboseFlagComesFromZkMsgVerbose";
    // Fixed here so that a ZK_MSG_LEVEL in the environment cannot hide the notices.
    CoMsg::setFilterLevel(CoMsg::NOTICE_LEVEL);
    std::printf("verbose=%d\n", CoMsg::verboseFlag() ? 1 : 0);
    CoMsgBuilder<false>("src/a/File.C", 12, &CoMsg::postNotice)("positioned text  ");
    CoMsgBuilder<false>("src/a/File.C", 0, &CoMsg::postNotice)("bare text");
    CoMsgBuilder<false>("src/a/Err.C", 3, &CoMsg::postError)("error text");
    CoMsg::enableFamily(true);
    CoMsgBuilder<false>("src/a/File.C", 14, &CoMsg::postNotice)("family text");
    CoMsg::enableFamily(false);
    std::fflush(stdout);
}

TEST(CoMsg, VerboseFlagComesFromZkMsgVerbose) {
    // Date, time and milliseconds as the verbose line joins them. Only their shape is checked,
    // since the parent does not know the moment of the post.
    const std::string stamp = "[0-9]{2}/[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}";
    auto child = test::runThisTest("CoMsg.VerboseChild", {"ZK_MSG_VERBOSE=1"});
    ASSERT_EQ(child.exitCode(), 0) << child.out << child.err;
    EXPECT_TRUE(hasLine(child.out, "verbose=1")) << child.out;
    EXPECT_TRUE(
        hasLineMatching(child.out, "\\[notice\\] 0 File[.]C:12 " + stamp + " positioned text"))
        << child.out;
    EXPECT_TRUE(hasLine(child.out, "bare text")) << child.out;
    // The builder without a family posts "-", which appears in brackets once the family flag is
    // on.
    EXPECT_TRUE(
        hasLineMatching(child.out, "\\[notice\\] \\[-\\] 0 File[.]C:14 " + stamp + " family text"))
        << child.out;
    EXPECT_TRUE(hasLineMatching(child.err, "\\[error\\] 0 Err[.]C:3 " + stamp + " error text"))
        << child.err;

    auto quiet = test::runThisTest("CoMsg.VerboseChild", {"ZK_MSG_VERBOSE=0"});
    EXPECT_TRUE(hasLine(quiet.out, "verbose=0")) << quiet.out;
    // With the flag off, the position no longer matters and the trimmed text stands alone.
    EXPECT_TRUE(hasLine(quiet.out, "positioned text")) << quiet.out;
}

TEST(CoMsg, VerboseLineCutToTheBufferStillEndsWithANewline) {
    auto child = test::runInChild([] {
        CoMsg::setRouter(nullptr);
        CoMsg::setVerboseFlag(true);
        // 300 characters of family and 2047 of text together exceed the longest line, so the text
        // is cut.
        const std::string family(300, 'f');
        CoMsg::enableFamily(true);
        CoMsg::Msg msg(std::string(2047, 't').c_str(), "f.cpp", 1, CoMsg::NOTICE_LEVEL,
                       family.c_str());
        CoMsg::defaultRouter()->post(msg);
        // Posted twice because a lost newline would run both messages into one line.
        CoMsg::defaultRouter()->post(msg);
        return 0;
    });
    ASSERT_EQ(child.exitCode(), 0);
    auto lines = linesOf(child.out);
    ASSERT_EQ(lines.size(), 2u);
    // 2174 characters without the newline, so 2175 with it: the cut falls on the text and spares
    // the newline.
    EXPECT_EQ(lines[0].size(), 2174u);
}

TEST(CoMsg, ConsoleAndShellPostsBypassFilterAndRouter) {
    auto child = test::runInChild([] {
        CoMsg::setFilterLevel(static_cast<CoMsg::Level>(-1));
        CollectingRouter router;
        CO_MSG_CONSOLE("console %d", 1);
        CO_MSG_SHELL("shell");
        CoMsg::enableFamily(true);
        CO_MSG_CONSOLE("with family");
        CoMsgBuilder<true>(__FILE__, __LINE__, &CoMsg::postShell)("fam", "shell %s", "too");
        // The exit code carries the number of messages that reached the router, so the 0 expected
        // below means none did.
        return static_cast<int>(router.msgs().size());
    });
    EXPECT_EQ(child.exitCode(), 0);
    // With the family flag on, these posts put the family before the text without brackets, and
    // "-" is shown as well.
    EXPECT_EQ(child.out, "console 1\nshell\n- with family\nfam shell too\n");
    EXPECT_EQ(child.err, "");
}

TEST(CoMsg, ShellPostReachesAPipeEvenWhenTheProgramAbortsRightAfter) {
    auto child = test::runInChild([] {
        CO_MSG_SHELL("mutex failed: %s", "EINVAL");
        // abort does not flush stdio buffers, so the text arrives only if the post has already
        // written it out.
        std::abort();
        // Not reached; it gives the lambda its int result.
        return 0;
    });
    EXPECT_TRUE(child.signaled());
    EXPECT_EQ(child.out, "mutex failed: EINVAL\n");
}

using CoMsgDeathTest = ::testing::Test;

TEST_F(CoMsgDeathTest, NullFormatOfAPassingMessageFailsAnAssertion) {
    FilterLevelGuard level(CoMsg::NOTICE_LEVEL);
    CollectingRouter router;
    // Debug does not pass at notice level, and the filter comes before the check of the format, so
    // null does no harm here.
    postThrough(&CoMsg::postDebug, nullptr);
    EXPECT_TRUE(router.msgs().empty());
    EXPECT_DEATH(postThrough(&CoMsg::postError, nullptr), "fmt != 0");
    // Shell posts have no filter, so the format is checked whatever the level.
    EXPECT_DEATH(postThrough(&CoMsg::postShell, nullptr), "fmt != 0");
}

}  // namespace
}  // namespace Vantle
