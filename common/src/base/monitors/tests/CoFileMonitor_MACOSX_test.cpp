// The macOS file monitor against the stand-in of FSEvents: events of the service turned
// into the monitor's events, the confirmation of new files, the stream over the watched
// paths, and the monitor's failures.
#include "CoFileMonitor.h"

#include <CoreServices/CoreServices.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoFilePath.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoThread.h"
#include "CoThreadMgr.h"
#include "MacOSXStandIn.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using macosxStandIn::FsEvent;
using Event = CoFileMonitor::Event;

// One event may carry several of these bits at once, so the tests combine them: a created file is
// kCreated | kIsFile.
constexpr uint32_t kCreated = kFSEventStreamEventFlagItemCreated;
constexpr uint32_t kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr uint32_t kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr uint32_t kModified = kFSEventStreamEventFlagItemModified;
constexpr uint32_t kIsFile = kFSEventStreamEventFlagItemIsFile;
constexpr uint32_t kIsDir = kFSEventStreamEventFlagItemIsDir;

// "ChildAdded f" and the like, and the thread each came on.
class Recorder : public CoFileMonitor::Notifier {
public:
    void notify(const Event& event) override {
        // Indexed by the event's type, so the order of the names has to follow the values of that
        // enumeration.
        static const char* const kNames[] = {"Modified", "ChildAdded", "ChildRemoved"};
        // Looked up before the lock is taken. A thread the manager does not know is recorded as
        // "?".
        CoThread* thread = CoThreadMgr::getInstance()->getCurrentThread();
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(std::string(kNames[event.type]) + " " + event.name);
        // Pushed under the same lock as the event, so that index i of both vectors belongs to the
        // same call.
        _threads.push_back(thread != nullptr ? thread->getName() : "?");
        _changed.notify_all();
    }
    // True once `count` events have come, false after 10 seconds.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return _events.size() >= count; });
    }
    // Returns a copy, because the monitor's threads may append while the test compares.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    std::vector<std::string> threads() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threads;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _events;
    std::vector<std::string> _threads;
};

// The streams once no more than `count` are left: a delivery that has just told its
// notifiers may hold the stream it came from a moment longer, on the run loop's thread,
// after the monitor has replaced it. Waited for up to 10 seconds.
std::vector<macosxStandIn::StreamState> streamsOnceAtMost(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<macosxStandIn::StreamState> streams = macosxStandIn::streams();
    // Gives up at the deadline and returns what is there, so the caller still has to check the
    // size.
    while (streams.size() > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        streams = macosxStandIn::streams();
    }
    return streams;
}

// The monitor's stream and its events are compared with the directory as plain strings, so
// symbolic links in the temporary path are resolved first. A path that cannot be resolved is
// returned unchanged.
std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Appends, and creates the file when it is missing. The stream is a temporary, closed at the end
// of the statement, so the new size is on disk for the next look at the file.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// Leaves the id as FsEvent sets it; tests that depend on an id assign it afterwards.
FsEvent event(const std::string& path, uint32_t flags) {
    FsEvent e;
    e.path = path;
    e.flags = flags;
    return e;
}

