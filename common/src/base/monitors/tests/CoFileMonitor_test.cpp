/*
 * Tests the path watcher behind CoFileMonitor's static calls by making real changes in temporary
 * directories and comparing the notifications that come back with the expected ones. The monitor
 * calls an EventLog on its own thread; the log turns each event into a string under its mutex, and
 * the test thread blocks on the log until that string has come often enough. kernelWatches checks
 * the same steps from the other side by counting the inotify watches this process holds. The
 * monitor is shared by the whole process, so a test has to leave it stopped and take its paths off
 * before the logs are destroyed. The last test runs itself in a child process to compare the debug
 * output.
 */
#include "CoFileMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using Event = CoFileMonitor::Event;
using std::chrono::milliseconds;
using test::TempDir;

// A bound on an event that must come, however busy the machine is.
constexpr milliseconds kDeadline(30000);
// How long "nothing more arrives" is watched for.
constexpr milliseconds kQuiet(300);

std::string describe(const Event& e) {
    // Indexed by the event type, so the order here must match the enumerators' values. An event on
    // the watched path itself has an empty name and reads "Modified()"; one on a child reads
    // "Modified(clip.raw)".
    static const char* kTypes[] = {"Modified", "ChildAdded", "ChildRemoved"};
    return std::string(kTypes[e.type]) + "(" + e.name + ")";
}

// Records what it is told; an optional hook runs inside notify, on the monitor thread.
class EventLog : public CoFileMonitor::Notifier {
public:
    void notify(const Event& event) override {
        // The hook is copied under the lock and called after it is released. A hook that blocks or
        // calls back into the monitor therefore does not keep the test thread from reading the
        // log, and the event is already recorded when the hook starts.
        std::function<void(const Event&)> hook;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _events.push_back(describe(event));
            hook = _hook;
        }
        _changed.notify_all();
        if (hook)
            hook(event);
    }

    // Recorded as "WatchBegan(path)" among the events.
    void watchBegan(const std::string& path) override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _events.push_back("WatchBegan(" + path + ")");
        }
        _changed.notify_all();
    }

    void setHook(std::function<void(const Event&)> hook) {
        std::lock_guard<std::mutex> guard(_mutex);
        _hook = std::move(hook);
    }

    // Waits until `event` has arrived `count` times.
    bool waitFor(const std::string& event, size_t count = 1, milliseconds limit = kDeadline) {
        // Arrivals are counted since the last clear() and are not used up by a wait. An event that
        // came before the call satisfies it at once, and waiting for a second one needs a count of
        // 2.
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return countNoLock(event) >= count; });
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _events;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(_mutex);
        _events.clear();
    }

    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> guard(_mutex);
        return countNoLock(event);
    }

private:
    // The caller must hold _mutex. The predicate in waitFor runs with it held, so calling count()
    // there would lock the same non-recursive mutex twice.
    size_t countNoLock(const std::string& event) const {
        size_t n = 0;
        for (const std::string& e : _events)
            n += e == event ? 1 : 0;
        return n;
    }

    // Guards _events and _hook, which the monitor thread and the test threads both use.
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _events;
    std::function<void(const Event&)> _hook;
};

