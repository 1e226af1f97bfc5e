/*
 * Exercises the thread registry: look-up by name, by id and by calling thread, listing in order of
 * creation, and what becomes of registered threads when the manager stops them or goes away. The
 * fixture drops the old manager and makes a new one on the test's thread, so that thread is the
 * main record and heads the listing. Tasks report through a TaskRecord on the test's stack, which
 * has to outlive the thread writing to it. Tests that need their own environment settings, or
 * could hang, run again in a child process, and the parent judges its exit code and output.
 */
#include "CoThreadMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoThreadPthread.h"
#include "ThreadTestSupport.h"

namespace Vantle {
namespace {

using test::ChildResult;
using test::contains;
using test::CooperativeTask;
using test::eventually;
using test::RecordingTask;
using test::StubbornTask;
using test::TaskRecord;

// Every test starts with a manager of its own, made by the test's thread.
class CoThreadMgrTest : public ::testing::Test {
protected:
    // A manager may be left from code outside this fixture, so it is dropped first. The thread
    // that then calls getInstance() becomes the "main" record the tests count on.
    void SetUp() override {
        CoThreadMgr::atExit();
        _manager = CoThreadMgr::getInstance();
    }
    void TearDown() override { CoThreadMgr::atExit(); }

    // With the default type the caller owns the result and wraps it in a unique_ptr. A
    // MANAGED_THREAD must not be wrapped, because the manager deletes it. The task keeps writing
    // to the record, so declare the record before the thread's owner.
    template <class Task = CooperativeTask>
    CoThread* make(TaskRecord& record, const char* name,
                   CoThread::ThreadType type = CoThread::UNMANAGED_THREAD) {
        return _manager->createThread(std::make_unique<Task>(record), name, type);
    }

    // Returning 0 from visit() keeps iterate() going to the end. The names are copied into
    // strings, so the result stays valid after the threads are deleted.
    std::vector<std::string> registeredNames() {
        struct Names : CoThreadMgr::Visitor {
            std::vector<std::string> names;
            int visit(CoThread* thread) override {
                names.push_back(thread->getName());
                return 0;
            }
        } names;
        _manager->iterate(names);
        return names.names;
    }

