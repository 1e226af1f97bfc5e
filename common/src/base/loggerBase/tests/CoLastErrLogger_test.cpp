/*
 * Checks the last-error logger: it keeps the text of its latest error, routes that text as an
 * error message unless it is silent, and hands its state on when copied, assigned or moved.
 * Whether a logger holds a record is inferred from outside: marked() makes a target with known
 * module and number, hasRecord() assigns to it, and probe() posts from a copy into a
 * CollectingRouter to read back what module and number are left. What reaches the real output
 * streams is checked in a child process.
 */
#include "CoLastErrLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"

namespace Vantle {
namespace {

using test::CollectingRouter;
using test::FilterLevelGuard;

// When nothing reached the router, posted stays false and the file and line keep their empty
// defaults.
struct Routed {
    bool posted = false;
    std::string file;
    int line = 0;
};

// Module and number of a logger, as a non-silent copy of it posts them.
Routed probe(const CoLastErrLogger& logger) {
    // Going out of scope, this router installs the default one, not the one before it. A test with
    // a CollectingRouter of its own collects nothing more after calling probe().
    CollectingRouter router;
    // Posting from a copy leaves the text and the silent flag of the logger under test as they
    // were.
    CoLastErrLogger copy(logger);
    copy.setSilentMode(false);
    copy.postString("probe");
    Routed routed;
    auto msgs = router.msgs();
    if (!msgs.empty())
        routed = {true, msgs[0].file(), msgs[0].line()};
    return routed;
}

// A logger with module "mod", number 7, an error and the silent flag: an assignment from
// a logger without a record leaves module and number, one from a logger with a record
// replaces them.
CoLastErrLogger marked() {
    CoLastErrLogger logger(true);
    // A message reduces its file to the base name, so the module "dir/mod" comes back from probe()
    // as "mod".
    logger.setModule("dir/mod", 7);
    logger.postString("old error");
    return logger;
}

// The target starts with module "mod", and only a source with a record replaces it. A source whose
// own module ends in "mod" would therefore look as if it had no record.
bool hasRecord(const CoLastErrLogger& logger) {
    CoLastErrLogger target = marked();
    target = logger;
    return probe(target).file != "mod";
}

TEST(CoLastErrLogger, NewLoggerHasNoErrorAndNoRecord) {
    CoLastErrLogger logger;
    EXPECT_FALSE(logger.hasError());
    EXPECT_STREQ(logger.lastError(), "");
    EXPECT_FALSE(logger.getSilentMode());
    EXPECT_FALSE(hasRecord(logger));

    CoLastErrLogger silent(true);
    EXPECT_TRUE(silent.getSilentMode());
    EXPECT_TRUE(hasRecord(silent));
}

// Off is already the state of a logger without a record, so switching it off there needs none;
// switching it on has to be stored.
TEST(CoLastErrLogger, SetSilentModeOffCreatesNoRecordOnCreatesOne) {
    CoLastErrLogger logger;
    logger.setSilentMode(false);
    EXPECT_FALSE(hasRecord(logger));
    logger.setSilentMode(true);
    EXPECT_TRUE(hasRecord(logger));
    EXPECT_TRUE(logger.getSilentMode());
    logger.setSilentMode(false);
    EXPECT_FALSE(logger.getSilentMode());
}

TEST(CoLastErrLogger, PostedErrorReachesTheRouterWhateverTheFilterLevel) {
    // Even user messages, level 0, are above -1, so a message that arrives here did not depend on
    // the filter.
    FilterLevelGuard nothingPasses(static_cast<CoMsg::Level>(-1));
    CollectingRouter router;
    CoLastErrLogger logger;
    logger.setModule("src/net/CoNetworkConfig.cpp", 42);
    logger.postError("%s failed", "open");
    EXPECT_TRUE(logger.hasError());
    EXPECT_STREQ(logger.lastError(), "open failed");

    auto msgs = router.msgs();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text(), "open failed");
    EXPECT_EQ(msgs[0].level(), CoMsg::ERROR_LEVEL);
    EXPECT_EQ(msgs[0].file(), "CoNetworkConfig.cpp");
    EXPECT_EQ(msgs[0].line(), 42);
    // The logger posts without a family, unlike the message macros, which give "-".
    EXPECT_EQ(msgs[0].family(), "");