void writeFile(const std::string& path, const std::string& content) {
    // The stream closes when the function returns, so each call is one open, write and close, and
    // the close is what a watched file reports.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The number of kernel watches of this process's inotify descriptors.
int kernelWatches() {
    // Inotify descriptors are recognised by their link target, and each watch has one "inotify
    // wd:" line in the descriptor's fdinfo. The count covers the whole process, so a watch left
    // behind by another test would show up here. It is -1 if /proc cannot be read.
    int watches = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    while (dirent* entry = readdir(fds)) {
        // readlink does not terminate its result; the zeroed buffer and the size reduced by one
        // do. The entries "." and ".." are not links, so readlink fails on them and they are
        // skipped.
        char target[64] = "";
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:inotify")
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        for (std::string line; std::getline(info, line);)
            watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    closedir(fds);
    return watches;
}

// Each test runs with the monitor started and removes what it added.
class CoFileMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { CoFileMonitor::start(); }
    void TearDown() override {
        // Paths that a test has removed itself are still in the list; removing them a second time
        // does nothing.
        for (auto& entry : _added)
            CoFileMonitor::removePath(entry.first, entry.second);
        CoFileMonitor::stop();
    }

    // A notifier that outlives the test's own removals: TearDown removes whatever is
    // still registered before the logs go.
    EventLog& newLog() { return _logs.emplace_back(); }

    // addPath, remembered for TearDown.
    bool add(const std::string& path, EventLog& log, std::string* error = nullptr) {
        // Remembered before the call, so the path is removed in TearDown even when the test stops
        // early. A deque is used for the logs because growing it at the end leaves the addresses
        // stored here valid.
        _added.emplace_back(path, &log);
        std::string ignored;
        return CoFileMonitor::addPath(path, &log, error != nullptr ? error : &ignored);
    }

    void watch(const std::string& path, EventLog& log) {
        std::string error;
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(add(path, log, &error)) << error;
    }

    std::deque<EventLog> _logs;
    TempDir _dir;
    std::vector<std::pair<std::string, EventLog*>> _added;
};

TEST(CoFileMonitor, StartsAndStopsNestAndAnUnbalancedStopIsIgnored) {
    TempDir dir;
    EventLog log;
    std::string error = "untouched";
    // A refusal because the monitor is not started returns false and leaves the error string
    // alone, unlike a refusal caused by the path.
    EXPECT_FALSE(CoFileMonitor::addPath(dir.path(), &log, &error));
    EXPECT_EQ(error, "untouched");

    CoFileMonitor::start();
    CoFileMonitor::start();
    // Two starts and one stop leave the monitor running, so the next addPath succeeds; only the
    // second stop ends it.
    CoFileMonitor::stop();
    ASSERT_TRUE(CoFileMonitor::addPath(dir.path(), &log, &error));
    CoFileMonitor::removePath(dir.path(), &log);
    CoFileMonitor::stop();
    EXPECT_FALSE(CoFileMonitor::addPath(dir.path(), &log, &error));

    CoFileMonitor::stop();  // without a start
    // If the extra stop were counted as minus one, this start would only bring the count back to
    // zero and the addPath below would be refused.
    CoFileMonitor::start();
    EXPECT_TRUE(CoFileMonitor::addPath(dir.path(), &log, &error)) << "the monitor runs";
    CoFileMonitor::removePath(dir.path(), &log);
    CoFileMonitor::stop();
}

TEST_F(CoFileMonitorTest, PathsThatCannotBeWatchedAreRefusedWithTheirReason) {
    EventLog& log = newLog();
    std::string missing = _dir.file("missing");
    std::string error;
    EXPECT_FALSE(CoFileMonitor::addPath(missing, &log, &error));
    EXPECT_EQ(error, "Could not watch '" + missing + "': No such file or directory");
    EXPECT_FALSE(CoFileMonitor::addPath(_dir.path(), nullptr, &error));
    EXPECT_EQ(error, "Invalid notifier");

    // The refusal is also posted; a path holding a conversion is posted as plain text.
    // Captured in this process: a forked child could inherit a lock held by the monitor
    // thread at the moment of the fork.
    std::string odd = _dir.file("100%s");
    // Other threads (the monitor's) may still hold the router after it is uninstalled, so
    // it lives for the whole program.
    static test::CollectingRouter& router = *new test::CollectingRouter;
    CoMsg::setRouter(&router);
    // The router outlives the test, so when the test is repeated in one process it still holds the
    // earlier messages. Only those from this index on are examined.
    const size_t before = router.msgs().size();
    EXPECT_FALSE(CoFileMonitor::addPath(odd, &log, nullptr));
    CoMsg::setRouter(CoMsg::useDefaultRouter());
    const std::vector<CoMsg::Msg> msgs = router.msgs();
    std::string posted;
    for (size_t i = before; i < msgs.size(); ++i)
        posted += msgs[i].text() + "\n";
    // Searched for rather than compared, since other messages may be posted while the router is
    // installed.
    EXPECT_NE(posted.find("Could not watch '" + odd + "': No such file or directory"),
              std::string::npos)
        << posted;
}

TEST_F(CoFileMonitorTest, WritingAWatchedFileIsOneChangeAtTheClose) {
    std::string path = _dir.write("network.cfg", "a");
    EventLog& log = newLog();
    watch(path, log);
    // A raw descriptor keeps the file open across the quiet period. The truncation and the write
    // both change the file, yet neither may be reported before the close.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "bb", 2), 2);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(log.count("Modified()"), 0u) << "nothing while it is written";
    close(fd);
    ASSERT_TRUE(log.waitFor("Modified()"));
    // Gives a second event for the same write time to arrive before the count is checked.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(log.count("Modified()"), 1u);
}

TEST_F(CoFileMonitorTest, AFileReplacedByRenameStaysWatched) {
    std::string path = _dir.write("network.cfg", "old");
    EventLog& log = newLog();
    watch(path, log);
    for (int round = 1; round <= 3; ++round) {
        std::string temporary = _dir.write("network.cfg.tmp", "new");
        // An inotify watch belongs to the inode, not to the name. The rename puts another inode
        // under the path, so the monitor has to set a new watch each round for the next
        // replacement to be noticed.
        ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
        // The log is not cleared between rounds, so round 3 waits for three events in all.
        ASSERT_TRUE(log.waitFor("Modified()", round)) << "replacement " << round;
    }
    log.clear();
    writeFile(path, "edited in place");
    EXPECT_TRUE(log.waitFor("Modified()"));
    // The watches on the replaced inodes must be gone, leaving the one on the current file.
    EXPECT_EQ(kernelWatches(), 1);
}

TEST_F(CoFileMonitorTest, ADeletedFileIsWatchedAgainOnceItReappears) {
    std::string path = _dir.write("network.cfg", "x");
    EventLog& log = newLog();
    watch(path, log);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(log.waitFor("Modified()"));
    // The deletion is told as a change and takes the kernel watch with it. With no watch left on
    // the file or its directory, the monitor has to find the new file by other means than an
    // inotify event.
    EXPECT_EQ(kernelWatches(), 0);
    log.clear();
    writeFile(path, "back");
    ASSERT_TRUE(log.waitFor("Modified()")) << "the new file is watched";
    log.clear();
    writeFile(path, "changed");
    EXPECT_TRUE(log.waitFor("Modified()"));
}

TEST_F(CoFileMonitorTest, AChildWrittenInAWatchedDirectoryIsAddedAtItsClose) {
    EventLog& log = newLog();
    watch(_dir.path(), log);
    writeFile(_dir.file("clip.raw"), "frame");
    ASSERT_TRUE(log.waitFor("ChildAdded(clip.raw)"));
    std::this_thread::sleep_for(milliseconds(1500));  // past a pending flush
    // The exact list shows that the creation, the write and the close together gave one event,
    // with neither a second ChildAdded nor a Modified.
    EXPECT_EQ(log.events(), std::vector<std::string>{"ChildAdded(clip.raw)"});

    log.clear();
    // The child is known by now, so the same kind of write is told as a change to it instead of an
    // addition.
    writeFile(_dir.file("clip.raw"), "frame 2");
    EXPECT_TRUE(log.waitFor("Modified(clip.raw)"));
    ASSERT_EQ(unlink(_dir.file("clip.raw").c_str()), 0);
    EXPECT_TRUE(log.waitFor("ChildRemoved(clip.raw)"));
}

TEST_F(CoFileMonitorTest, AChildNeverOpenedIsAddedAfterAQuietSecond) {
    EventLog& log = newLog();
    watch(_dir.path(), log);
    auto before = std::chrono::steady_clock::now();
    // Making a directory involves no open or close of it, so there is no close to wait for and
    // only the quiet time can announce it.
    ASSERT_EQ(mkdir(_dir.file("reel").c_str(), 0755), 0);
    ASSERT_TRUE(log.waitFor("ChildAdded(reel)"));
    // The clock is read before mkdir, so the measured time cannot be shorter than the monitor's
    // wait. The bound is 900 ms rather than a full second to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(900));
}

TEST_F(CoFileMonitorTest, AChildCreatedReadOnlyIsAddedWhenClosed) {
    EventLog& log = newLog();
    watch(_dir.path(), log);
    int fd = open(_dir.file("empty").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0444);
    ASSERT_GE(fd, 0);
    // Longer than the quiet second after which an unopened child is announced: a child that is
    // held open has to stay pending, even though nothing is being written to it.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(log.count("ChildAdded(empty)"), 0u) << "still open";
    close(fd);
    EXPECT_TRUE(log.waitFor("ChildAdded(empty)"));
}

TEST_F(CoFileMonitorTest, AReaderOfAChildBeingWrittenDoesNotAnnounceItEarly) {
    EventLog& log = newLog();
    watch(_dir.path(), log);
    std::string path = _dir.file("frame.raw");
    int writer = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A close without writing is what announces the child in the test before this one. Here the
    // writer still has the file open, so the same kind of close must not.
    close(reader);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(log.events().empty());
    ASSERT_EQ(write(writer, "frame", 5), 5);
    close(writer);
    ASSERT_TRUE(log.waitFor("ChildAdded(frame.raw)"));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(log.events(), std::vector<std::string>{"ChildAdded(frame.raw)"});
}

TEST_F(CoFileMonitorTest, RenamesAndMovesOfChildren) {
    TempDir elsewhere;
    std::string outside = elsewhere.write("incoming", "x");
    // Created before the watch begins, so it causes no ChildAdded and the log starts with the
    // rename.
    _dir.write("a", "x");
    EventLog& log = newLog();
    watch(_dir.path(), log);
    ASSERT_EQ(rename(_dir.file("a").c_str(), _dir.file("b").c_str()), 0);
    ASSERT_TRUE(log.waitFor("ChildAdded(b)"));
    // A rename inside the directory is told as a removal and an addition, in that order.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"ChildRemoved(a)", "ChildAdded(b)"}));
    // The file moved in is already complete and will not be closed here, so the move itself must
    // announce it.
    ASSERT_EQ(rename(outside.c_str(), _dir.file("incoming").c_str()), 0);
    EXPECT_TRUE(log.waitFor("ChildAdded(incoming)"));
    // A child deleted before it was announced is announced neither way.
    log.clear();
    ASSERT_EQ(mkdir(_dir.file("brief").c_str(), 0755), 0);
    ASSERT_EQ(rmdir(_dir.file("brief").c_str()), 0);
    // The marker shows that events made after the brief directory have been handled. The sleep
    // that follows then outlasts the second after which that directory would have been announced.
    writeFile(_dir.file("marker"), "");
    ASSERT_TRUE(log.waitFor("ChildAdded(marker)"));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(log.events(), std::vector<std::string>{"ChildAdded(marker)"});
}

TEST_F(CoFileMonitorTest, NotifiersOfOnePathShareOneKernelWatch) {
    std::string path = _dir.write("f", "");
    EventLog& one = newLog();
    EventLog& two = newLog();
    std::string error;
    ASSERT_TRUE(add(path, one, &error));
    ASSERT_TRUE(add(path, one, &error));
    ASSERT_TRUE(add(path, two, &error));
    EXPECT_EQ(kernelWatches(), 1);
    // One removal undoes both additions of the same notifier: the write below reaches only the
    // other one, whose registration keeps the kernel watch in place.
    CoFileMonitor::removePath(path, &one);
    EXPECT_EQ(kernelWatches(), 1);
    writeFile(path, "x");
    ASSERT_TRUE(two.waitFor("Modified()"));
    CoFileMonitor::removePath(path, &two);
    EXPECT_EQ(kernelWatches(), 0);
    EXPECT_TRUE(one.events().empty());
    CoFileMonitor::removePath(path, &two);  // not registered any more: nothing
    CoFileMonitor::removePath(_dir.file("never"), &two);
}

// A path added for later has no kernel watch until its time, none at all when it is
// removed before, and is then watched like any other, its notifier told that the watch
// began; one watched already is watched for the new notifier at once.
TEST_F(CoFileMonitorTest, APathAddedForLaterIsWatchedOnlyWhenItsTimeComes) {
    EventLog& early = newLog();
    const int before = kernelWatches();
    // The delay is far longer than the test, so a watch that appears can only have been set too
    // early.
    ASSERT_TRUE(CoFileMonitor::addPathLater(_dir.path(), &early, 600000));
    EXPECT_EQ(kernelWatches(), before);
    CoFileMonitor::removePath(_dir.path(), &early);
    EXPECT_FALSE(CoFileMonitor::addPathLater(_dir.path(), nullptr, 0));

    EventLog& later = newLog();
    _added.emplace_back(_dir.path(), &later);
    ASSERT_TRUE(CoFileMonitor::addPathLater(_dir.path(), &later, 0));
    const std::string began = "WatchBegan(" + _dir.path() + ")";
    // Files written before this point could be missed, since the kernel watch is only known to
    // exist once WatchBegan has been told.
    ASSERT_TRUE(later.waitFor(began));
    EXPECT_EQ(kernelWatches(), before + 1);
    writeFile(_dir.file("a"), "x");
    ASSERT_TRUE(later.waitFor("ChildAdded(a)"));

    EventLog& another = newLog();
    _added.emplace_back(_dir.path(), &another);
    ASSERT_TRUE(CoFileMonitor::addPathLater(_dir.path(), &another, 600000));
    writeFile(_dir.file("b"), "x");
    // The path is already watched for the other notifier, so the long delay does not hold this one
    // back and no WatchBegan is sent to it.
    ASSERT_TRUE(another.waitFor("ChildAdded(b)"));
    EXPECT_EQ(another.count(began), 0u) << "watched from the start";
    EXPECT_EQ(later.count(began), 1u);
    EXPECT_EQ(early.events(), std::vector<std::string>()) << "removed before its time";
    EXPECT_EQ(kernelWatches(), before + 1);
}

// Paths added for later while another thread starts and stops the monitor: the wake-up
// each one writes goes to the pipe of the monitor as it stands, never to one that a stop
// is closing or a start is making (ThreadSanitizer runs this), and nothing is watched
// before its time.
TEST(CoFileMonitor, PathsAddedForLaterWhileTheMonitorStartsAndStops) {
    TempDir dir;
    EventLog log;
    std::atomic<bool> done{false};
    std::atomic<bool> running{false};
    std::atomic<int> added{0};
    std::thread adder([&] {
        running = true;
        // The bound ends the thread even if done is not set. The removal below runs whether or not
        // the addition was accepted.
        for (int i = 0; i < 10000000 && !done; ++i) {
            if (CoFileMonitor::addPathLater(dir.path(), &log, 600000))
                ++added;
            CoFileMonitor::removePath(dir.path(), &log);
        }
    });
    // Without this wait, many rounds could pass before the adder thread is first scheduled.
    while (!running)
        std::this_thread::yield();
    // Until enough of the additions met a started monitor, however the threads are run.
    for (int round = 0; round < 100000 && added < 200; ++round) {
        CoFileMonitor::start();
        std::this_thread::yield();
        CoFileMonitor::stop();
    }
    done = true;
    adder.join();
    EXPECT_GE(added, 200) << "the additions never met a started monitor";
    EXPECT_EQ(kernelWatches(), 0);
    EXPECT_EQ(log.events(), std::vector<std::string>());
}

TEST_F(CoFileMonitorTest, TwoPathsNamingOneFileShareItsWatchUntilBothAreRemoved) {
    std::string path = _dir.write("f", "");
    // The doubled slash makes a different string for the same inode. Within one inotify instance
    // the kernel gives both the same watch descriptor, so dropping the watch for one path would
    // cut off the other.
    std::string other = _dir.path() + "//f";
    EventLog& first = newLog();
    EventLog& second = newLog();
    std::string error;
    ASSERT_TRUE(add(path, first, &error));
    ASSERT_TRUE(add(other, second, &error));
    EXPECT_EQ(kernelWatches(), 1);
    writeFile(path, "x");
    ASSERT_TRUE(first.waitFor("Modified()"));
    ASSERT_TRUE(second.waitFor("Modified()"));

    CoFileMonitor::removePath(other, &second);
    EXPECT_EQ(kernelWatches(), 1);
    writeFile(path, "y");
    ASSERT_TRUE(first.waitFor("Modified()", 2));
    CoFileMonitor::removePath(path, &first);
    EXPECT_EQ(kernelWatches(), 0);

    // Neither path is left on a dead descriptor: adding one again watches it.
    ASSERT_TRUE(add(other, second, &error));
    EXPECT_EQ(kernelWatches(), 1);
    writeFile(path, "z");
    // This log heard the first write, was removed before the second, and hears this third one,
    // which makes two events.
    EXPECT_TRUE(second.waitFor("Modified()", 2));
    CoFileMonitor::removePath(other, &second);
}

TEST_F(CoFileMonitorTest, NotifiersMayRemovePathsWhileEventsAreDelivered) {
    std::string path = _dir.write("f", "");
    std::vector<EventLog*> logs;
    for (int i = 0; i < 6; ++i)
        logs.push_back(&newLog());
    auto removers = std::make_shared<std::atomic<int>>(0);
    for (EventLog* log : logs) {
        // The first notifier called removes every one of them from the path.
        log->setHook([removers, logs, path](const Event&) {
            if ((*removers)++ == 0) {
                // The caller removes itself too, from inside its own notify, so removePath must
                // not wait for that call to finish. The other five must then be skipped although
                // the event was already being delivered.
                for (EventLog* each : logs)
                    CoFileMonitor::removePath(path, each);
            }
        });
        ASSERT_TRUE(add(path, *log));
    }
    writeFile(path, "x");
    for (int i = 0; i < 200 && *removers == 0; ++i)
        std::this_thread::sleep_for(milliseconds(25));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(removers->load(), 1);
    EXPECT_EQ(kernelWatches(), 0);
    size_t told = 0;
    for (EventLog* log : logs)
        told += log->events().size();
    // The sum over all logs is checked because the order in which notifiers are called is not
    // assumed.
    EXPECT_EQ(told, 1u);
}

TEST_F(CoFileMonitorTest, AQueueOverflowReachesEveryWatchedPathAsAChange) {
    std::string file = _dir.write("network.cfg", "");
    std::string busy = _dir.file("busy");
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    std::string a = _dir.write("busy/a", ""), b = _dir.write("busy/b", "");
    EventLog& fileLog = newLog();
    EventLog& dirLog = newLog();
    watch(file, fileLog);
    watch(busy, dirLog);

    // Hold the monitor thread inside a notifier while the kernel queue overflows.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    // Shared with the hook, because the log that holds the hook lives on in the fixture until
    // after TearDown, when this function's locals are gone.
    auto gate = std::make_shared<Gate>();
    dirLog.setHook([gate](const Event&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Only the first event blocks; the thousands that follow pass straight through.
        if (gate->entered)
            return;
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
    });
    auto release = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    };
    ASSERT_EQ(chmod(a.c_str(), 0600), 0);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        bool entered = gate->changed.wait_for(lock, kDeadline, [&] { return gate->entered; });
        // release() takes the same mutex, so it has to be unlocked first. Releasing before the
        // assertion keeps a failed test from leaving the monitor thread held during TearDown.
        lock.unlock();
        if (!entered)
            release();
        ASSERT_TRUE(entered);
    }
    // Used as it stands if the system's limit cannot be opened.
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The kernel merges an event that equals the last one queued, so the two files take turns. The
    // modes run a 0644, b 0644, a 0600, b 0600, changing each file's mode every time it comes
    // round. With a limit of 16384 that makes 18432 calls, more than the queue holds.
    for (int i = 0; i < limit + 2048; ++i)
        chmod(i % 2 == 0 ? a.c_str() : b.c_str(), i % 4 < 2 ? 0644 : 0600);
    release();
    // This file was not touched, so its event can only come from the overflow. For the directory
    // the empty name tells the overflow from the "Modified(a)" of an ordinary child event.
    EXPECT_TRUE(fileLog.waitFor("Modified()", 1, std::chrono::seconds(30)));
    EXPECT_TRUE(dirLog.waitFor("Modified()", 1, std::chrono::seconds(30)));
}