// A watched directory, its recorder and the monitor started for the test.
class MacFileMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        macosxStandIn::reset();
        CoFileMonitor::start();
        ASSERT_TRUE(CoFileMonitor::addPath(dir, &recorder, nullptr));
    }
    void TearDown() override {
        CoFileMonitor::removePath(dir, &recorder);
        CoFileMonitor::stop();
        macosxStandIn::reset();
    }
    // Delivers the events and then one for a sentinel, and waits for the sentinel's
    // event: what the first events gave has come by then.
    std::vector<std::string> eventsOf(const std::vector<FsEvent>& batch) {
        // Taken before the delivery, so that even an event that comes at once counts as new in the
        // first wait.
        size_t before = recorder.events().size();
        macosxStandIn::deliverFsEvents(batch);
        // A removal, because it is reported straight away and needs no file on disk; a creation
        // would have to be confirmed first. It goes in a batch of its own, so that a batch which
        // the monitor cuts short does not lose it.
        macosxStandIn::deliverFsEvents({event(dir + "/sentinel", kRemoved | kIsFile)});
        std::vector<std::string> all;
        // Each round waits for at least one event more than the last round saw, then looks whether
        // the newest is the sentinel. A wait that times out ends the loop, and the number of
        // rounds is bounded as well.
        for (int round = 0; round < 1000; ++round) {
            if (!recorder.waitFor(before + 1))
                break;
            all = recorder.events();
            if (!all.empty() && all.back() == "ChildRemoved sentinel")
                break;
            before = all.size();
        }
        // A non-fatal failure, because the fatal assertions of GoogleTest return without a value
        // and cannot be used in a function that returns one.
        if (all.empty() || all.back() != "ChildRemoved sentinel")
            ADD_FAILURE() << "the sentinel's event did not come";
        // Begins where the previous call ended. If the first call saw "ChildRemoved gone" and the
        // sentinel, start is 2 and the next call returns events from index 2 on. The minimum keeps
        // the range valid when the list is shorter than start, as after a timeout in the first
        // round, which leaves it empty.
        std::vector<std::string> got(all.begin() + static_cast<long>(std::min(all.size(), start)),
                                     all.end());
        if (!got.empty() && got.back() == "ChildRemoved sentinel")
            got.pop_back();
        // Counts the sentinel too, so that the next call does not return it.
        start = all.size();
        return got;
    }

    // Declared before dir, whose initializer reads it: members are initialized in the order of
    // their declaration.
    test::TempDir temp;
    std::string dir = realPathOf(temp.path());
    Recorder recorder;
    // Index of the first recorded event that eventsOf has not yet returned or dropped.
    size_t start = 0;
};

