/*
 * Follows a single thread from creation through start, stop, join, cancel and deletion, then
 * checks its stack size, system name, CPU placement and scheduling. A typical test builds a thread
 * around a task that writes to a TaskRecord, starts it, polls the record with eventually(), and
 * stops and joins the thread before it reads the results. The record is declared before the
 * thread's owner, so it is destroyed after the thread. Settings taken from the environment are
 * tried in child processes. The message router and the level tables belong to the whole program,
 * so a test that changes them puts them back.
 */
#include "CoThread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgBuilder.h"
#include "CoMsgTestSupport.h"
#include "CoMutex.h"
#include "CoSystem.h"
#include "CoThreadMgr.h"
#include "CoThreadPthread.h"
#include "PlatformBodies.h"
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

// The cast gives tests the methods that exist for pthreads alone, such as getStackSize(). The
// default type leaves the thread to the caller, who has to delete it, while a detached one deletes
// itself. The record must outlive the task.
template <class Task = CooperativeTask>
CoThreadPthread* makeThread(TaskRecord& record, const char* name = "worker",
                            const char* shortName = "worker",
                            CoThread::ThreadType type = CoThread::UNMANAGED_THREAD) {
    CoThread* thread = CoThreadMgr::getInstance()->createThread(std::make_unique<Task>(record),
                                                                name, shortName, type);
    return dynamic_cast<CoThreadPthread*>(thread);
}

TEST(CoThread, UnnamedThreadHasThePlaceholderNameAndNoShortName) {
    TaskRecord record;
    // Null is accepted for both names, and both getters still return a string that can be printed.
    std::unique_ptr<CoThread> thread(makeThread(record, nullptr, nullptr));
    EXPECT_STREQ(thread->getName(), "<Unnamed thread>");
    EXPECT_STREQ(thread->getShortName(), "");
    EXPECT_EQ(thread->getType(), CoThread::UNMANAGED_THREAD);
}

TEST(CoThread, RunsItsTaskOnceFromStartToJoin) {
    TaskRecord record;
    std::unique_ptr<CoThread> thread(makeThread(record));
    // The task is attached when the thread is created, before any start. Its counterpart, the
    // detach, is counted when the thread object is deleted and not when it is joined.
    EXPECT_EQ(record.attached, 1);
    EXPECT_FALSE(thread->isRunning());
    thread->start();
    EXPECT_TRUE(thread->isRunning());
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    EXPECT_FALSE(thread->isStopRequested());
    thread->stop();
    EXPECT_TRUE(thread->isStopRequested());
    // stop() sets the flag that the task polls and also tells the task itself, once per call.
    EXPECT_EQ(record.stops, 1);
    thread->wait();
    EXPECT_TRUE(record.finished);
    EXPECT_FALSE(thread->isRunning());
    thread.reset();
    EXPECT_EQ(record.detached, 1);
    EXPECT_TRUE(record.destroyed);
}

TEST(CoThread, WaitAndCancelOfAThreadNeverStartedReturnAtOnce) {
    TaskRecord record;
    std::unique_ptr<CoThread> thread(makeThread(record));
    // There is no system thread to join yet, so wait() must notice that and return. Joining an id
    // that was never set would be undefined.
    thread->wait();
    EXPECT_EQ(thread->cancel(), 0);
    EXPECT_FALSE(thread->isRunning());
    EXPECT_FALSE(record.started);
}

TEST(CoThread, CancelJoinsAFinishedThreadAndThenDoesNothing) {
    TaskRecord record;
    std::unique_ptr<CoThread> thread(makeThread<RecordingTask>(record));
    thread->start();
    // isRunning() turns false when the task ends, before anyone has joined the thread. The first
    // cancel() does the join, the second finds nothing left to do, and both return 0.
    ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
    EXPECT_EQ(thread->cancel(), 0);
    EXPECT_EQ(thread->cancel(), 0);
    EXPECT_EQ(record.stops, 0) << "a finished task is not asked to stop";
}