TEST_F(CoFileMonitorTest, PathsStayWatchedAcrossAStopAndAStart) {
    std::string path = _dir.write("f", "");
    EventLog& log = newLog();
    watch(path, log);
    CoFileMonitor::stop();
    CoFileMonitor::start();
    // Checked straight after start() returns, so the watches of the kept paths have to be in place
    // by then.
    EXPECT_EQ(kernelWatches(), 1);
    writeFile(path, "x");
    EXPECT_TRUE(log.waitFor("Modified()"));

    // Removed while stopped: never called again after the next start.
    EventLog& removed = newLog();
    std::string error;
    ASSERT_TRUE(add(path, removed, &error));
    CoFileMonitor::stop();
    CoFileMonitor::removePath(path, &removed);
    CoFileMonitor::start();
    writeFile(path, "y");
    ASSERT_TRUE(log.waitFor("Modified()", 2));
    EXPECT_TRUE(removed.events().empty());
}

// The steady notifier hears of every write while three threads add and remove other
// notifiers of the same path. The churn is under way before the first write and goes on
// until the last one has been heard of; each write waits for its event, so that the
// kernel never merges two closes into one record and every write is counted.
TEST_F(CoFileMonitorTest, ThreadsAddAndRemovePathsWhileEventsFlow) {
    constexpr int kWrites = 200;
    constexpr int kChurners = 3;
    std::string path = _dir.write("f", "");
    EventLog& steady = newLog();
    watch(path, steady);
    std::atomic<bool> done{false};
    std::atomic<int> churning{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < kChurners; ++t) {
        churn.emplace_back([&] {
            // Bounded, however long the writes take.
            for (int i = 0; i < 10000000 && !done; ++i) {
                // Destroyed at the end of each pass while events are flowing. This relies on
                // removePath not returning while the monitor thread can still call the notifier.
                EventLog passing;
                std::string error;
                if (CoFileMonitor::addPath(path, &passing, &error))
                    CoFileMonitor::removePath(path, &passing);
                if (i == 0)
                    ++churning;
            }
        });
    }
    const auto churnDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (churning < kChurners && std::chrono::steady_clock::now() < churnDeadline)
        std::this_thread::yield();
    // Read once, so that the write loop and the later assertion go by the same answer.
    const bool churnStarted = churning == kChurners;
    int heard = 0;
    while (churnStarted && heard < kWrites) {
        writeFile(path, std::to_string(heard));
        // With 0 writes heard so far this waits for the first event, with 199 for the 200th.
        if (!steady.waitFor("Modified()", static_cast<size_t>(heard) + 1))
            break;
        ++heard;
    }
    done = true;
    // Joined before any ASSERT can leave the function, because destroying a joinable std::thread
    // ends the program.
    for (std::thread& t : churn)
        t.join();
    ASSERT_TRUE(churnStarted);
    EXPECT_EQ(heard, kWrites) << "write " << heard << " was never heard of";
    EXPECT_EQ(steady.count("Modified()"), static_cast<size_t>(kWrites));
    EXPECT_EQ(kernelWatches(), 1);
}