// Grows a file far more often than the create thread looks at it (every 500 ms), so that
// it stays pending while this lives.
class Grower {
public:
    explicit Grower(const std::string& path) : _path(path) {
        // Written before the thread starts, so that the file exists as soon as the constructor
        // returns and a test can deliver its creation.
        writeFile(_path, "a");
        _thread = std::thread([this] {
            // Bounded, so that a test that hangs does not fill the disk: 1000 rounds of 10 ms are
            // at least 10 seconds. Between two looks 500 ms apart the file grows by up to 50
            // writes of 4 bytes.
            for (int i = 0; i < 1000 && _growing.load(); ++i) {
                writeFile(_path, "more");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Grower() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing more.
    void stop() {
        _growing.store(false);
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::string _path;
    std::atomic<bool> _growing{true};
    std::thread _thread;
};

TEST_F(MacFileMonitor, EventsOfTheServiceBecomeTheMonitorsEvents) {
    // Never created on disk, unlike sub. The cases with a rename and with created plus removed
    // depend on that: the flags alone do not say whether the child is there now.
    const std::string gone = dir + "/gone";
    const std::string sub = dir + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const struct {
        const char* label;
        FsEvent event;
        std::vector<std::string> expected;
    } cases[] = {
        {"a child removed", event(gone, kRemoved | kIsFile), {"ChildRemoved gone"}},
        {"a child renamed away", event(gone, kRenamed | kIsFile), {"ChildRemoved gone"}},
        {"created and gone at once",
         event(gone, kCreated | kRemoved | kIsFile),
         {"ChildRemoved gone"}},
        {"a directory created", event(sub, kCreated | kIsDir), {"ChildAdded sub"}},
        {"a directory changed",
         event(sub, kFSEventStreamEventFlagItemInodeMetaMod | kIsDir),
         {"Modified sub"}},
        {"the directory itself",
         event(dir, kFSEventStreamEventFlagItemXattrMod | kIsDir),
         {"Modified " + CoFilePath(dir).baseName()}},
        {"rescan",
         event(dir, kFSEventStreamEventFlagMustScanSubDirs),
         {"Modified " + CoFilePath(dir).baseName()}},
        {"two levels below", event(sub + "/deeper", kModified | kIsFile), {}},
        {"cloned only", event(sub, kFSEventStreamEventFlagItemCloned), {}},
    };
    // Each case is delivered by itself and closed by its sentinel, so an expected empty list means
    // that the event was handled and gave nothing. The created directory gives a single
    // ChildAdded, with no second one to confirm it as for a new file.
    for (const auto& c : cases)
        EXPECT_EQ(eventsOf({c.event}), c.expected) << c.label;
}

TEST_F(MacFileMonitor, UnknownFlagsAreReportedAndIgnored) {
    // The level and the router are in place before the event is delivered, so that the message is
    // collected when the monitor posts it.
    test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    test::CollectingRouter router;
    FsEvent own = event(dir + "/x", kFSEventStreamEventFlagOwnEvent | kIsFile);
    // An id that is easy to recognize in the text of the message.
    own.id = 777777;
    EXPECT_TRUE(eventsOf({own}).empty());
    bool warned = false;
    for (const CoMsg::Msg& msg : router.msgs()) {
        // The flags are expected both as a number and by name: 0x90000 is 0x10000 for ItemIsFile
        // plus 0x80000 for OwnEvent.
        warned = warned || msg.text() == "Unhandled FS event 777777 - " + dir +
                                             "/x - 0x90000 [ ItemIsFile OwnEvent ]";
    }
    EXPECT_TRUE(warned);
}

TEST_F(MacFileMonitor, ANewFileIsAddedAtOnceAndConfirmedOnceItsSizeIsStable) {
    const std::string file = dir + "/new";
    writeFile(file, "hello");
    macosxStandIn::deliverFsEvents({event(file, kCreated | kModified | kIsFile)});
    // Three events for one new file: the first ChildAdded when the service reports it, then a
    // second ChildAdded and a Modified when its size has proved stable.
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"ChildAdded new", "ChildAdded new", "Modified new"}));
    std::vector<std::string> threads = recorder.threads();
    // The first report comes on the thread that receives the service's events, the confirmation on
    // the thread that looks at pending files again.
    EXPECT_EQ(threads[0], "CoFileMonitor (runloop) (Vantle)");
    EXPECT_EQ(threads[1], "CoFileMonitor (create) (Vantle)");
    EXPECT_EQ(threads[2], "CoFileMonitor (create) (Vantle)");

    // Seen again by an event with the same size: confirmed by the event itself.
    const std::string other = dir + "/other";
    writeFile(other, "x");
    // Both events are in one batch: the first finds 1 byte and leaves the file pending, the second
    // finds 1 byte again and so confirms it.
    macosxStandIn::deliverFsEvents(
        {event(other, kCreated | kIsFile), event(other, kCreated | kIsFile)});
    // The total includes the 3 events of the first file, which are skipped in the comparison
    // below.
    ASSERT_TRUE(recorder.waitFor(6));
    std::vector<std::string> events = recorder.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
              (std::vector<std::string>{"ChildAdded other", "ChildAdded other", "Modified other"}));
}

TEST_F(MacFileMonitor, AGrowingFileStaysPendingAndItsChangesAreHeldBack) {
    const std::string file = dir + "/growing";
    {
        // Lives only in this block. At its end the writing stops, and the next two looks can agree
        // on a size.
        Grower grower(file);
        macosxStandIn::deliverFsEvents({event(file, kCreated | kIsFile)});
        // None of these five changes may reach the notifier while the file is pending.
        for (int i = 0; i < 5; ++i)
            macosxStandIn::deliverFsEvents({event(file, kModified | kIsFile)});
        // An empty batch: only the sentinel is needed here, to prove that the earlier deliveries
        // have been handled.
        EXPECT_EQ(eventsOf({}), std::vector<std::string>{"ChildAdded growing"});
    }
    // The four are the first ChildAdded, the sentinel, and the ChildAdded and Modified of the
    // confirmation. The sentinel came between them and is taken out before the comparison.
    ASSERT_TRUE(recorder.waitFor(4));
    std::vector<std::string> events = recorder.events();
    events.erase(std::remove(events.begin(), events.end(), "ChildRemoved sentinel"), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"ChildAdded growing", "ChildAdded growing",
                                                "Modified growing"}));
}