// Holds a mutex in every round, as a thread does when it is stopped at a bad moment.
class LockingTask : public RecordingTask {
public:
    LockingTask(TaskRecord& record, CoMutex& mutex) : RecordingTask(record), _mutex(mutex) {}

protected:
    // The guard lives for one round, so the stop flag is looked at while the mutex is free. A
    // thread killed during the sleep would leave the mutex locked for good.
    void body(CoThread& thread) override {
        while (!thread.isStopRequested()) {
            CoMutexGuard guard(_mutex);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    CoMutex& _mutex;
};

TEST(CoThread, CancelEndsTheTaskCooperativelyWithItsLocksReleased) {
    TaskRecord record;
    CoMutex mutex;
    // Created directly, because makeThread() can pass a task nothing but the record. The mutex is
    // declared earlier, so it outlives the thread that locks it.
    std::unique_ptr<CoThread> thread(CoThreadMgr::getInstance()->createThread(
        std::make_unique<LockingTask>(record, mutex), "locker", CoThread::UNMANAGED_THREAD));
    thread->start();
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    // Rounds last at least 200 microseconds, nearly all of it under the lock. After 20 ms the
    // cancel most likely arrives while the mutex is held, which is the case to test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(thread->cancel(), 0);
    EXPECT_TRUE(record.finished) << "the task ran to its own end";
    EXPECT_EQ(record.stops, 1);
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(mutex.tryLock()) << "the task was stopped holding its lock";
    mutex.unlock();
}

TEST(CoThread, CancelGivesUpOnATaskThatIgnoresTheStop) {
    // The wait before giving up is set by the environment, so a child runs the body with 200 ms.
    if (!test::isTestChild()) {
        ChildResult child = test::runThisTest("CoThread.CancelGivesUpOnATaskThatIgnoresTheStop",
                                              {"ZK_THREAD_STOP_TIMEOUT_MS=200"});
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        EXPECT_TRUE(contains(child.out, "[  PASSED  ] 1 test")) << child.out;
        return;
    }
    TaskRecord record;
    std::unique_ptr<CoThread> thread(makeThread<StubbornTask>(record));
    thread->start();
    const auto begin = std::chrono::steady_clock::now();
    // On a timeout the thread is neither joined nor ended. The object stays valid and isRunning()
    // stays true, so the caller can still wait for it later.
    EXPECT_EQ(thread->cancel(), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(thread->isRunning());
    // Without the release the wait() below would never return, since this task ignores the stop.
    record.release = true;
    thread->wait();
    EXPECT_TRUE(record.finished);
}

// After the stop it takes a while to finish, using its object all along.
class SlowToStopTask : public CooperativeTask {
public:
    using CooperativeTask::CooperativeTask;

protected:
    // For 100 ms after the stop the body still needs the thread's name and its own member. A
    // deletion that did not join first would pull both away from under it.
    void body(CoThread& thread) override {
        CooperativeTask::body(thread);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        _lastName = thread.getName();
    }

private:
    std::string _lastName;
};

TEST(CoThread, DeletingARunningThreadStopsAndJoinsItFirst) {
    TaskRecord record;
    // Held by a plain pointer because the delete is the step under test.
    CoThread* thread = makeThread<SlowToStopTask>(record);
    thread->start();
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    delete thread;
    EXPECT_TRUE(record.finished);
    // The order matters: the task has to finish before the thread lets go of it, or its last steps
    // would run on a task already detached.
    EXPECT_TRUE(record.finishedBeforeDetach);
    EXPECT_TRUE(record.destroyed);
}

TEST(CoThread, DetachedThreadDeletesItselfAndIsNeverRegistered) {
    TaskRecord record;
    CoThread* thread =
        makeThread<RecordingTask>(record, "detached probe", "detached", CoThread::DETACHED_THREAD);
    EXPECT_EQ(CoThreadMgr::getInstance()->find("detached probe"), nullptr);
    // From here on the thread may delete itself at any moment, so the pointer is not used again
    // and the record is the one way to watch it.
    thread->start();
    // Waiting for the destruction also keeps the record on this stack alive until the task has
    // written to it for the last time.
    EXPECT_TRUE(eventually([&] { return record.destroyed.load(); }));
    EXPECT_TRUE(record.finished);
}

TEST(CoThread, TheCallbackFormStartsTheThreadWithItsArgument) {
    std::atomic<int> calls{0};
    // This form starts the thread itself. The worker uses the counter through the pointer it is
    // given, so the counter has to live until the wait() below has returned.
    CoThread* thread = CoThreadMgr::createThread(
        "callback", "callback", CoThread::UNMANAGED_THREAD,
        [](void* argument) { ++*static_cast<std::atomic<int>*>(argument); }, &calls);
    thread->wait();
    EXPECT_EQ(calls, 1);
    delete thread;
}

// A program that raises its message level right after starting a thread must not see
// that thread's registration notice after it: the notice is the creator's message, out
// before createThread returns. The router holds back every other thread's message until
// the creator has posted its own, so a notice posted by the new thread comes second.
TEST(CoThread, RegistrationNoticeComesOutBeforeTheCreatorGoesOn) {
    class CreatorFirstRouter : public CoMsg::Router {
    public:
        // The creator's messages are stored at once. Another thread waits here until open() is
        // called, and the wait gives up the mutex, so the creator can post meanwhile. The limit of
        // 30 seconds turns a creator that never opens into a failed check instead of a hang.
        void post(const CoMsg::Msg& msg) const override {
            std::unique_lock<std::mutex> lock(_mutex);
            if (std::this_thread::get_id() != _creator)
                _opened.wait_for(lock, std::chrono::seconds(30), [&] { return _open; });
            _texts.push_back(msg.text());
        }
        void open() {
            std::lock_guard<std::mutex> lock(_mutex);
            _open = true;
            _opened.notify_all();
        }
        std::vector<std::string> texts() const {
            std::lock_guard<std::mutex> lock(_mutex);
            return _texts;
        }

    private:
        // Taken when the router is built, so it must be built on the thread that creates the
        // worker.
        const std::thread::id _creator = std::this_thread::get_id();
        mutable std::mutex _mutex;
        mutable std::condition_variable _opened;
        bool _open = false;
        mutable std::vector<std::string> _texts;
    };
    // The registration text is a notice, so the filter has to let that level through.
    test::FilterLevelGuard notices(CoMsg::NOTICE_LEVEL);
    // Lives for the program: a thread of another test may still hold it after it is
    // uninstalled.
    static CreatorFirstRouter& router = *new CreatorFirstRouter;
    CoMsg::setRouter(&router);
    CoThread* thread = CoThreadMgr::createThread(
        "notice order", "notice", CoThread::UNMANAGED_THREAD, [](void*) {}, nullptr);
    CO_MSG_NOTICE("the creator goes on");
    // Must come before wait(): if the new thread is held in post(), it cannot end until the router
    // is opened or the limit passes.
    router.open();
    thread->wait();
    delete thread;
    CoMsg::setRouter(CoMsg::useDefaultRouter());
    const std::vector<std::string> texts = router.texts();
    ASSERT_EQ(texts.size(), 2u);
    // A search from the end that may start no later than position 0 is a test for a prefix. What
    // follows the bracket is the thread's id, which differs from run to run.
    EXPECT_EQ(texts[0].rfind("Registered thread 'notice order' [ ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "the creator goes on");
}

// The child of the stack size tests: reports what a thread was given and got.
TEST(CoThread, ChildReportsItsStackSize) {
    // On its own this test checks nothing. It prints figures for a parent that set the environment
    // and reads them from the output.
    if (!test::isTestChild())
        GTEST_SKIP() << "runs as a child of the stack size tests";
    struct Seen {
        size_t stack = 0;
    } seen;
    CoThread* thread = CoThreadMgr::createThread(
        "stack", "stack", CoThread::UNMANAGED_THREAD,
        [](void* argument) {
            pthread_attr_t attributes;
            // Reads the attributes of the thread that is running, so the size is what the system
            // really gave and not what was asked for. The call may allocate memory inside the
            // attributes, hence the destroy.
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &static_cast<Seen*>(argument)->stack);
            pthread_attr_destroy(&attributes);
        },
        &seen);
    thread->wait();
    pthread_attr_t defaults;
    // Freshly initialised attributes carry the system's default stack size.
    pthread_attr_init(&defaults);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&defaults, &defaultSize);
    pthread_attr_destroy(&defaults);
    // The parent reads this line with sscanf and the same format, so a change of words or order
    // has to be made in both places.
    std::printf("given=%zu got=%zu default=%zu\n",
                dynamic_cast<CoThreadPthread*>(thread)->getStackSize(), seen.stack, defaultSize);
    delete thread;
}

TEST(CoThread, StackSizeIsCountedInPagesAndNeverBelowTheSystemMinimum) {
    const size_t page = CoSystem::getPageSize();
    // Rounds the system minimum up to whole pages. With pages of 4096 bytes, 16384 stays 16384,
    // while 16385 would become 20480.
    const size_t minimum = (static_cast<size_t>(PTHREAD_STACK_MIN) + page - 1) / page * page;
    // The bare name, 0 and a negative count all give 256 pages, which is 1 MiB with pages of 4096
    // bytes. A count of 16 is taken as it is, and a count of 1 is raised to the minimum where that
    // is larger.
    const struct {
        const char* setting;
        size_t expected;
    } cases[] = {
        {"ZK_PTHREAD_STACK_SIZE", 256 * page},
        {"ZK_PTHREAD_STACK_SIZE=0", 256 * page},
        {"ZK_PTHREAD_STACK_SIZE=-5", 256 * page},
        {"ZK_PTHREAD_STACK_SIZE=16", 16 * page},
        {"ZK_PTHREAD_STACK_SIZE=1", std::max(page, minimum)},
    };
    for (const auto& c : cases) {
        ChildResult child = test::runThisTest("CoThread.ChildReportsItsStackSize", {c.setting});
        ASSERT_EQ(child.exitCode(), 0) << c.setting << child.err;
        size_t given = 0, got = 0, defaultSize = 0;
        // The test framework prints its own lines first, so the figures have to be searched for.
        const char* line = std::strstr(child.out.c_str(), "given=");
        ASSERT_NE(line, nullptr) << child.out;
        ASSERT_EQ(std::sscanf(line, "given=%zu got=%zu default=%zu", &given, &got, &defaultSize),
                  3);
        EXPECT_EQ(given, c.expected) << c.setting;
        // The system may round a stack up, so the size found may be larger than the size asked
        // for, but not smaller.
        EXPECT_GE(got, c.expected) << c.setting;
    }
    // Both settings are given: the one that disables sizing wins, and the 16 pages are not
    // applied.
    ChildResult child =
        test::runThisTest("CoThread.ChildReportsItsStackSize",
                          {"ZK_DISABLE_STACK_SIZE_SETTING=1", "ZK_PTHREAD_STACK_SIZE=16"});
    size_t given = 0, got = 0, defaultSize = 0;
    const char* line = std::strstr(child.out.c_str(), "given=");
    ASSERT_NE(line, nullptr) << child.out << child.err;
    ASSERT_EQ(std::sscanf(line, "given=%zu got=%zu default=%zu", &given, &got, &defaultSize), 3);
    EXPECT_GE(got, defaultSize) << "the system's default stays";
}

// Linux names take at most 16 bytes with the closing null, so 32 is enough. The buffer starts
// zeroed, and a failed call gives an empty string.
std::string systemNameOf(pthread_t thread) {
    char name[32] = {};
    pthread_getname_np(thread, name, sizeof name);
    return name;
}

// Records the system name of the thread that runs it.
class NameTask : public RecordingTask {
public:
    NameTask(TaskRecord& record, std::string& name) : RecordingTask(record), _name(name) {}

protected:
    // Runs on the worker and writes to a string of the creator's without a lock, so the string may
    // be read after the join and not before.
    void body(CoThread&) override { _name = systemNameOf(pthread_self()); }

private:
    std::string& _name;
};

std::string systemNameOfThreadNamed(const char* shortName) {
    TaskRecord record;
    std::string seen;
    std::unique_ptr<CoThread> thread(CoThreadMgr::getInstance()->createThread(
        std::make_unique<NameTask>(record, seen), "Long named worker", shortName,
        CoThread::UNMANAGED_THREAD));
    thread->start();
    thread->wait();
    // The marker keeps a thread that did not run apart from one whose name is empty.
    return record.finished ? seen : "<did not run>";
}

TEST(CoThread, ShortNameBecomesTheSystemThreadName) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS keeps the system thread's name";
    EXPECT_EQ(systemNameOfThreadNamed("VL worker"), "VL worker");
    // On Linux a new thread starts with the name of the thread that created it, so leaving the
    // name alone gives the name of this test's thread.
    EXPECT_EQ(systemNameOfThreadNamed(""), systemNameOf(pthread_self()))
        << "an empty short name keeps the creator's name";
}

TEST(CoThread, ShortNameIsTheThreadsOnceStartReturnsAndTheCreatorKeepsItsOwn) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS keeps the system thread's name";
    std::string creatorAfter, workerAfter;
    // A creator of its own, whose name this test may change.
    std::thread creator([&] {
        pthread_setname_np(pthread_self(), "VL creator");
        TaskRecord record;
        std::unique_ptr<CoThreadPthread> thread(
            makeThread(record, "Long named worker", "VL worker"));
        thread->start();
        creatorAfter = systemNameOf(pthread_self());
        // Read right after start() without waiting for the task, so the name must already be set
        // when start() returns. The creator's name is read at the same point, to show that it was
        // not changed on the way.
        workerAfter = systemNameOf(thread->getId());
        thread->stop();
        thread->wait();
    });
    creator.join();
    EXPECT_EQ(workerAfter, "VL worker");
    EXPECT_EQ(creatorAfter, "VL creator");
}

TEST(CoThread, ShortNameTooLongIsReportedAndTheThreadRunsAnyway) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS keeps the system thread's name";
    // The complaint goes to standard error, which the parent can read when a child writes it.
    if (!test::isTestChild()) {
        ChildResult child =
            test::runThisTest("CoThread.ShortNameTooLongIsReportedAndTheThreadRunsAnyway");
        EXPECT_EQ(child.exitCode(), 0) << child.err;
        EXPECT_TRUE(
            contains(child.err, "'s name 'Long named worker': Numerical result out of range"))
            << child.err;
        return;
    }
    // Sixteen characters are one too many: Linux allows 15 and a closing null and refuses longer
    // names with ERANGE, whose text the parent looks for.
    EXPECT_NE(systemNameOfThreadNamed("0123456789abcdef"), "<did not run>");
}

