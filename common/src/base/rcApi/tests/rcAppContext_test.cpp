/*
 * Exercises an IO handler loop over real local sockets. A test registers handlers with a context,
 * makes some of them ready by writing to the peer end or by calling cancel(), and then runs
 * callIOHandlers() for one pass. The result counts what was ready, with pending cancels adding
 * one, and is checked together with the counters that the handlers keep. Readiness has to be set
 * up before the pass, since otherwise the pass waits for its time-out and returns 0.
 */
#include "rcAppContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "CoIoDescriptor.h"
#include "SocketTestSupport.h"

namespace Vantle {
namespace {

using test::Fd;

// A handler over one end of a local socket pair; the test keeps the other end.
class PairHandler : public CoIoHandler {
public:
    explicit PairHandler(int interest = INTEREST_READ) : CoIoHandler(interest) {
        auto pair = test::localPair();
        // release() hands the descriptor number over to _descriptor, so the local pair no longer
        // owns it. The other end stays open in peer for as long as the handler lives.
        _descriptor.setId(pair.first.release());
        peer = std::move(pair.second);
    }
    bool handleRead() override {
        ++reads;
        char buffer[64];
        // Taking the waiting bytes keeps the socket from being ready again in the next pass, which
        // tests that run several passes rely on.
        _descriptor.nonBlockingRead(buffer, sizeof(buffer));
        return onRead ? onRead() : readResult;
    }
    // Both overloads count, so a look through a const handler is noticed too; that is why touched
    // is mutable.
    const CoIoDescriptor* descriptor() const override {
        ++touched;
        return &_descriptor;
    }
    CoIoDescriptor* descriptor() override {
        ++touched;
        return &_descriptor;
    }
    bool handleWrite() override {
        ++writes;
        return true;
    }
    void handleError() override { ++errors; }

    // Reaches the descriptor without raising touched, so a test's own access does not distort the
    // count.
    CoIoDescriptor& io() { return _descriptor; }

    Fd peer;
    int reads = 0;
    int writes = 0;
    int errors = 0;
    mutable int touched = 0;  // calls of descriptor()
    bool readResult = true;
    std::function<bool()> onRead;

private:
    CoIoDescriptor _descriptor;
};

// The cancel comes first so that the pass returns at once instead of waiting. The limit is written
// back into the caller's timeval: 5000 s becomes 3600 s.
TEST(rcAppContext, LongTimeOutIsClampedToOneHour) {
    rcAppContext context;
    context.cancel();
    timeval timeout{5000, 0};
    EXPECT_EQ(context.callIOHandlers(&timeout), 1);
    EXPECT_EQ(timeout.tv_sec, 3600);
    EXPECT_EQ(timeout.tv_usec, 0);
}

// The handler never gets data and there is no time-out, so only the cancel can end the pass. The
// 50 ms sleep gives the main thread time to enter the wait first.
TEST(rcAppContext, CancelFromAnotherThreadEndsAWaitWithoutLimit) {
    rcAppContext context;
    PairHandler quiet;
    context.registerIOHandler(&quiet);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        context.cancel();
    });
    EXPECT_EQ(context.callIOHandlers(nullptr), 1);
    canceller.join();
    EXPECT_EQ(quiet.reads, 0);
    EXPECT_TRUE(context.isRegistered(&quiet));
}

// Three cancels count as 1, not 3. The second pass must then run out its 20 ms and return 0, which
// shows that no wake-up was left over.
TEST(rcAppContext, OnePassDrainsEveryCancel) {
    rcAppContext context;
    context.cancel();
    context.cancel();
    context.cancel();
    EXPECT_EQ(context.callIOHandlers(1u), 1);
    timeval shortWait{0, 20000};
    EXPECT_EQ(context.callIOHandlers(&shortWait), 0);
}

TEST(rcAppContext, HandlerWithoutSocketGetsItsErrorAndLeaves) {
    rcAppContext context;
    PairHandler gone;
    gone.io().close();
    context.registerIOHandler(&gone);
    context.registerIOHandler(&gone);  // once only
    EXPECT_EQ(context.handlerCount(), 1u);
    // With a cancel pending, the end of the wait does not depend on the closed handler.
    context.cancel();
    context.callIOHandlers(1u);
    EXPECT_EQ(gone.errors, 1);
    EXPECT_FALSE(context.isRegistered(&gone));
}