// The monitor's looks at one file (its sizes), as its trace tells them
// (ZK_FILE_MONITOR_DEBUG), and the threads that made them: each of the first `growFor`
// looks makes the file one byte longer before the monitor goes on, so that the next look
// finds another size.
class Looks : public CoMsg::Router {
public:
    Looks(const std::string& path, int growFor)
        : _path(path), _prefix(path + " exists=1 size="), _growFor(growFor) {
        // Done in the body, when all the members are ready, because messages may arrive from other
        // threads as soon as the router is set.
        CoMsg::setRouter(this);
    }
    // Takes itself out before its members are destroyed, so that later messages do not reach a
    // dead router.
    ~Looks() override { CoMsg::setRouter(nullptr); }

    void post(const CoMsg::Msg& msg) const override {
        // Lets through only the looks that found this file; other messages, and looks at other
        // files, do not begin with the prefix. What follows the prefix starts with the size, which
        // stol reads up to the first character that is not a digit.
        if (msg.text().compare(0, _prefix.size(), _prefix) != 0)
            return;
        CoThread* thread = CoThreadMgr::getInstance()->getCurrentThread();
        std::lock_guard<std::mutex> lock(_mutex);
        _sizes.push_back(std::stol(msg.text().substr(_prefix.size())));
        _threads.push_back(thread != nullptr ? thread->getName() : "?");
        // The size is recorded before this write, so the byte added here shows in the next look.
        // With growFor 3, looks 1 to 3 each add a byte and look 4 does not.
        if (static_cast<int>(_sizes.size()) <= _growFor)
            writeFile(_path, "+");
    }
    std::vector<long> sizes() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sizes;
    }
    std::vector<std::string> threads() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threads;
    }

private:
    const std::string _path;
    const std::string _prefix;
    const int _growFor;
    // Mutable like the vectors, because post is const in the router's interface.
    mutable std::mutex _mutex;
    mutable std::vector<long> _sizes;
    mutable std::vector<std::string> _threads;
};

// A new file whose size changes between every two looks stays pending, its changes held
// back, however many looks of the create thread it takes; the first look that finds the
// size of the one before confirms it.
TEST_F(MacFileMonitor, TheCreateThreadConfirmsANewFileOnlyOnceTwoLooksAgree) {
    // The trace is switched on by an environment variable, so the test runs itself again in a
    // child process that has it set. The parent only checks the exit code and shows the child's
    // output on failure; what follows runs in the child.
    if (!test::isTestChild()) {
        const test::ChildResult child =
            test::runThisTest("MacFileMonitor.TheCreateThreadConfirmsANewFileOnlyOnceTwoLooksAgree",
                              {"ZK_FILE_MONITOR_DEBUG=1"});
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    const std::string file = dir + "/slow";
    writeFile(file, "a");
    // Made after the first write and before the delivery: the file has 1 byte, and no look at it
    // can be missed.
    const Looks looks(file, 3);
    macosxStandIn::deliverFsEvents({event(file, kCreated | kIsFile)});
    ASSERT_TRUE(recorder.waitFor(1));
    // While it grows, its changes are held back.
    macosxStandIn::deliverFsEvents({event(file, kModified | kIsFile)});
    // Only 3 events in all: the Modified delivered above adds none of its own, as the confirmation
    // brings one anyway.
    ASSERT_TRUE(recorder.waitFor(3)) << "never confirmed";
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"ChildAdded slow", "ChildAdded slow", "Modified slow"}));
    // The event's look, two looks of the create thread that each found it longer than the
    // one before and one that found it longer still, then one that agreed.
    EXPECT_EQ(looks.sizes(), (std::vector<long>{1, 2, 3, 4, 4}));
    const std::string create = "CoFileMonitor (create) (Vantle)";
    // Only the first look is on the run loop's thread, so the held-back change did not cause a
    // look of its own.
    EXPECT_EQ(looks.threads(), (std::vector<std::string>{"CoFileMonitor (runloop) (Vantle)", create,
                                                         create, create, create}));
}