TEST(CoThread, CpuPlacementBindsOnlyOnRequest) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS places no thread on a CPU";
    // CPUs 1 and 2 are used below, and they are sure to exist when there are at least three,
    // counted from 0.
    const int cpus = CoSystem::getNumLogicalProcessors();
    if (cpus < 3)
        GTEST_SKIP() << "needs three processors";
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    // Binding to a CPU outside the allowed set would fail for reasons that have nothing to do with
    // this code.
    if (CPU_COUNT(&allowed) != cpus)
        GTEST_SKIP() << "this process may not use every processor";

    const pthread_t self = pthread_self();
    // Accepted values run from -1, meaning not bound, to cpus - 1. The first two lie just outside
    // that range, and 4096 is also beyond the 1024 CPUs that a cpu_set_t holds.
    for (int invalid : {-2, cpus, 4096})
        EXPECT_EQ(CoThreadPthread::setCpuForThreadId(self, invalid), -1) << invalid;

    TaskRecord record;
    std::unique_ptr<CoThreadPthread> thread(makeThread(record));
    EXPECT_EQ(thread->setCpu(cpus, true), -1);
    EXPECT_EQ(thread->setCpu(2, true), 0) << "not started: stored only";
    thread->start();
    ASSERT_TRUE(eventually([&] { return record.started.load(); }));
    // The two getters differ: getCpuNoLock() reports what the system has in force, getCpu() the
    // value that was stored. The 2 stored before the start is therefore seen by the second one
    // alone.
    EXPECT_EQ(thread->getCpuNoLock(), -1) << "starting does not bind";
    EXPECT_EQ(thread->getCpu(), 2);

    // With false the number is stored and the thread stays unbound; the same call with true binds
    // it.
    EXPECT_EQ(thread->setCpu(1, false), 0);
    EXPECT_EQ(thread->getCpuNoLock(), -1);
    EXPECT_EQ(thread->getCpu(), 1);
    EXPECT_EQ(thread->setCpu(2, true), 0);
    EXPECT_EQ(thread->getCpuNoLock(), 2);
    EXPECT_EQ(CoThreadPthread::getCpuForThreadId(thread->getId()), 2);

    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(1, &two);
    CPU_SET(2, &two);
    // Goes around the class and allows two CPUs. A thread counts as bound when exactly one CPU is
    // allowed, so the answer here is -1.
    ASSERT_EQ(pthread_setaffinity_np(thread->getId(), sizeof two, &two), 0);
    EXPECT_EQ(CoThreadPthread::getCpuForThreadId(thread->getId()), -1);
    // Here -1 is a valid request that lifts the binding, unlike the -1 returned for an error.
    EXPECT_EQ(thread->setCpu(-1, true), 0);
    EXPECT_EQ(CoThreadPthread::getCpuForThreadId(thread->getId()), -1);
    thread->stop();
    thread->wait();
}

