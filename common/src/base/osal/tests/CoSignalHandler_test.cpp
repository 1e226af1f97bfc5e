/*
 * Checks how signal actions are installed, refused, ignored and put back. After a call the tests
 * mostly ask the kernel for the current action instead of trusting the return value alone.
 * Handlers come in two kinds, a plain one taking the signal number and one that also receives the
 * sender's process id. The latter hands its findings to the test through two atomic globals, which
 * each child process has as its own copy.
 */
#include "CoSignalHandler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "PlatformBodies.h"

// Every test changes signal actions, so each runs in a child of its own.

namespace Vantle {
namespace {

using test::ChildResult;
using test::runInChild;

// Takes a signal number and returns a pointer to a function taking an int.
void (*currentHandler(int sig))(int) {
    struct sigaction action {};
    // With a null new action sigaction only reports the current one. If it rejects the number, the
    // zeroed struct is left as it was and a null handler is returned, so two such readings still
    // compare equal.
    sigaction(sig, nullptr, &action);
    return action.sa_handler;
}

// Serves as a recognisable address to compare against. The empty body lets a delivered signal pass
// without effect.
void countingHandler(int) {}

// Written inside a signal handler and read by the interrupted code, hence atomic. Zero means that
// nothing has arrived yet.
std::atomic<int> g_signal{0};
std::atomic<int> g_sender{0};

void recordSender(int sig, int senderPid, int, int) {
    // The sender is stored before the signal because the test waits for g_signal: once that is
    // nonzero, g_sender is already valid.
    g_sender = senderPid;
    g_signal = sig;
}

TEST(CoSignalHandler, NullHandlerIgnoresTheSignal) {
    ChildResult child = runInChild([] {
        // A real handler goes in first, so the later SIG_IGN must have come from the null handler.
        CHILD_CHECK(CoSignalHandler::handle(SIGINT, countingHandler), 1);
        CHILD_CHECK(currentHandler(SIGINT) == countingHandler, 2);
        // Both overloads of handle accept a null pointer, so the cast is needed to choose the
        // plain kind.
        CHILD_CHECK(CoSignalHandler::handle(SIGINT, static_cast<CoSignalHandler::Handler>(nullptr)),
                    3);
        CHILD_CHECK(currentHandler(SIGINT) == SIG_IGN, 4);
        // Under the default action SIGINT would end the child here; reaching the return shows that
        // it is ignored.
        raise(SIGINT);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

// The table holds the system's signal numbers: 0 to 64 on Linux, 0 to 31 on macOS, where
// 32 to 64 are no signals.
TEST(CoSignalHandler, NumbersOutsideTheTableAreIgnoredSilently) {
    // A count and not the highest number: 65 entries cover 0 to 64, and 32 cover 0 to 31.
    EXPECT_EQ(CoSignalHandler::kSignals, test::kMacOSXBodies ? 32 : 65);
    ChildResult child = runInChild([] {
        std::vector<int> outside = {65, -1, 1000};
        if (test::kMacOSXBodies)
            outside.insert(outside.end(), {32, 40, 64});
        for (int sig : outside) {
            // A number from 1 to 64 is looked up itself, so 40 in the macOS case would reveal a
            // handler wrongly installed for it. For 65, -1 and 1000 there is no action to read,
            // and SIGUSR1 is watched as a sample instead.
            const auto before = currentHandler(sig > 0 && sig < 65 ? sig : SIGUSR1);
            CHILD_CHECK(!CoSignalHandler::handle(sig, countingHandler), 1);
            CHILD_CHECK(!CoSignalHandler::handle(sig, recordSender), 2);
            CHILD_CHECK(!CoSignalHandler::ignore(sig), 3);
            CHILD_CHECK(currentHandler(sig > 0 && sig < 65 ? sig : SIGUSR1) == before, 4);
        }
        // The last signal of the table is one.
        const int last = CoSignalHandler::kSignals - 1;
        CHILD_CHECK(CoSignalHandler::handle(last, countingHandler), 5);
        CHILD_CHECK(currentHandler(last) == countingHandler, 6);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    // Refusal shows only in the return value here, whereas the refused numbers inside the table
    // are reported with a message.
    EXPECT_EQ(child.out + child.err, "");
}

TEST(CoSignalHandler, SignalsThatCannotBeHandledAreRefusedWithAnError) {
    // 32 is the C library's own on Linux, and out of the table on macOS.
    const std::vector<int> refused = test::kMacOSXBodies
                                         ? std::vector<int>{0, SIGKILL, SIGSTOP}
                                         : std::vector<int>{0, SIGKILL, SIGSTOP, 32};
    // Capturing by reference works because the child runs on a copy of this process's memory.
    ChildResult child = runInChild([&] {
        for (int sig : refused) {
            CHILD_CHECK(!CoSignalHandler::handle(sig, countingHandler), 1);
            CHILD_CHECK(!CoSignalHandler::handle(sig, recordSender), 2);
            CHILD_CHECK(!CoSignalHandler::ignore(sig), 3);
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    // Each number is refused three times in the child, but its message needs to be found only
    // once.
    for (int sig : refused) {
        const std::string message =
            "Signal " + std::to_string(sig) + " cannot be caught or ignored";
        EXPECT_NE(child.err.find(message), std::string::npos) << child.err;
    }
}

TEST(CoSignalHandler, CallbackLearnsTheSignalAndItsSender) {
    ChildResult child = runInChild([] {
        CHILD_CHECK(CoSignalHandler::handle(SIGUSR1, recordSender), 1);
        // A null callback keeps the stored one.
        CHILD_CHECK(
            CoSignalHandler::handle(SIGUSR1, static_cast<CoSignalHandler::InfoHandler>(nullptr)),
            2);
        // Read before the fork, since getpid in the forked sender would return the sender's own
        // id.
        const pid_t target = getpid();
        pid_t sender = fork();
        // _exit keeps the sender from running the rest of the test body and from flushing output
        // buffers copied from its parent.
        if (sender == 0)
            _exit(kill(target, SIGUSR1) == 0 ? 0 : 1);
        int status = 0;
        waitpid(sender, &status, 0);
        // Waits up to 5000 steps of about a millisecond, roughly five seconds, and stops as soon
        // as the handler has stored the signal.
        for (int i = 0; i < 5000 && g_signal == 0; ++i)
            usleep(1000);
        CHILD_CHECK(g_signal == SIGUSR1, 3);
        // The sender is a separate process, so its id cannot be mistaken for that of the receiving
        // one.
        CHILD_CHECK(g_sender == sender, 4);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoSignalHandler, IgnoredSigpipeTurnsIntoAnError) {
    ChildResult child = runInChild([] {
        CHILD_CHECK(CoSignalHandler::ignore_SIGPIPE(), 1);
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0, 2);
        // With no reader left, a write to the pipe raises SIGPIPE, whose default action would end
        // the child. Ignored, it lets write return -1 with EPIPE.
        close(fds[0]);
        CHILD_CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE, 3);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoSignalHandlerSafeGuard, PutsEveryActionBackWhenItEnds) {
    ChildResult child = runInChild([] {
        // Installed before the guard exists, so the guard has a custom action to restore for
        // SIGUSR2, while SIGTERM covers a signal that was still at its default.
        CHILD_CHECK(CoSignalHandler::handle(SIGUSR2, countingHandler), 1);
        {
            CoSignalHandlerSafeGuard guard;
            CHILD_CHECK(CoSignalHandlerSafeGuard::isActive(), 2);
            CoSignalHandler::ignore(SIGUSR2);
            CoSignalHandler::handle(SIGTERM, countingHandler);
            CHILD_CHECK(currentHandler(SIGUSR2) == SIG_IGN, 3);
        }
        CHILD_CHECK(!CoSignalHandlerSafeGuard::isActive(), 4);
        // Both actions changed inside the block are back: the handler set before it and the
        // untouched default.
        CHILD_CHECK(currentHandler(SIGUSR2) == countingHandler, 5);
        CHILD_CHECK(currentHandler(SIGTERM) == SIG_DFL, 6);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

}  // namespace
}  // namespace Vantle