TEST_F(MacFileMonitor, APendingFileThatGoesIsAddedBeforeItIsRemoved) {
    const std::string file = dir + "/brief";
    // Keeps the file pending across both calls; once it was confirmed, the second would return
    // only the removal.
    Grower grower(file);
    EXPECT_EQ(eventsOf({event(file, kCreated | kIsFile)}),
              std::vector<std::string>{"ChildAdded brief"});
    // The removal first completes the pending addition, so a notifier gets the confirming
    // ChildAdded before ChildRemoved. There is no Modified in between, unlike in an ordinary
    // confirmation.
    EXPECT_EQ(eventsOf({event(file, kRemoved | kIsFile)}),
              (std::vector<std::string>{"ChildAdded brief", "ChildRemoved brief"}));
    // Stopped before the file is deleted, since another append would create it again.
    grower.stop();
    ::unlink(file.c_str());
}

TEST_F(MacFileMonitor, HistoryBeforeTheStartOfTheStreamEndsItsBatch) {
    // Made inside the watched directory, so the stream still needs only one path. Adding it is
    // what makes the monitor build a new stream.
    test::TempDir otherDir(temp.path());
    const std::string watched = realPathOf(otherDir.path());
    Recorder second;
    ASSERT_TRUE(CoFileMonitor::addPath(watched, &second, nullptr));
    // The new stream starts from the last event of the old one.
    std::vector<macosxStandIn::StreamState> streams = macosxStandIn::streams();
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_NE(streams[0].sinceWhen, kFSEventStreamEventIdSinceNow);
    FsEvent old = event(dir + "/old", kRemoved | kIsFile);
    // Lies before the id the new stream starts from, which marks the event as history.
    old.id = 1;
    FsEvent after = event(dir + "/after", kRemoved | kIsFile);
    // Well past the start of the stream, so it would be reported if it did not follow the old
    // event in the same batch.
    after.id = streams[0].sinceWhen + 1000000;
    // Both are dropped: the old event ends the handling of its batch, and what comes after it is
    // lost with it.
    EXPECT_TRUE(eventsOf({old, after}).empty());
    FsEvent later = after;
    later.path = dir + "/later";
    // Has the same id as the dropped event but a batch of its own, and is reported. So it was the
    // batch that was cut short, not the stream.
    EXPECT_EQ(eventsOf({later}), std::vector<std::string>{"ChildRemoved later"});
    CoFileMonitor::removePath(watched, &second);
}