// The waiting byte makes the socket readable and its empty send buffer makes it writable, yet the
// handler counts once in the result. The read comes first, and its false must suppress the write
// that was also due.
TEST(rcAppContext, ReadThatReturnsFalseRemovesItsHandlerBeforeItsWrite) {
    rcAppContext context;
    PairHandler both(CoIoHandler::INTEREST_READ | CoIoHandler::INTEREST_WRITE);
    both.readResult = false;
    context.registerIOHandler(&both);
    ASSERT_TRUE(test::writeAll(both.peer.get(), "x", 1));
    EXPECT_EQ(context.callIOHandlers(1u), 1);
    EXPECT_EQ(both.reads, 1);
    EXPECT_EQ(both.writes, 0);
    EXPECT_FALSE(context.isRegistered(&both));
}

TEST(rcAppContext, ReadyHandlersAreCalledAndStay) {
    rcAppContext context;
    PairHandler reader;
    PairHandler writer(CoIoHandler::INTEREST_WRITE);
    PairHandler idle(0);
    context.registerIOHandler(&reader);
    context.registerIOHandler(&writer);
    context.registerIOHandler(&idle);
    ASSERT_TRUE(test::writeAll(reader.peer.get(), "x", 1));
    ASSERT_TRUE(test::writeAll(idle.peer.get(), "x", 1));
    EXPECT_EQ(context.callIOHandlers(1u), 2);
    EXPECT_EQ(reader.reads, 1);
    EXPECT_EQ(writer.writes, 1);
    EXPECT_EQ(idle.reads + idle.writes, 0);  // interest 0: neither waited for nor called
    EXPECT_EQ(context.handlerCount(), 3u);
}

// Both handlers are ready when the wait ends, so the result is 2 although second is removed and
// deleted by first's read. After that callback the loop must not use its pointer to second again.
TEST(rcAppContext, HandlerRemovedDuringAPassIsNotCalled) {
    rcAppContext context;
    auto first = std::make_unique<PairHandler>();
    auto second = std::make_unique<PairHandler>();
    first->onRead = [&] {
        context.unregisterIOHandler(second.get());
        second.reset();  // its owner may delete it once it is out of the loop
        return true;
    };
    context.registerIOHandler(first.get());
    context.registerIOHandler(second.get());
    ASSERT_TRUE(test::writeAll(first->peer.get(), "x", 1));
    ASSERT_TRUE(test::writeAll(second->peer.get(), "x", 1));
    EXPECT_EQ(context.callIOHandlers(1u), 2);
    EXPECT_EQ(first->reads, 1);
    EXPECT_EQ(context.handlerCount(), 1u);
}

TEST(rcAppContext, BytesLeftByALineReadMakeTheHandlerReady) {
    rcAppContext context;
    PairHandler lines;
    ASSERT_TRUE(test::writeAll(lines.peer.get(), "one\ntwo\n", 8));
    char line[8];
    // The read returns 3 for "one", without the line feed, and leaves "two" in the descriptor's
    // buffer. Waiting on the socket alone could then last the full 5 s, so the limit of 1000 ms
    // below shows that buffered bytes count as ready.
    ASSERT_EQ(lines.io().readLine(line, sizeof(line)), 3);
    ASSERT_GT(lines.io().bufferedInput(), 0u);
    context.registerIOHandler(&lines);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(context.callIOHandlers(5u), 1);
    EXPECT_LT(test::elapsedMs(start), 1000);
    EXPECT_EQ(lines.reads, 1);
}