    CoThreadMgr* _manager = nullptr;
};

TEST_F(CoThreadMgrTest, CurrentThreadIsTheMainRecordHereAndUnknownInAStrangeThread) {
    CoThread* current = _manager->getCurrentThread();
    ASSERT_NE(current, nullptr);
    EXPECT_STREQ(current->getName(), "main");
    EXPECT_EQ(current->getType(), CoThread::MAIN_THREAD);
    EXPECT_EQ(current, _manager->getMainThread());
    EXPECT_EQ(current, CoThreadMgr::findCurrentThread());
    EXPECT_TRUE(current->isRunning());
    EXPECT_EQ(_manager->findCurrentThreadId(), pthread_self());

    // Starts as a non-null pointer, so that the null expected below can come from the look-up
    // alone.
    CoThread* seenByStranger = current;
    std::thread([&] { seenByStranger = CoThreadMgr::findCurrentThread(); }).join();
    EXPECT_EQ(seenByStranger, nullptr);

    struct Self {
        CoThread* seen = nullptr;
    } self;
    // The callback form also starts the thread, so there is no start() here. wait() must come
    // before self.seen is read, as the join makes the worker's write visible.
    CoThread* thread = CoThreadMgr::createThread(
        "self", "self", CoThread::UNMANAGED_THREAD,
        [](void* argument) {
            static_cast<Self*>(argument)->seen = CoThreadMgr::findCurrentThread();
        },
        &self);
    thread->wait();
    EXPECT_EQ(self.seen, thread);
    delete thread;
}

TEST_F(CoThreadMgrTest, MessagesAreNumberedByTheirThread) {
    // A pthread_t can be wider than an int. Both sides are cut down in the same way, so the
    // comparison holds for the part that is kept.
    EXPECT_EQ(CoMsg::callCurrentPIDCallback(), static_cast<int>(pthread_self()));
    int other = 0;
    pthread_t otherId{};
    std::thread([&] {
        other = CoMsg::callCurrentPIDCallback();
        otherId = pthread_self();
    }).join();
    EXPECT_EQ(other, static_cast<int>(otherId));
}

TEST_F(CoThreadMgrTest, NoSecondMainThreadCanBeCreated) {
    TaskRecord record;
    EXPECT_EQ(_manager->createThread(std::make_unique<CooperativeTask>(record), "main2",
                                     CoThread::MAIN_THREAD),
              nullptr);
    // The task was handed over by unique_ptr, so a refused creation still has to destroy it.
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(registeredNames(), std::vector<std::string>{"main"});
}

TEST_F(CoThreadMgrTest, ThreadsAreRegisteredOnceInOrderOfCreation) {
    TaskRecord a, b, c;
    std::unique_ptr<CoThread> first(make(a, "twin"));
    std::unique_ptr<CoThread> second(make(b, "twin"));
    std::unique_ptr<CoThread> detached(make(c, "loner", CoThread::DETACHED_THREAD));
    // Names need not be unique: both twins are registered and the one created first is found.
    EXPECT_EQ(_manager->find("twin"), first.get());
    EXPECT_EQ(_manager->find("loner"), nullptr);
    EXPECT_EQ(_manager->find(nullptr), nullptr);

    // Adding a registered thread again changes nothing, neither before the start nor after it,
    // when the thread has its id. The list stays at main, twin, twin.
    _manager->addThread(first.get());
    _manager->addThread(nullptr);
    first->start();
    _manager->addThread(first.get());
    EXPECT_EQ(_manager->findById(first->getId()), first.get());
    EXPECT_EQ(registeredNames(), (std::vector<std::string>{"main", "twin", "twin"}));

    // Removing a thread that was never registered, or null, leaves the three entries alone.
    _manager->removeThread(detached.get());
    _manager->removeThread(nullptr);
    EXPECT_EQ(registeredNames().size(), 3u);
    first->stop();
    first->wait();
    // Deleting a thread takes it out of the registry, so the same name now finds the second twin.
    first.reset();
    EXPECT_EQ(_manager->find("twin"), second.get());
    EXPECT_EQ(registeredNames(), (std::vector<std::string>{"main", "twin"}));
}

TEST_F(CoThreadMgrTest, IterateStopsWhereTheVisitorSays) {
    TaskRecord a, b;
    std::unique_ptr<CoThread> first(make(a, "first"));
    std::unique_ptr<CoThread> second(make(b, "second"));
    struct Visitor : CoThreadMgr::Visitor {
        Visitor(int stopAt, int result) : stopAt(stopAt), result(result) {}
        // The count is raised before it is compared, so the first visit is number 1 and a stopAt
        // of 0 never matches.
        int visit(CoThread*) override { return ++visits == stopAt ? result : 0; }
        int stopAt, result, visits = 0;
    };
    // Three threads are registered: main, first and second. With {2, 1, 2, 1} the second visit
    // returns 1, which ends the walk and is what iterate() returns. A negative result ends it as
    // well, and {0, 0, 3, 0} visits all three and returns 0.
    const struct {
        int stopAt, result, visits, returned;
    } cases[] = {{2, 1, 2, 1}, {1, -1, 1, -1}, {0, 0, 3, 0}};
    for (const auto& c : cases) {
        Visitor visitor(c.stopAt, c.result);
        EXPECT_EQ(_manager->iterate(visitor), c.returned) << c.stopAt;
        EXPECT_EQ(visitor.visits, c.visits) << c.stopAt;
    }
}

// Uses the manager from its own thread while it stops.
class ManagerUsingTask : public CooperativeTask {
public:
    ManagerUsingTask(TaskRecord& record, std::atomic<bool>& foundItself)
        : CooperativeTask(record), _foundItself(foundItself) {}

protected:
    // The base body returns after the stop request, so the find() at the end runs while
    // stopManagedThreads() waits for this thread. A manager that kept its lock during that wait
    // would hang here.
    void body(CoThread& thread) override {
        _foundItself = CoThreadMgr::findCurrentThread() == &thread;
        CooperativeTask::body(thread);
        // The registry is not locked while a managed thread ends.
        CoThreadMgr::getInstance()->find("anything");
    }

private:
    std::atomic<bool>& _foundItself;
};

TEST_F(CoThreadMgrTest, StopManagedThreadsDeletesOnlyManagedOnesAndForgetsTheRest) {
    TaskRecord managed, first, second;
    std::atomic<bool> foundItself{false};
    // A plain pointer, since the manager owns this thread. It dangles once stopManagedThreads()
    // has deleted the thread and must not be used after that.
    CoThread* managedThread =
        _manager->createThread(std::make_unique<ManagerUsingTask>(managed, foundItself), "managed",
                               CoThread::MANAGED_THREAD);
    std::unique_ptr<CoThread> unmanaged1(make(first, "unmanaged 1"));
    std::unique_ptr<CoThread> unmanaged2(make(second, "unmanaged 2"));
    managedThread->start();
    unmanaged1->start();
    unmanaged2->start();
    ASSERT_TRUE(eventually([&] { return managed.started.load(); }));
    CoThread* mainThread = _manager->getMainThread();

    _manager->stopManagedThreads();
    EXPECT_TRUE(managed.finished);
    EXPECT_TRUE(managed.destroyed);
    EXPECT_TRUE(foundItself);
    // Unmanaged threads are not stopped, but they leave the registry, and so does the main record:
    // the list is empty afterwards.
    EXPECT_TRUE(unmanaged1->isRunning());
    EXPECT_TRUE(unmanaged2->isRunning());
    EXPECT_TRUE(registeredNames().empty());
    EXPECT_EQ(_manager->find("unmanaged 1"), nullptr);
    EXPECT_EQ(_manager->findById(CoThreadPthread::mainThreadId()), nullptr);
    EXPECT_EQ(_manager->getMainThread(), mainThread) << "a cached slot keeps its value";

    // The manager no longer knows these two, so ending them is left to their owner.
    for (CoThread* thread : {unmanaged1.get(), unmanaged2.get()}) {
        thread->stop();
        thread->wait();
    }
}

TEST_F(CoThreadMgrTest, StopManagedThreadsLeavesATaskThatIgnoresTheStopToEndOnItsOwn) {
    // The stop timeout comes from the environment, so the body below runs in a child that has it
    // set to 200 ms.
    if (!test::isTestChild()) {
        ChildResult child = test::runThisTest(
            "CoThreadMgrTest.StopManagedThreadsLeavesATaskThatIgnoresTheStopToEndOnItsOwn",
            {"ZK_THREAD_STOP_TIMEOUT_MS=200"});
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        // Exit code 0 alone does not show that the child ran this test; the pass line does.
        EXPECT_TRUE(contains(child.out, "[  PASSED  ] 1 test")) << child.out;
        EXPECT_TRUE(contains(child.out, "Thread 'stubborn' did not stop within 200 ms"))
            << child.out;
        return;
    }
    TaskRecord record;
    make<StubbornTask>(record, "stubborn", CoThread::MANAGED_THREAD)->start();
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    _manager->stopManagedThreads();
    // Five seconds is a loose bound over the 200 ms timeout. It tells giving up from waiting for a
    // task that will not end.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(record.destroyed) << "a thread that was not joined must not be deleted";
    // The task ends once it is released. The test then has to wait for its destruction, because
    // the record it writes to is on this stack.
    record.release = true;
    EXPECT_TRUE(eventually([&] { return record.destroyed.load(); }));
    EXPECT_TRUE(record.finished);
}

TEST_F(CoThreadMgrTest, ThreadsLeftByTheirOwnersAreReportedAndStoppedWhenTheManagerGoes) {
    TaskRecord managed, unmanaged;
    make(managed, "leaky", CoThread::MANAGED_THREAD)->start();
    std::unique_ptr<CoThread> kept(make(unmanaged, "kept"));
    kept->start();
    ASSERT_TRUE(eventually([&] { return managed.started.load() && unmanaged.started.load(); }));
    // Capturing starts right before atExit(), so the text holds what was written while the manager
    // went away.
    testing::internal::CaptureStderr();
    CoThreadMgr::atExit();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "named=leaky was not deleted by its owner.\n")) << err;
    EXPECT_TRUE(contains(err, "named=kept was not deleted by its owner.\n")) << err;
    EXPECT_TRUE(managed.destroyed);
    EXPECT_TRUE(unmanaged.finished);
    EXPECT_FALSE(unmanaged.destroyed) << "an unmanaged thread still belongs to its owner";
    // existingInstance() does not make a manager, while getInstance() would create a new one here.
    EXPECT_EQ(CoThreadMgr::existingInstance(), nullptr);
    // The owner deletes its thread after the manager is gone, so the destructor has to cope
    // without the registry it was listed in.
    kept.reset();
}