TEST_F(MacFileMonitor, TheStreamCoversEveryWatchedPathOnceAndIsRebuiltWhenTheyChange) {
    EXPECT_EQ(macosxStandIn::streams().size(), 1u);
    const macosxStandIn::StreamState first = macosxStandIn::streams().front();
    EXPECT_EQ(first.paths, std::vector<std::string>{dir});
    // The first stream has no earlier one to continue from, so it starts at the present.
    EXPECT_EQ(first.sinceWhen, kFSEventStreamEventIdSinceNow);
    EXPECT_DOUBLE_EQ(first.latency, 0.5);
    EXPECT_EQ(first.flags, 0x12u);
    EXPECT_TRUE(first.started && first.scheduled);

    const std::string sub = dir + "/sub";
    const std::string sibling = dir + "-b";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
    Recorder inner;
    Recorder beside;
    // The number of streams made so far, to tell a rebuilt stream from one that was kept, since
    // either way just one is there.
    const int created = macosxStandIn::streamsCreated();
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &inner, nullptr));
    ASSERT_EQ(macosxStandIn::streams().size(), 1u);
    // The subdirectory is covered by its parent.
    EXPECT_EQ(macosxStandIn::streams().front().paths, std::vector<std::string>{dir});
    ASSERT_TRUE(CoFileMonitor::addPath(sibling, &beside, nullptr));
    // Two additions, two new streams: the stream is rebuilt even for sub, whose addition leaves
    // the list of paths as it was.
    EXPECT_EQ(macosxStandIn::streamsCreated(), created + 2);
    ASSERT_EQ(macosxStandIn::streams().size(), 1u);
    // Each path is compared with the last one kept only: "dir-b" sorts between "dir" and
    // "dir/sub", so the subdirectory is kept as well.
    EXPECT_EQ(macosxStandIn::streams().front().paths,
              (std::vector<std::string>{dir, sibling, sub}));

    // Each path has its own recorder. For the recorder of dir, x lies two levels down and y is
    // outside, so neither event may turn up in the later eventsOf.
    macosxStandIn::deliverFsEvents(
        {event(sub + "/x", kRemoved | kIsFile), event(sibling + "/y", kRemoved | kIsFile)});
    ASSERT_TRUE(inner.waitFor(1));
    ASSERT_TRUE(beside.waitFor(1));
    EXPECT_EQ(inner.events(), std::vector<std::string>{"ChildRemoved x"});
    EXPECT_EQ(beside.events(), std::vector<std::string>{"ChildRemoved y"});

    CoFileMonitor::removePath(sibling, &beside);
    // Polled rather than read at once, because the delivery above may still hold the stream that
    // this removal replaced.
    std::vector<macosxStandIn::StreamState> streams = streamsOnceAtMost(1);
    ASSERT_EQ(streams.size(), 1u);
    // With the sibling gone, sub follows dir directly in the sorted order and is covered by it
    // again.
    EXPECT_EQ(streams.front().paths, std::vector<std::string>{dir});
    // The rebuilt stream delivers.
    EXPECT_EQ(eventsOf({event(dir + "/z", kRemoved | kIsFile)}),
              std::vector<std::string>{"ChildRemoved z"});
    CoFileMonitor::removePath(sub, &inner);
    streams = streamsOnceAtMost(1);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.front().paths, std::vector<std::string>{dir});
    EXPECT_TRUE(streams.front().started);
    ::rmdir(sibling.c_str());
}

TEST_F(MacFileMonitor, AWatchedFileReportsItsOwnChangesUnderItsOwnName) {
    const std::string file = dir + "/network.cfg";
    // The file has to exist before it is watched, since adding a missing path fails.
    writeFile(file, "[Local]\n");
    Recorder own;
    ASSERT_TRUE(CoFileMonitor::addPath(file, &own, nullptr));
    macosxStandIn::deliverFsEvents({event(file, kModified | kIsFile)});
    ASSERT_TRUE(own.waitFor(1));
    // The name is that of the watched file itself, as with a watched directory that changes.
    EXPECT_EQ(own.events(), std::vector<std::string>{"Modified network.cfg"});
    // The recorder is a local and is gone before TearDown runs, so its registration has to end
    // here.
    CoFileMonitor::removePath(file, &own);
}