TEST(CoFileMonitorDebug, ListsTheWatchedPathsInOrder) {
    // The child process takes this branch and returns before the launch below; the parent skips it
    // and examines the child's output.
    if (test::isTestChild()) {
        TempDir dir;
        std::string first = dir.write("a", ""), second = dir.write("b", "");
        EventLog log;
        std::string error;
        CoFileMonitor::start();
        std::printf("--- first\n");
        // Each marker is flushed at once, so it comes out ahead of whatever the next monitor call
        // prints by another route.
        std::fflush(stdout);
        CoFileMonitor::addPath(first, &log, &error);
        std::printf("--- second\n");
        std::fflush(stdout);
        CoFileMonitor::addPath(second, &log, &error);
        std::printf("--- removed\n");
        std::fflush(stdout);
        CoFileMonitor::removePath(first, &log);
        // The parent does not know the child's temporary directory, so the paths are handed over
        // in this last marker, which also ends the section before it.
        std::printf("--- %s %s\n", first.c_str(), second.c_str());
        std::fflush(stdout);
        CoFileMonitor::removePath(second, &log);
        CoFileMonitor::stop();
        return;
    }
    test::ChildResult r = test::runThisTest("CoFileMonitorDebug.ListsTheWatchedPathsInOrder",
                                            {"ZK_FILE_MONITOR_DEBUG=1", "ZK_MSG_LEVEL=user"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    size_t names = r.out.rfind("--- ");
    ASSERT_NE(names, std::string::npos);
    std::string first, second;
    {
        // Skips the four marker characters and stops before the newline. From "--- /t/a /t/b" it
        // takes the nine characters "/t/a /t/b", which are split at the first space, so the paths
        // themselves must not contain one.
        std::string line = r.out.substr(names + 4, r.out.find('\n', names) - names - 4);
        first = line.substr(0, line.find(' '));
        second = line.substr(line.find(' ') + 1);
    }
    // Returns the lines after the first marker's line up to the second marker, or an empty string
    // if either is missing.
    auto section = [&](const char* from, const char* to) {
        size_t start = r.out.find(from);
        size_t end = r.out.find(to);
        if (start == std::string::npos || end == std::string::npos)
            return std::string();
        start = r.out.find('\n', start) + 1;
        // The monitor thread traces the events it receives at any moment; only the lines
        // of the calls made here are compared.
        std::string kept;
        std::istringstream lines(r.out.substr(start, end - start));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Received FS event", 0) != 0)
                kept += line + "\n";
        }
        return kept;
    };
    std::string added = section("--- first", "--- second");
    // Only the beginning is compared, because what follows " as " is not known to the test.
    EXPECT_EQ(added.rfind(
                  "Monitoring FS events on 1 paths:\nMonitoring FS events on " + first + " as ", 0),
              0u)
        << added;
    std::string both = section("--- second", "--- removed");
    size_t firstAt = both.find(first + " as "), secondAt = both.find(second + " as ");
    EXPECT_EQ(both.rfind("Monitoring FS events on 2 paths:\n", 0), 0u) << both;
    EXPECT_LT(firstAt, secondAt);
    // "--- /" matches only the marker with the paths, as the others go on with a word. The listing
    // after a removal has no colon and no " as " part, so it can be compared whole.
    std::string removed = section("--- removed", "--- /");
    EXPECT_EQ(removed, "Monitoring FS events on 1 paths\nMonitoring FS events on " + second + "\n");
}

}  // namespace
}  // namespace Vantle