    logger.clearLastError();
    EXPECT_FALSE(logger.hasError());
    // A null text counts as the empty text and does not fail, in contrast to a null format or
    // module.
    logger.postString(nullptr);
    EXPECT_STREQ(logger.lastError(), "");
}

TEST(CoLastErrLogger, DefaultRouterWritesTheErrorToStandardError) {
    auto child = test::runInChild([] {
        CoMsg::setRouter(nullptr);
        CoMsg::setVerboseFlag(false);
        CoMsg::setFilterLevel(static_cast<CoMsg::Level>(-1));
        CoLastErrLogger logger;
        logger.postError("%s failed", "open");
        CoLastErrLogger silent(true);
        silent.postError("quiet");
        return 0;
    });
    ASSERT_EQ(child.exitCode(), 0);
    // One line only: the router adds the newline, and the text of the silent logger does not
    // appear.
    EXPECT_EQ(child.err, "open failed\n");
    EXPECT_EQ(child.out, "");
}

TEST(CoLastErrLogger, SilentLoggerKeepsTheTextAndPostsNothing) {
    CollectingRouter router;
    CoLastErrLogger logger(true);
    logger.postError("kept %d", 1);
    EXPECT_STREQ(logger.lastError(), "kept 1");
    EXPECT_TRUE(router.msgs().empty());
}

// The cut applies to the stored text as well as to the routed one: of 3000 characters both keep
// the first 2047.
TEST(CoLastErrLogger, LongErrorsAreCutTo2047Characters) {
    CollectingRouter router;
    CoLastErrLogger logger;
    const std::string longText(3000, 'e');
    logger.postError("%s", longText.c_str());
    EXPECT_EQ(std::string(logger.lastError()), longText.substr(0, 2047));
    ASSERT_EQ(router.msgs().size(), 1u);
    EXPECT_EQ(router.msgs()[0].text(), longText.substr(0, 2047));
}

TEST(CoLastErrLogger, AssignErrorTakesModuleNumberAndErrorButNotTheSilentFlag) {
    CoLastErrLogger source;
    source.setModule("a/source", 3);
    source.setSilentMode(true);
    source.postString("source error");

    CoLastErrLogger target;
    target.assignError(source);
    EXPECT_STREQ(target.lastError(), "source error");
    EXPECT_FALSE(target.getSilentMode());
    Routed routed = probe(target);
    EXPECT_EQ(routed.file, "source");
    EXPECT_EQ(routed.line, 3);

    CoLastErrLogger noRecord;
    CoLastErrLogger kept = marked();
    // A source without a record clears the error but leaves the silent flag, module and number of
    // the target alone.
    kept.assignError(noRecord);
    EXPECT_FALSE(kept.hasError());
    EXPECT_TRUE(kept.getSilentMode());
    EXPECT_EQ(probe(kept).file, "mod");
    EXPECT_EQ(probe(kept).line, 7);
}

TEST(CoLastErrLogger, CopyAssignmentFollowsTheRecordOfTheSource) {
    CoLastErrLogger noRecord;
    CoLastErrLogger target = marked();
    // Plain assignment differs from assignError here: it also resets the silent flag, while the
    // module still stays.
    target = noRecord;
    EXPECT_FALSE(target.getSilentMode());
    EXPECT_FALSE(target.hasError());
    EXPECT_EQ(probe(target).file, "mod");

    CoLastErrLogger source = marked();
    CoLastErrLogger plain;
    plain = source;
    EXPECT_TRUE(plain.getSilentMode());
    EXPECT_STREQ(plain.lastError(), "old error");
    EXPECT_EQ(probe(plain).line, 7);

    // Self-assignment, made through a reference, must not lose the text.
    const CoLastErrLogger& same = plain;
    plain = same;
    EXPECT_STREQ(plain.lastError(), "old error");

    CoLastErrLogger copied(source);
    EXPECT_STREQ(copied.lastError(), "old error");
    // The copy has its own text, so clearing the source does not reach it.
    source.clearLastError();
    EXPECT_STREQ(copied.lastError(), "old error");
}

TEST(CoLastErrLogger, MoveTakesTheRecordAndLeavesTheSourceWithout) {
    CoLastErrLogger source = marked();
    CoLastErrLogger moved(std::move(source));
    EXPECT_STREQ(moved.lastError(), "old error");
    EXPECT_FALSE(hasRecord(source));  // NOLINT(bugprone-use-after-move)

    CoLastErrLogger target;
    // The target has an error of its own first, which the move must replace.
    target.postString("mine");
    target = std::move(moved);
    EXPECT_STREQ(target.lastError(), "old error");
    EXPECT_FALSE(hasRecord(moved));  // NOLINT(bugprone-use-after-move)
}

using CoLastErrLoggerDeathTest = ::testing::Test;

TEST_F(CoLastErrLoggerDeathTest, NullFormatFailsTheHardAssertion) {
    CoLastErrLogger logger;
    // Through a pointer, which the compiler's format check does not follow.
    auto postError = &CoLastErrLogger::postError;
    // The pattern is a regular expression matched against the standard error of the dying process,
    // hence the escaped parentheses and bars.
    EXPECT_DEATH((logger.*postError)(nullptr), "\\(fmt\\) \\|\\| zkAssertLogFlush\\(\\)");
    EXPECT_DEATH(logger.setModule(nullptr, 1), "module != nullptr");
}

}  // namespace
}  // namespace Vantle