TEST_F(MacFileMonitor, TwoRegistrationsOfOneNotifierNeedTwoRemovals) {
    const std::string sub = dir + "/twice";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    Recorder twice;
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &twice, nullptr));
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &twice, nullptr));
    macosxStandIn::deliverFsEvents({event(sub + "/a", kRemoved | kIsFile)});
    // One event comes twice, once for each registration of the same notifier.
    ASSERT_TRUE(twice.waitFor(2));
    EXPECT_EQ(twice.events(), (std::vector<std::string>{"ChildRemoved a", "ChildRemoved a"}));
    CoFileMonitor::removePath(sub, &twice);
    macosxStandIn::deliverFsEvents({event(sub + "/b", kRemoved | kIsFile)});
    // After one removal the next event adds a single call, 2 + 1 = 3.
    ASSERT_TRUE(twice.waitFor(3));
    CoFileMonitor::removePath(sub, &twice);
    // Nothing is expected for c, and that cannot be waited for. The sentinel shows that the event
    // has been handled, so a count still at 3 means that c was not reported.
    eventsOf({event(sub + "/c", kRemoved | kIsFile)});
    EXPECT_EQ(twice.events().size(), 3u);
}

// Removes its own registration when it is told of the first event.
class LeavesAtOnce : public Recorder {
public:
    explicit LeavesAtOnce(std::string path) : _path(std::move(path)) {}
    void notify(const Event& event) override {
        // Records first. The base method has released its lock by the time it returns, so the
        // removal below runs without it.
        Recorder::notify(event);
        // The exchange lets just the first call through, so the registration is removed once even
        // if another event arrives.
        if (!_left.exchange(true))
            CoFileMonitor::removePath(_path, this);
    }

private:
    std::string _path;
    std::atomic<bool> _left{false};
};

TEST_F(MacFileMonitor, ANotifierMayLeaveWhileItIsToldAndTheOthersAreStillTold) {
    const std::string sub = dir + "/shared";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    // Registered before the two others, so that its removal during the delivery would show if it
    // made the monitor pass over one of them.
    LeavesAtOnce leaving(sub);
    Recorder first;
    Recorder second;
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &leaving, nullptr));
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &first, nullptr));
    ASSERT_TRUE(CoFileMonitor::addPath(sub, &second, nullptr));
    macosxStandIn::deliverFsEvents({event(sub + "/a", kRemoved | kIsFile)});
    // Sent when the first notifier may already have left; the sentinel then shows that b has been
    // handled for all of them.
    eventsOf({event(sub + "/b", kRemoved | kIsFile)});
    EXPECT_EQ(leaving.events(), std::vector<std::string>{"ChildRemoved a"});
    for (Recorder* staying : {&first, &second}) {
        ASSERT_TRUE(staying->waitFor(2));
        EXPECT_EQ(staying->events(),
                  (std::vector<std::string>{"ChildRemoved a", "ChildRemoved b"}));
    }
    // Only these two are removed: the third took itself out when it was told of a.
    CoFileMonitor::removePath(sub, &first);
    CoFileMonitor::removePath(sub, &second);
}

TEST_F(MacFileMonitor, PathsThatCannotBeWatched) {
    std::string error;
    // The root is accepted, but the stream keeps its one path: watching it adds nothing to what
    // the service is asked for.
    EXPECT_TRUE(CoFileMonitor::addPath("/", &recorder, &error));
    EXPECT_EQ(macosxStandIn::streams().front().paths, std::vector<std::string>{dir});
    const std::string missing = dir + "/missing";
    EXPECT_FALSE(CoFileMonitor::addPath(missing, &recorder, &error));
    // Tests that the text starts this way: rfind with position 0 can match only at the beginning.
    EXPECT_EQ(error.rfind("Could not watch '" + missing + "': ", 0), 0u) << error;
    const std::string reason = std::strerror(ENOENT);
    // The text must end with the system's reason. The size is compared first, because the
    // subtraction would wrap around if the text were the shorter one.
    EXPECT_TRUE(error.size() > reason.size() &&
                error.compare(error.size() - reason.size(), reason.size(), reason) == 0)
        << error;
    EXPECT_FALSE(CoFileMonitor::addPath(dir, nullptr, &error));
    EXPECT_EQ(error, "Invalid notifier");

    test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    test::CollectingRouter router;
    // Removing a path that was never watched posts nothing, while a stranger to a watched path is
    // reported. That is why exactly one message is expected below.
    CoFileMonitor::removePath(dir + "/sub-never-watched", &recorder);
    Recorder stranger;
    CoFileMonitor::removePath(dir, &stranger);
    std::vector<std::string> texts;
    for (const CoMsg::Msg& msg : router.msgs())
        texts.push_back(msg.text());
    EXPECT_EQ(texts, std::vector<std::string>{"Could not find notifier for '" + dir + "'"});
    EXPECT_TRUE(macosxStandIn::streams().front().started);
}