TEST(rcAppContext, WaitIsAnnouncedWithItsTimeOut) {
    // The test runs itself again as a child process to capture its output. The child takes this
    // branch and must return here, or it would start another child. Each cancel ends the following
    // wait at once, while the message still names the full time-out: 1 s and 500000 us appear as
    // 1.500000000.
    if (test::isTestChild()) {
        rcAppContext context;
        context.cancel();
        timeval timeout{1, 500000};
        context.callIOHandlers(&timeout);
        context.cancel();
        context.callIOHandlers(nullptr);
        return;
    }
    const test::ChildResult result =
        test::runThisTest("rcAppContext.WaitIsAnnouncedWithItsTimeOut", {"ZK_MSG_LEVEL=debug"});
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_NE(result.out.find("Waiting for IO handlers (1.500000000 sec)"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Waiting for IO handlers (no-timeout)"), std::string::npos);
}

// A pass costs the handlers that are ready: one busy connection among many idle ones
// does not make every pass look at all of them.
TEST(rcAppContext, PassTouchesOnlyTheReadyHandlers) {
    rcAppContext context;
    std::vector<std::unique_ptr<PairHandler>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<PairHandler>());
        context.registerIOHandler(idle.back().get());
    }
    PairHandler busy;
    context.registerIOHandler(&busy);
    // This first pass, ended by the cancel, lets the loop do any work that new registrations cause
    // before the counters are set to zero.
    context.cancel();
    context.callIOHandlers(1u);
    for (auto& handler : idle)
        handler->touched = 0;
    // If every pass looked at every handler, these 20 passes would add at least 20 * 200 = 4000
    // touches of idle handlers; the test allows none.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(test::writeAll(busy.peer.get(), "x", 1));
        EXPECT_EQ(context.callIOHandlers(1u), 1);
    }
    EXPECT_EQ(busy.reads, 20);
    int touched = 0;
    for (auto& handler : idle)
        touched += handler->touched;
    EXPECT_EQ(touched, 0);
}

// Without looking at every handler, the loop still follows what a handler asks for
// and forgets a handler that is destroyed.
TEST(rcAppContext, InterestChangesAndDestroyedHandlersAreFollowed) {
    rcAppContext context;
    PairHandler later(0);
    auto doomed = std::make_unique<PairHandler>();
    context.registerIOHandler(&later);
    context.registerIOHandler(doomed.get());
    ASSERT_TRUE(test::writeAll(later.peer.get(), "x", 1));
    timeval shortWait{0, 20000};
    // The byte is already waiting, but with interest 0 it must not end the wait. Once the interest
    // changes, the same byte is delivered without registering again.
    EXPECT_EQ(context.callIOHandlers(&shortWait), 0);
    later.setInterest(CoIoHandler::INTEREST_READ);
    EXPECT_EQ(context.callIOHandlers(1u), 1);
    EXPECT_EQ(later.reads, 1);

    later.setInterest(CoIoHandler::INTEREST_WRITE);
    EXPECT_EQ(context.callIOHandlers(1u), 1);
    EXPECT_EQ(later.writes, 1);
    EXPECT_EQ(later.reads, 1);

    ASSERT_TRUE(test::writeAll(doomed->peer.get(), "x", 1));
    // The handler is destroyed while registered and with data waiting, without a call to
    // unregisterIOHandler(), so its destruction alone has to take it out of the loop.
    doomed.reset();
    EXPECT_EQ(context.handlerCount(), 1u);
    // A writable socket would end the next pass with 1, so the interest is dropped to leave
    // nothing ready.
    later.setInterest(0);
    // callIOHandlers() can write to the timeval, so it is set anew before it is used again.
    shortWait = {0, 20000};
    EXPECT_EQ(context.callIOHandlers(&shortWait), 0);
}

// A child of a process with a loop starts from the parent's handlers but changes
// nothing of the parent's loop, nor takes its wake-ups.
TEST(rcAppContext, ForkedChildLeavesTheParentsLoopAlone) {
    rcAppContext context;
    PairHandler kept;
    context.registerIOHandler(&kept);
    // The lambda's result becomes the child's exit code: 1 for a failed write, 2 for a wrong pass,
    // 3 for a lost cancel. Descriptors inherited through a fork refer to the same open files as
    // the parent's, so a child still using the parent's loop descriptors could remove kept there
    // or wake the parent.
    const test::ChildResult child = test::runInChild([&] {
        context.unregisterIOHandler(&kept);
        PairHandler own;
        context.registerIOHandler(&own);
        if (!test::writeAll(own.peer.get(), "x", 1))
            return 1;
        if (context.callIOHandlers(1u) != 1 || own.reads != 1)
            return 2;
        context.cancel();
        return context.callIOHandlers(1u) == 1 ? 0 : 3;
    });
    ASSERT_EQ(child.exitCode(), 0) << child.out << child.err;
    timeval shortWait{0, 20000};
    EXPECT_EQ(context.callIOHandlers(&shortWait), 0) << "no wake-up of the child's";
    ASSERT_TRUE(test::writeAll(kept.peer.get(), "x", 1));
    EXPECT_EQ(context.callIOHandlers(1u), 1);
    EXPECT_EQ(kept.reads, 1);
}

}  // namespace
}  // namespace Vantle