TEST_F(CoThreadMgrTest, DumpPostsOneUserLinePerThread) {
    TaskRecord record;
    std::unique_ptr<CoThread> thread(make(record, "dumped"));
    std::ostringstream stream;
    testing::internal::CaptureStdout();
    // The lines are posted as messages and reach standard output; the stream itself gets nothing,
    // as the last check shows.
    stream << *_manager;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "Thread Dump: main ( ")) << out;
    // A thread that was not started has no system id yet and is listed with 0.
    EXPECT_TRUE(contains(out, "Thread Dump: dumped ( 0 )")) << out;
    EXPECT_EQ(stream.str(), "");
}

TEST_F(CoThreadMgrTest, CancelThreadOfNullDoesNothing) {
    EXPECT_EQ(_manager->cancelThread(nullptr), 0);
    TaskRecord record;
    std::unique_ptr<CoThread> thread(make(record, "cancelled"));
    thread->start();
    EXPECT_EQ(_manager->cancelThread(thread.get()), 0);
    // The flag can be read without polling because cancelThread() returned 0, which it does after
    // the task has ended and been joined.
    EXPECT_TRUE(record.finished);
}

// With ZK_THREAD_DEBUG, a look-up tells what it checks once the manager's lock is
// released: told under it, a router that looked a thread up waited for ever.
TEST(CoThreadMgrDebug, ALookUpTellsWhatItCheckedOutsideTheManagersLock) {
    // A deadlock would block this process for good. In a child with a time limit it turns into an
    // ordinary failure.
    if (!test::isTestChild()) {
        const ChildResult child =
            test::runThisTest("CoThreadMgrDebug.ALookUpTellsWhatItCheckedOutsideTheManagersLock",
                              {"ZK_THREAD_DEBUG=1", "ZK_MSG_LEVEL=notice"}, 10000);
        EXPECT_FALSE(child.timedOut) << "hung\n" << child.out;
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    CoThreadMgr* manager = CoThreadMgr::getInstance();
    // Looks the posting thread up, as a program's log callback that starts a thread does.
    static const test::CallingRouter& router = *new test::CallingRouter([manager] {
        std::ostringstream listed;
        manager->dump(listed);
    });
    CoMsg::setRouter(&router);
    // A thread the manager does not know: each look-up of it walks the list.
    std::thread([manager] { EXPECT_EQ(manager->getCurrentThread(), nullptr); }).join();
    CoMsg::setRouter(CoMsg::useDefaultRouter());
    const std::vector<std::string> told = router.told();
    EXPECT_NE(
        std::find(told.begin(), told.end(),
                  "Checking thread 'main' [ " +
                      std::to_string(static_cast<long>(CoThreadPthread::mainThreadId())) + " ]"),
        told.end());
}

// Told what the stop of the managed threads goes through, at debug level, once the
// manager's lock is released: told under it, a router that listed the threads waited for
// ever.
TEST(CoThreadMgrDebug, TheStopOfTheManagedThreadsTellsOutsideTheManagersLock) {
    if (!test::isTestChild()) {
        const ChildResult child = test::runThisTest(
            "CoThreadMgrDebug.TheStopOfTheManagedThreadsTellsOutsideTheManagersLock",
            {"ZK_MSG_LEVEL=debug"}, 10000);
        EXPECT_FALSE(child.timedOut) << "hung\n" << child.out;
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    CoThreadMgr* manager = CoThreadMgr::getInstance();
    TaskRecord record;
    // The thread is started before the router is installed, so what the router is told concerns
    // the stop and not the creation.
    manager
        ->createThread(std::make_unique<CooperativeTask>(record), "managed",
                       CoThread::MANAGED_THREAD)
        ->start();
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    static const test::CallingRouter& router = *new test::CallingRouter([manager] {
        std::ostringstream listed;
        manager->dump(listed);
    });
    CoMsg::setRouter(&router);
    manager->stopManagedThreads();
    // The default router is put back before the texts are read, so that later messages no longer
    // go to this one.
    CoMsg::setRouter(CoMsg::useDefaultRouter());
    EXPECT_TRUE(record.finished);
    const std::vector<std::string> told = router.told();
    EXPECT_NE(std::find(told.begin(), told.end(), "Stopping managed"), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), "Managed thread stopped."), told.end());
}

}  // namespace
}  // namespace Vantle