TEST_F(MacFileMonitor, AStreamThatCannotBeMadeOrStartedFailsTheWatch) {
    const std::string sub = dir + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const struct {
        macosxStandIn::Call call;
        const char* error;
    } cases[] = {
        {macosxStandIn::Call::FSEventStreamCreate, "Could not create notifier stream."},
        {macosxStandIn::Call::FSEventStreamStart, "Could not start notifier stream"},
    };
    for (const auto& c : cases) {
        Recorder failing;
        // Makes the chosen call fail for the stream that the next addPath builds.
        macosxStandIn::failCall(c.call, 1);
        test::CollectingRouter router;
        EXPECT_FALSE(CoFileMonitor::addPath(sub, &failing, nullptr)) << c.error;
        // The stream for dir is gone as well: it was given up for the new one, and the new one
        // failed.
        EXPECT_TRUE(macosxStandIn::streams().empty()) << c.error;
        bool reported = false;
        // The error argument is null here, so the reason is looked for among the posted messages.
        for (const CoMsg::Msg& msg : router.msgs())
            reported = reported || msg.text() == c.error;
        EXPECT_TRUE(reported) << c.error;
        // The call has to work again before the removal, which builds a stream through it.
        macosxStandIn::failCall(c.call, 0);
        // The registration stays: the next removal rebuilds the stream without it.
        CoFileMonitor::removePath(sub, &failing);
        ASSERT_EQ(macosxStandIn::streams().size(), 1u);
        EXPECT_EQ(macosxStandIn::streams().front().paths, std::vector<std::string>{dir});
    }
}

// Uses no fixture, because SetUp would start the monitor and the first check needs it not started.
TEST(MacFileMonitorLifecycle, StopAndStartKeepTheRegistrationsWithoutAStream) {
    macosxStandIn::reset();
    test::TempDir temp;
    const std::string dir = realPathOf(temp.path());
    Recorder recorder;
    EXPECT_FALSE(CoFileMonitor::addPath(dir, &recorder, nullptr)) << "not started";
    CoFileMonitor::start();
    ASSERT_TRUE(CoFileMonitor::addPath(dir, &recorder, nullptr));
    CoFileMonitor::stop();
    EXPECT_TRUE(macosxStandIn::streams().empty());
    CoFileMonitor::start();
    // Starting again does not bring the stream back by itself; the next change of the watched
    // paths does.
    EXPECT_TRUE(macosxStandIn::streams().empty());
    test::TempDir other;
    Recorder second;
    ASSERT_TRUE(CoFileMonitor::addPath(realPathOf(other.path()), &second, nullptr));
    ASSERT_EQ(macosxStandIn::streams().size(), 1u);
    // Both directories are covered, though only the second was added since the restart: the first
    // registration outlived the stop.
    EXPECT_EQ(macosxStandIn::streams().front().paths.size(), 2u);
    macosxStandIn::deliverFsEvents({event(dir + "/z", kRemoved | kIsFile)});
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"ChildRemoved z"});
    // Both removals come before the recorders go out of scope, because stopping the monitor does
    // not drop registrations.
    CoFileMonitor::removePath(dir, &recorder);
    CoFileMonitor::removePath(realPathOf(other.path()), &second);
    CoFileMonitor::stop();
}

}  // namespace
}  // namespace Vantle