// Once let go, creates a thread of its own and notes the CPU the new thread inherited.
class CreatorTask : public RecordingTask {
public:
    CreatorTask(TaskRecord& record, std::atomic<int>& inherited)
        : RecordingTask(record), _inherited(inherited) {}

protected:
    void body(CoThread&) override {
        // The CPU can be bound only after this thread runs, so the body waits until the test has
        // done that and sets the release flag.
        eventually([this] { return _record.release.load(); });
        TaskRecord childRecord;
        std::unique_ptr<CoThread> child(CoThreadMgr::getInstance()->createThread(
            std::make_unique<RecordingTask>(childRecord), "inheritor", CoThread::UNMANAGED_THREAD));
        // The child is never started. The CPU is passed on at creation, so it can be read from the
        // new object right away.
        _inherited = child->getCpu();
    }

private:
    std::atomic<int>& _inherited;
};

TEST(CoThread, NewThreadInheritsTheCpuItsCreatorIsBoundTo) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS places no thread on a CPU";
    if (CoSystem::getNumLogicalProcessors() < 2)
        GTEST_SKIP() << "needs two processors";
    // The second round shows that a creator without a binding passes on -1 and not some CPU
    // number.
    for (int cpu : {1, -1}) {
        TaskRecord record;
        // No CPU and not the -1 for unbound either, so a task that never wrote its result fails
        // the check.
        std::atomic<int> inherited{-100};
        std::unique_ptr<CoThread> creator(CoThreadMgr::getInstance()->createThread(
            std::make_unique<CreatorTask>(record, inherited), "creator",
            CoThread::UNMANAGED_THREAD));
        // Start first: setCpu() on a thread that does not run yet merely stores the number.
        creator->start();
        ASSERT_EQ(creator->setCpu(cpu, true), 0);
        record.release = true;
        creator->wait();
        EXPECT_EQ(inherited, cpu);
    }
}

TEST(CoThread, SchedulingOfAThreadThatDoesNotRunIsRefused) {
    TaskRecord record;
    std::unique_ptr<CoThread> thread(makeThread(record));
    // Both values are noted first, because a refused call must leave the object as it was and not
    // just return -1.
    const CoThreadPriority level = thread->getPriority();
    const CoThread::PolicyType policy = thread->getPolicy();
    EXPECT_EQ(thread->setScheduling(3, CoThread::ROUND_ROBIN), -1);
    EXPECT_EQ(thread->getPriority(), level);
    EXPECT_EQ(thread->getPolicy(), policy);
}

// Asks the system and not the CoThread, so it shows what really took effect. The priority is
// returned and the policy is written to the argument.
int systemPriorityOf(pthread_t thread, int& policy) {
    sched_param parameters{};
    pthread_getschedparam(thread, &policy, &parameters);
    return parameters.sched_priority;
}

// The tables a program starts with: the Linux scheduler's priorities, or the same table
// for both policies on macOS.
const int kLinuxRoundRobin[10] = {90, 91, 92, 93, 94, 95, 96, 97, 98, 99};
// Linux accepts no priority but 0 under SCHED_OTHER, so all ten levels come out the same.
const int kLinuxTimeSharing[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const int kMacOSX[10] = {15, 19, 23, 27, 31, 31, 35, 39, 43, 47};
const int* const kRoundRobinDefaults = test::kMacOSXBodies ? kMacOSX : kLinuxRoundRobin;
const int* const kTimeSharingDefaults = test::kMacOSXBodies ? kMacOSX : kLinuxTimeSharing;

// The tables of the scheduler this test runs on (Linux's, whichever bodies are built),
// and the platform's again when it ends.
class SchedulerTables {
public:
    SchedulerTables() {
        CoThreadMgr::getInstance()->setPrioLevels(kLinuxRoundRobin, kLinuxTimeSharing);
    }
    ~SchedulerTables() {
        CoThreadMgr::getInstance()->setPrioLevels(kRoundRobinDefaults, kTimeSharingDefaults);
    }
};

TEST(CoThread, RoundRobinTakesItsPriorityFromTheLevelTable) {
    // Declared before the thread, so the platform's tables come back after the thread is gone,
    // also when the test is skipped halfway.
    const SchedulerTables tables;
    TaskRecord record;
    std::unique_ptr<CoThreadPthread> thread(makeThread(record));
    thread->start();
    const int status = thread->setScheduling(3, CoThread::ROUND_ROBIN);
    // Real-time policies need a privilege that an ordinary account often lacks. That is a matter
    // of the machine, so the test is skipped and not failed.
    if (status == EPERM) {
        thread->stop();
        thread->wait();
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    }
    ASSERT_EQ(status, 0);
    int policy = -1;
    // Level 3 is an index into the round-robin table, whose entry 3 is 93.
    EXPECT_EQ(systemPriorityOf(thread->getId(), policy), 93);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(thread->getPriority(), 3);
    EXPECT_EQ(thread->getPolicy(), CoThread::ROUND_ROBIN);
    // Both start with values other than the expected ones, so the checks fail if the call writes
    // nothing.
    CoThreadPriority level = -1;
    CoThread::PolicyType read = CoThread::TIME_SHARING;
    EXPECT_EQ(thread->getSchedulingNoLock(level, read), 0);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(read, CoThread::ROUND_ROBIN);

    const int custom[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Null leaves the other table as it is: time sharing at level 9 still gives 0 further down.
    // With the custom table the same level 3 now means 13.
    CoThreadMgr::getInstance()->setPrioLevels(custom, nullptr);
    EXPECT_EQ(thread->setScheduling(3, CoThread::ROUND_ROBIN), 0);
    EXPECT_EQ(systemPriorityOf(thread->getId(), policy), 13);
    CoThreadMgr::getInstance()->setPrioLevels(kLinuxRoundRobin, nullptr);

    EXPECT_EQ(thread->setScheduling(9, CoThread::TIME_SHARING), 0);
    EXPECT_EQ(systemPriorityOf(thread->getId(), policy), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    // Levels run from 0 to 9, so 10 would read past the end of the table and has to be refused.
    EXPECT_EQ(thread->setScheduling(10, CoThread::TIME_SHARING), -1) << "no such level";
    thread->stop();
    thread->wait();
}

TEST(CoThread, LevelOfASystemPriorityIsTheFirstThatHoldsIt) {
    // 31 stands at levels 4 and 5, and the search from the bottom returns 4. 33 stands nowhere and
    // gives level 0, as does the 0 of SCHED_OTHER. SCHED_FIFO is taken for time sharing, where 35
    // is level 6.
    const int table[10] = {15, 19, 23, 27, 31, 31, 35, 39, 43, 47};
    CoThreadMgr::getInstance()->setPrioLevels(table, table);
    const struct {
        int systemPolicy;
        int priority;
        CoThread::PolicyType policy;
        CoThreadPriority level;
    } cases[] = {
        {SCHED_RR, 31, CoThread::ROUND_ROBIN, 4},    {SCHED_RR, 33, CoThread::ROUND_ROBIN, 0},
        {SCHED_RR, 47, CoThread::ROUND_ROBIN, 9},    {SCHED_OTHER, 0, CoThread::TIME_SHARING, 0},
        {SCHED_FIFO, 35, CoThread::TIME_SHARING, 6},
    };
    for (const auto& c : cases) {
        CoThread::PolicyType policy = CoThread::ROUND_ROBIN;
        CoThreadPriority level = -1;
        CoThread::convertFromSchedParams(c.systemPolicy, c.priority, policy, level);
        EXPECT_EQ(policy, c.policy) << c.priority;
        EXPECT_EQ(level, c.level) << c.priority;
    }
    // The tables belong to the manager and not to this test, so the defaults are put back for the
    // tests that follow.
    CoThreadMgr::getInstance()->setPrioLevels(kRoundRobinDefaults, kTimeSharingDefaults);
}

// As a program starts: the Linux scheduler's priorities, or on macOS one table of its
// scheduler's for both policies, where a priority two levels share is the lower level's.
TEST(CoThread, LevelTablesStartAsThePlatformsOwn) {
    struct Case {
        int systemPolicy;
        int priority;
        CoThread::PolicyType policy;
        CoThreadPriority level;
    };
    // The round-robin table begins at 90, so 93 is level 3, while 31 is not in it and falls back
    // to level 0.
    const std::vector<Case> onLinux = {
        {SCHED_RR, 90, CoThread::ROUND_ROBIN, 0},    {SCHED_RR, 93, CoThread::ROUND_ROBIN, 3},
        {SCHED_RR, 99, CoThread::ROUND_ROBIN, 9},    {SCHED_RR, 31, CoThread::ROUND_ROBIN, 0},
        {SCHED_OTHER, 0, CoThread::TIME_SHARING, 0},
    };
    // The reverse of the Linux cases: 31 is found at level 4, and 93 is the value that is missing
    // and gives level 0.
    const std::vector<Case> onMacOSX = {
        {SCHED_RR, 31, CoThread::ROUND_ROBIN, 4},     {SCHED_RR, 33, CoThread::ROUND_ROBIN, 0},
        {SCHED_RR, 15, CoThread::ROUND_ROBIN, 0},     {SCHED_RR, 47, CoThread::ROUND_ROBIN, 9},
        {SCHED_RR, 93, CoThread::ROUND_ROBIN, 0},     {SCHED_OTHER, 31, CoThread::TIME_SHARING, 4},
        {SCHED_OTHER, 43, CoThread::TIME_SHARING, 8},
    };
    for (const Case& c : test::kMacOSXBodies ? onMacOSX : onLinux) {
        CoThread::PolicyType policy = CoThread::ROUND_ROBIN;
        CoThreadPriority level = -1;
        CoThread::convertFromSchedParams(c.systemPolicy, c.priority, policy, level);
        EXPECT_EQ(policy, c.policy) << c.priority;
        EXPECT_EQ(level, c.level) << c.priority;
    }
    // The opposite direction, from level to priority. The level also serves as the index into the
    // tables above, which have ten entries.
    for (CoThreadPriority level = CoThread::PRIORITY_MIN; level <= CoThread::PRIORITY_MAX;
         ++level) {
        EXPECT_EQ(CoThreadPthread::priorityValue(CoThread::ROUND_ROBIN, level),
                  kRoundRobinDefaults[level]);
        EXPECT_EQ(CoThreadPthread::priorityValue(CoThread::TIME_SHARING, level),
                  kTimeSharingDefaults[level]);
    }
}

TEST(CoThread, EqualTellsTheSameSystemThread) {
    TaskRecord a, b;
    std::unique_ptr<CoThread> first(makeThread(a));
    std::unique_ptr<CoThread> second(makeThread(b));
    // Both must be started, as the comparison is about system threads and those exist from the
    // start on.
    first->start();
    second->start();
    EXPECT_TRUE(first->equal(*first));
    EXPECT_FALSE(first->equal(*second));
    // Both are asked to stop before either is waited for, so they can end side by side.
    first->stop();
    second->stop();
    first->wait();
    second->wait();
}

// The framework runs suites whose names end in DeathTest before the others, which matters here
// because a death test forks and is best run while few threads exist.
TEST(CoThreadDeathTest, StartingARunningThreadEndsTheProgram) {
    // The block runs in a process of its own. The second start() has to end that process with the
    // given text on standard error, so the thread is not deleted in the block.
    EXPECT_DEATH(
        {
            TaskRecord record;
            CoThread* thread = makeThread(record);
            thread->start();
            thread->start();
        },
        "zkAssertLogFlush");
}

}  // namespace
}  // namespace Vantle
