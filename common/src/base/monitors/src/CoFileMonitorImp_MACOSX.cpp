// The macOS file monitor: one FSEvents stream over every watched path, rebuilt whenever
// the set of paths changes and scheduled on the run loop of the thread
// "CoFileMonitor (runloop) (Vantle)"; a second thread, "CoFileMonitor (create) (Vantle)",
// confirms new files once their size has stopped changing.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CoConditionSignal.h"
#include "CoException.h"
#include "CoFileMonitor.h"
#include "CoFilePath.h"
#include "CoLock.h"
#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "CoThread.h"
#include "CoThreadMgr.h"
#include "StringUtil.h"
#include "envVar.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Switches on the trace messages for streams, events and sizes; off unless the environment sets
// it.
EnvVar<bool> s_debug("ZK_FILE_MONITOR_DEBUG", false);
RegEnvVar<bool> s_debugReg(__FILE__, s_debug);

// FSEvents may gather events for this many seconds before it delivers a batch. With the NoDefer
// flag used in restartStream, the first event after a quiet spell comes at once and those that
// follow are gathered.
constexpr CFTimeInterval kLatencySeconds = 0.5;
// Milliseconds between two looks of the create thread at the pending files, so also the time a
// file's size has to hold still between two passes.
constexpr int kDelayedCreateMs = 500;

// Any of these is a change of the item itself; these others need nothing more.
constexpr FSEventStreamEventFlags kModifiedMask =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged |
    kFSEventStreamEventFlagMount | kFSEventStreamEventFlagUnmount |
    kFSEventStreamEventFlagItemInodeMetaMod | kFSEventStreamEventFlagItemModified |
    kFSEventStreamEventFlagItemFinderInfoMod | kFSEventStreamEventFlagItemChangeOwner |
    kFSEventStreamEventFlagItemXattrMod;
// An event with a bit from neither mask is reported as unhandled at the end of handle. The two
// masks share no bit, and the assert pins their values, so adding a flag to either means changing
// the number there too.
constexpr FSEventStreamEventFlags kHandledMask =
    kFSEventStreamEventFlagHistoryDone | kFSEventStreamEventFlagItemCreated |
    kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemRenamed |
    kFSEventStreamEventFlagItemCloned;
static_assert(kModifiedMask == 0xF4E1 && kHandledMask == 0x400B10, "the event masks");

// The names of the flag bits from the lowest up.
const char* const kFlagNames[] = {
    "MustScanSubDirs",
    "UserDropped",
    "KernelDropped",
    "EventIdsWrapped",
    "HistoryDone",
    "RootChanged",
    "Mount",
    "Unmount",
    "ItemCreated",
    "ItemRemoved",
    "ItemInodeMetaMod",
    "ItemRenamed",
    "ItemModified",
    "ItemFinderInfoMod",
    "ItemChangeOwner",
    "ItemXattrMod",
    "ItemIsFile",
    "ItemIsDir",
    "ItemIsSymlink",
    "OwnEvent",
    "ItemIsHardlink",
    "ItemIsLastHardlink",
    "ItemCloned",
};

// Relies on kFlagNames being in bit order, with no gaps. 0x11000 has bits 12 and 16 set and gives
// "[ ItemModified ItemIsFile ]"; 0 gives "[ ]". Bits above the table are left out of the text.
std::string flagNames(FSEventStreamEventFlags flags) {
    std::string text = "[ ";
    for (size_t bit = 0; bit < sizeof kFlagNames / sizeof *kFlagNames; ++bit) {
        if ((flags & (1u << bit)) != 0) {
            text += kFlagNames[bit];
            text += ' ';
        }
    }
    return text + "]";
}

const char* kindName(int kind) {
    switch (kind) {
        case CoFileMonitor::Event::Modified:
            return "Modified";
        case CoFileMonitor::Event::ChildAdded:
            return "ChildAdded";
        case CoFileMonitor::Event::ChildRemoved:
            return "ChildRemoved";
        default:
            return "";
    }
}

// lstat of an item: whether it exists and its size. A failure other than a missing item
// counts as existing.
bool look(const std::string& path, int64_t& size) {
    // lstat rather than stat, so a symbolic link is looked at itself: a link whose target is
    // missing still exists here. After a failure the size stays 0.
    struct stat info {};
    bool exists = true;
    size = 0;
    if (::lstat(path.c_str(), &info) == 0) {
        size = static_cast<int64_t>(info.st_size);
    } else if (errno == ENOENT) {
        exists = false;
    } else {
        CO_MSG_ERROR("Could not stat %s: %s", path.c_str(), StringUtil::errnoText(errno).c_str());
    }
    if (s_debug.getValue())
        CO_MSG_USER("%s exists=%d size=%d", path.c_str(), exists ? 1 : 0, static_cast<int>(size));
    return exists;
}

// A wake-up that is remembered until the woken thread takes it.
class WakeUp {
public:
    // The flag is set under the same lock that the waiters test it under, so a signal sent just
    // before a thread starts to wait is not lost. Several signals before the next wait count as
    // one.
    void signal() {
        _signal.lock();
        _pending = true;
        _signal.signal();
        _signal.unlock();
    }
    // Until woken, or `stopped` says so.
    void wait(const std::atomic<bool>& stopped) {
        // A wake-up of the condition alone is not enough to leave the loop, since the flag or
        // `stopped` must say so. Whoever sets `stopped` has to call signal afterwards, or a thread
        // already waiting would not look at it again.
        _signal.lock();
        while (!_pending && !stopped.load())
            _signal.waitForSignal();
        _pending = false;
        _signal.unlock();
    }
    // At most `ms` milliseconds.
    void waitFor(int ms, const std::atomic<bool>& stopped) {
        _signal.lock();
        // waitForSignal gets the address of ms, and the loop depends on it counting the time down:
        // a wake-up without a pending signal waits on only for what is left.
        while (!_pending && !stopped.load() && ms > 0)
            _signal.waitForSignal(&ms);
        _pending = false;
        _signal.unlock();
    }

private:
    CoConditionSignal _signal;
    bool _pending = false;
};

// _mutex guards _notifiers, _streamMutex guards _stream and _pendingMutex guards _pendingFiles.
// _pendingMutex is released before notify is called, so it is not held while notifiers run.
class CoFileMonitorMac : public CoFileMonitorImp {
public:
    CoFileMonitorMac() = default;
    ~CoFileMonitorMac() override;

    void stop() override;
    void start() override;
    bool addPath(const std::string& path, CoFileMonitor::Notifier* notifier,
                 std::string* error) override;
    void removePath(const std::string& path, CoFileMonitor::Notifier* notifier) override;

    FSEventStreamEventId getStartEventId() const { return _startEventId.load(); }

private:
    using Notifier = CoFileMonitor::Notifier;

    bool restartStream();
    // The current stream with a reference of its own, or null.
    FSEventStreamRef currentStream();
    FSEventStreamRef takeStream();
    bool currentStreamExists();
    void listPathsNoLock() const;

    static void executeRunLoop(void* monitor);
    static void executeDelayedCreate(void* monitor);
    void runLoop();
    void delayedCreate();
    static void callback(ConstFSEventStreamRef stream, void* info, size_t count, void* paths,
                         const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]);
    void handle(FSEventStreamEventId id, FSEventStreamEventFlags flags, const std::string& path,
                bool& skipRest);
    void gone(const std::string& path);
    void notify(int kind, const std::string& path);

    // Keyed by resolved path. The notifiers are plain pointers that the monitor does not own: they
    // must stay alive until removed. A notifier added twice for a path is listed twice, is called
    // twice for an event and needs two removals.
    std::unordered_map<std::string, std::vector<Notifier*>> _notifiers;
    // notify calls the notifiers with this held, and they may come back into addPath or removePath
    // on the same thread, so the lock has to admit being taken again by its holder.
    CoMutex _mutex{true};
    std::atomic<bool> _stopped{false};
    // Swapped under _streamMutex (never held while events are handled), so that a caller
    // that flushes the stream outside _mutex holds a reference of its own.
    FSEventStreamRef _stream = nullptr;
    std::mutex _streamMutex;
    WakeUp _runLoopSignal;
    std::unique_ptr<CoThread> _runLoopThread;
    // Published by the run-loop thread with a reference, taken by stop or at its end.
    std::atomic<CFRunLoopRef> _runLoop{nullptr};
    // Starts at zero: start waits on it until the run-loop thread has published _runLoop.
    CoLock _startGate{0};
    // Where the next stream begins, and the bound below which handle drops events as history.
    std::atomic<FSEventStreamEventId> _startEventId{0};
    // New files whose size may still be changing, with the size last seen. An entry leaves when
    // two looks agree on the size or when the file is gone.
    std::unordered_map<std::string, int64_t> _pendingFiles;
    CoMutex _pendingMutex{false};
    std::unique_ptr<CoThread> _delayedCreateThread;
    WakeUp _delayedCreateSignal;
};

CoFileMonitorMac::~CoFileMonitorMac() {
    stop();
}

FSEventStreamRef CoFileMonitorMac::currentStream() {
    std::lock_guard<std::mutex> guard(_streamMutex);
    if (_stream != nullptr)
        FSEventStreamRetain(_stream);
    return _stream;
}

bool CoFileMonitorMac::currentStreamExists() {
    std::lock_guard<std::mutex> guard(_streamMutex);
    return _stream != nullptr;
}

// Hands the monitor's own reference to the caller, who must invalidate and release the stream. As
// the member is cleared under the lock, stop and restartStream can't both end up releasing the
// same stream.
FSEventStreamRef CoFileMonitorMac::takeStream() {
    std::lock_guard<std::mutex> guard(_streamMutex);
    FSEventStreamRef stream = _stream;
    _stream = nullptr;
    return stream;
}

// Must follow a stop or be the first call, because both thread pointers have to be empty. No
// stream is built here: that happens when addPath or removePath calls restartStream.
void CoFileMonitorMac::start() {
    _stopped.store(false);
    ZK_TSY_ASSERT(_runLoopThread.get() == 0);
    ZK_TSY_ASSERT(_delayedCreateThread.get() == 0);
    _runLoopThread.reset(CoThreadMgr::createThread(
        "CoFileMonitor (runloop) (Vantle)", "CoFileMonitor (runloop) (Vantle)",
        CoThread::UNMANAGED_THREAD, &CoFileMonitorMac::executeRunLoop, this));
    _delayedCreateThread.reset(CoThreadMgr::createThread(
        "CoFileMonitor (create) (Vantle)", "CoFileMonitor (create) (Vantle)",
        CoThread::UNMANAGED_THREAD, &CoFileMonitorMac::executeDelayedCreate, this));
    // Without this wait, an addPath right after start could find no run loop yet and return false.
    _startGate.get();
}

// Repeated calls return at once through the exchange. It waits for both threads, so it must not be
// called from either of them, which rules out calling it inside a notifier.
void CoFileMonitorMac::stop() {
    if (_stopped.exchange(true))
        return;
    // The flag is already set at this point, and restartStream reads it after publishing a stream.
    // Whichever of the two comes second therefore finds the stream and takes it down.
    if (FSEventStreamRef stream = takeStream()) {
        if (CFRunLoopRef loop = _runLoop.load())
            FSEventStreamUnscheduleFromRunLoop(stream, loop, kCFRunLoopDefaultMode);
        FSEventStreamStop(stream);
        FSEventStreamInvalidate(stream);
        FSEventStreamRelease(stream);
    }
    // The exchange decides who drops the reference to the loop: if the run-loop thread has already
    // taken it at its end, this finds null and leaves the loop alone.
    if (CFRunLoopRef loop = _runLoop.exchange(nullptr)) {
        CFRunLoopStop(loop);
        CFRelease(loop);
    }
    // Needed for a thread that is waiting for a stream instead of running the loop; CFRunLoopStop
    // does not wake that wait.
    _runLoopSignal.signal();
    if (_runLoopThread != nullptr) {
        _runLoopThread->wait();
        _runLoopThread.reset();
    }
    _delayedCreateSignal.signal();
    if (_delayedCreateThread != nullptr) {
        _delayedCreateThread->wait();
        _delayedCreateThread.reset();
    }
}

// Walks _notifiers, so the caller must hold _mutex.
void CoFileMonitorMac::listPathsNoLock() const {
    CO_MSG_USER("Monitoring FS events on %d paths", static_cast<int>(_notifiers.size()));
    for (const auto& entry : _notifiers)
        CO_MSG_USER("Monitoring FS events on %s", entry.first.c_str());
}

bool CoFileMonitorMac::addPath(const std::string& path, Notifier* notifier, std::string* error) {
    // There is a run loop only between start and stop; outside that time no path can be added.
    if (_runLoop.load() == nullptr)
        return false;
    if (notifier == nullptr) {
        if (error != nullptr)
            *error = "Invalid notifier";
        else
            CO_MSG_ERROR("Invalid notifier");
        ZK_TSY_ASSERT(notifier);
        return false;
    }
    std::string real;
    try {
        // FSEvents reports resolved paths, and notify looks them up as they come. A watch on /tmp
        // must therefore be kept as /private/tmp, or its events would match no entry.
        real = CoFilePath(path).realPath().path();
    } catch (const CoException& e) {
        std::string text;
        if (CoFilePath(path).exists()) {
            text = "Could not resolve '" + path + "' symlink: " + e.what();
            ZK_TSY_ASSERT(!"Could not resolve symlink");
        } else {
            text = "Could not watch '" + path + "': " + e.what();
        }
        if (error != nullptr)
            *error = text;
        else
            CO_MSG_ERROR("%s", text.c_str());
        return false;
    }
    // The root directory is accepted but not registered, so no stream covers it and no notifier is
    // called for it. removePath passes over it in the same way.
    if (real == "/")
        return true;

    // The new stream goes on from the last event the old one handed over.
    _startEventId.store(kFSEventStreamEventIdSinceNow);
    if (FSEventStreamRef old = currentStream()) {
        _startEventId.store(FSEventStreamGetLatestEventId(old));
        // Waits until the events still held by the old stream have been through the callback.
        // notify needs _mutex for them on the run-loop thread, so this has to come before the
        // guard below; waiting with the mutex held would block both threads.
        FSEventStreamFlushSync(old);
        FSEventStreamStop(old);
        FSEventStreamRelease(old);
    }

    CoMutexGuard guard(_mutex);
    _notifiers[real].push_back(notifier);
    if (!restartStream())
        return false;
    // The run-loop thread may be waiting because it had nothing to run. If it is running the loop
    // already, the signal stays pending and costs one extra run later, which returns at once when
    // nothing is scheduled.
    _runLoopSignal.signal();
    if (s_debug.getValue())
        listPathsNoLock();
    return true;
}

void CoFileMonitorMac::removePath(const std::string& path, Notifier* notifier) {
    if (notifier == nullptr) {
        CO_MSG_ERROR("Invalid notifier");
        ZK_TSY_ASSERT(notifier);
        return;
    }
    std::string real;
    try {
        real = CoFilePath(path).realPath().path();
    } catch (const CoException& e) {
        if (CoFilePath(path).exists()) {
            CO_MSG_ERROR("Could not resolve '%s' symlink: %s", path.c_str(), e.what());
            ZK_TSY_ASSERT(!"Could not resolve symlink");
        }
        return;
    }
    if (real == "/")
        return;

    // Stopped for the change, and started again afterwards unless it is rebuilt.
    FSEventStreamRef stopped = currentStream();
    if (stopped != nullptr) {
        // Asks for the flush without waiting for it, unlike addPath.
        FSEventStreamFlushAsync(stopped);
        FSEventStreamStop(stopped);
    }
    {
        CoMutexGuard guard(_mutex);
        auto entry = _notifiers.find(real);
        if (entry == _notifiers.end()) {
            CO_MSG_NOTICE("Could not find any notifier to remove for '%s'", real.c_str());
        } else {
            std::vector<Notifier*>& list = entry->second;
            auto nIt = std::find(list.begin(), list.end(), notifier);
            if (nIt == list.end()) {
                CO_MSG_ERROR("Could not find notifier for '%s'", real.c_str());
                ZK_TSY_ASSERT(nIt != list.end());
            } else {
                // Takes out one occurrence. While others remain for this path, the set of paths is
                // unchanged, so the same stream is simply started again at the end.
                list.erase(nIt);
                if (list.empty()) {
                    _notifiers.erase(entry);
                    if (stopped != nullptr) {
                        // The extra reference goes before the rebuild, and the null keeps the code
                        // at the end from starting a stream that restartStream has invalidated.
                        FSEventStreamRelease(stopped);
                        stopped = nullptr;
                    }
                    // The old stream may have been the last on the loop, which then
                    // ended its run: the new one needs the loop run again.
                    if (restartStream() && currentStreamExists())
                        _runLoopSignal.signal();
                    if (s_debug.getValue())
                        listPathsNoLock();
                }
            }
        }
    }
    if (stopped != nullptr) {
        FSEventStreamStart(stopped);
        FSEventStreamRelease(stopped);
    }
}

// The caller must hold _mutex, as the paths are read from _notifiers, and must have stopped the
// old stream. With no paths left it returns true without a stream, which is why removePath also
// asks currentStreamExists before it signals.
bool CoFileMonitorMac::restartStream() {
    if (FSEventStreamRef old = takeStream()) {
        if (CFRunLoopRef loop = _runLoop.load())
            FSEventStreamUnscheduleFromRunLoop(old, loop, kCFRunLoopDefaultMode);
        FSEventStreamInvalidate(old);
        FSEventStreamRelease(old);
    }
    if (_notifiers.empty())
        return true;

    // A path below one kept before it is covered by that one.
    std::vector<std::string> sorted;
    for (const auto& entry : _notifiers)
        sorted.push_back(entry.first);
    // Sorting puts a directory ahead of the paths below it, so a parent is kept before its
    // children are tested.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> kept;
    for (const std::string& candidate : sorted) {
        if (!kept.empty()) {
            const std::string& root = kept.back();
            ZK_TSY_ASSERT(root != candidate && "root != leaf");
            // The separator test keeps siblings with a common beginning apart. With "/a", "/a/b"
            // and "/ab", the second has '/' at index 2 and is dropped, while the third has 'b'
            // there and is kept. A dropped path still gets its events: the stream reports
            // everything below "/a", and notify searches _notifiers, not this list.
            if (root.size() < candidate.size() && candidate.compare(0, root.size(), root) == 0 &&
                CoFilePath::isPathSeparator(candidate[root.size()])) {
                if (s_debug.getValue())
                    CO_MSG_USER("Discarding duplicated path %s [Covered by %s]", candidate.c_str(),
                                root.c_str());
                continue;
            }
        }
        kept.push_back(candidate);
    }

    CFMutableArrayRef paths = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const std::string& kept1 : kept) {
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, kept1.c_str(), kCFStringEncodingUTF8);
        if (text != nullptr) {
            // The array retains the string, so the local reference is released right after. A path
            // that can't be read as UTF-8 yields null and is left out of the stream.
            CFArrayAppendValue(paths, text);
            CFRelease(text);
        }
    }
    // The callback gets `this` as a bare pointer with no retain or release, so the monitor must
    // outlive the stream.
    FSEventStreamContext context = {0, this, nullptr, nullptr, nullptr};
    // FileEvents makes the stream report single files and set the Item flags that handle depends
    // on; without it only directories are reported. As CF types are not asked for, the paths reach
    // the callback as an array of C strings.
    FSEventStreamRef stream = FSEventStreamCreate(
        kCFAllocatorDefault, &CoFileMonitorMac::callback, &context, paths, _startEventId.load(),
        kLatencySeconds, kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagFileEvents);
    CFRelease(paths);
    if (stream == nullptr) {
        CO_MSG_ERROR("Could not create notifier stream.");
        ZK_TSY_ASSERT(!"Could not create notifier stream");
        return false;
    }
    // A monitor stopped meanwhile has no loop to run the stream on.
    CFRunLoopRef loop = _runLoop.load();
    if (loop != nullptr)
        FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
    if (loop == nullptr || !FSEventStreamStart(stream)) {
        CO_MSG_ERROR("Could not start notifier stream");
        ZK_TSY_ASSERT(!"Could not start notifier stream");
        FSEventStreamInvalidate(stream);
        FSEventStreamRelease(stream);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_streamMutex);
        _stream = stream;
    }
    // A stop that took the stream before this one was published left it on the loop, which
    // would then run on after the stop: it goes now (invalidating takes it off the loop).
    if (_stopped.load()) {
        if (FSEventStreamRef late = takeStream()) {
            FSEventStreamStop(late);
            FSEventStreamInvalidate(late);
            FSEventStreamRelease(late);
        }
    }
    return true;
}

// The thread was given a CoFileMonitorMac pointer as void*, so it has to be cast back to that same
// type. The assert admits only the monitor that get returns.
void CoFileMonitorMac::executeRunLoop(void* monitor) {
    ZK_HARD_ASSERT(monitor == static_cast<CoFileMonitorImp*>(CoFileMonitorImp::get()));
    static_cast<CoFileMonitorMac*>(monitor)->runLoop();
}

void CoFileMonitorMac::runLoop() {
    ZK_TSY_ASSERT(_runLoop.load() == 0);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    // Retained because stop uses the loop from another thread. It is stored before the gate is
    // released, so start returns with the loop in place.
    _runLoop.store(static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(loop))));
    _startGate.release();
    while (!_stopped.load()) {
        if (s_debug.getValue())
            CO_MSG_USER("FS event thread - Waiting for signal");
        _runLoopSignal.wait(_stopped);
        if (_stopped.load())
            break;
        if (s_debug.getValue())
            CO_MSG_USER("FS event thread - Starting run loop");
        // Until stop, or until no stream is scheduled any more: stop takes the stream off
        // the loop before it stops the loop, so a stop that comes before the run begins
        // leaves it nothing to run.
        CFRunLoopRun();
        if (s_debug.getValue())
            CO_MSG_USER("FS event thread - Finished run loop");
    }
    if (CFRunLoopRef mine = _runLoop.exchange(nullptr))
        CFRelease(mine);
}

// Runs on the run-loop thread for a batch of events. Once handle meets an event from before the
// start id, the rest of the batch is dropped with it.
void CoFileMonitorMac::callback(ConstFSEventStreamRef, void* info, size_t count, void* paths,
                                const FSEventStreamEventFlags flags[],
                                const FSEventStreamEventId ids[]) {
    auto* monitor = static_cast<CoFileMonitorMac*>(info);
    char** texts = static_cast<char**>(paths);
    bool skipRest = false;
    for (size_t i = 0; i < count && !skipRest; ++i)
        monitor->handle(ids[i], flags[i], texts[i] != nullptr ? texts[i] : "", skipRest);
}

void CoFileMonitorMac::handle(FSEventStreamEventId id, FSEventStreamEventFlags flags,
                              const std::string& path, bool& skipRest) {
    if (s_debug.getValue())
        CO_MSG_USER("Received FS event %lld - %s - 0x%x %s", static_cast<long long>(id),
                    path.c_str(), static_cast<unsigned>(flags), flagNames(flags).c_str());
    const FSEventStreamEventId start = getStartEventId();
    if ((flags & kFSEventStreamEventFlagHistoryDone) != 0) {
        ZK_TSY_ASSERT(id >= start && "eventId >= imp->getStartEventId()");
    } else if (start != kFSEventStreamEventIdSinceNow && id < start) {
        if (s_debug.getValue())
            CO_MSG_USER("Ignored History event.");
        skipRest = true;
        return;
    }

    // One event can carry flags gathered from several changes, such as created and removed
    // together, so the disk decides. A rename is reported for both names: the old one no longer
    // exists and goes to gone, the new one is handled as an added item.
    if ((flags & (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed)) != 0) {
        int64_t size = 0;
        const bool exists = look(path, size);
        const bool modifiedInPlace = (flags & kFSEventStreamEventFlagItemModified) != 0 &&
                                     (flags & kFSEventStreamEventFlagItemRemoved) == 0 &&
                                     (flags & kFSEventStreamEventFlagItemRenamed) == 0;
        if (!exists && !modifiedInPlace) {
            gone(path);
            return;
        }
        bool complete = false;
        if ((flags & kFSEventStreamEventFlagItemIsFile) != 0) {
            CoMutexGuard guard(_pendingMutex);
            auto pending = _pendingFiles.find(path);
            if (pending == _pendingFiles.end()) {
                // For sizes 10, 40 and 40 in successive events, the first stores 10, the second
                // stores 40 and returns without a notification, and the third matches, drops the
                // entry and sends ChildAdded and Modified. Directories and links skip this block.
                _pendingFiles.emplace(path, size);
            } else if (pending->second == size) {
                _pendingFiles.erase(pending);
                complete = true;
            } else {
                pending->second = size;
                return;
            }
        }
        notify(CoFileMonitor::Event::ChildAdded, path);
        if (complete)
            notify(CoFileMonitor::Event::Modified, path);
    } else if ((flags & kFSEventStreamEventFlagItemRemoved) != 0) {
        gone(path);
        return;
    }

    if ((flags & kModifiedMask) != 0) {
        // While a file is pending its changes are held back; the Modified sent once its size has
        // settled stands for them.
        bool pending = false;
        {
            CoMutexGuard guard(_pendingMutex);
            pending = _pendingFiles.count(path) != 0;
        }
        if (!pending)
            notify(CoFileMonitor::Event::Modified, path);
    } else if ((flags & kHandledMask) == 0) {
        CO_MSG_WARN("Unhandled FS event %lld - %s - 0x%x %s", static_cast<long long>(id),
                    path.c_str(), static_cast<unsigned>(flags), flagNames(flags).c_str());
        ZK_TSY_ASSERT(!"Unhandled event type!");
    }
}

// An item that is gone: a file still pending is announced before its removal.
void CoFileMonitorMac::gone(const std::string& path) {
    bool wasPending = false;
    {
        CoMutexGuard guard(_pendingMutex);
        wasPending = _pendingFiles.erase(path) != 0;
    }
    if (wasPending)
        notify(CoFileMonitor::Event::ChildAdded, path);
    notify(CoFileMonitor::Event::ChildRemoved, path);
}

// Called from the run-loop and create threads, with _mutex keeping their calls apart. As it is
// held until the last notifier returns, a removePath on another thread waits for the calls in
// progress.
void CoFileMonitorMac::notify(int kind, const std::string& path) {
    const CoFilePath file(path);
    const std::string name = file.baseName();
    CoMutexGuard guard(_mutex);
    // The item's own watch comes first, then its directory's. With "/w" watched, "/w/a.txt" goes
    // to the notifiers of "/w" with the name "a.txt", but "/w/sub/b" is ignored although the
    // stream reports it. If "/w/sub" is watched too, an event on "/w/sub" itself goes only to its
    // own notifiers.
    auto watched = _notifiers.find(path);
    if (watched == _notifiers.end())
        watched = _notifiers.find(file.directoryName());
    const bool forward = watched != _notifiers.end();
    if (s_debug.getValue())
        CO_MSG_USER("%s FS event - %s - %s - %s", forward ? "Forward" : "Ignore", path.c_str(),
                    kindName(kind), name.c_str());
    if (!forward)
        return;
    // A copy: a notifier may add or remove paths on this thread.
    const std::vector<Notifier*> notifiers = watched->second;
    const CoFileMonitor::Event event{static_cast<CoFileMonitor::Event::Type>(kind), name};
    for (Notifier* notifier : notifiers) {
        if (notifier == nullptr) {
            ZK_TSY_ASSERT(notifier);
            continue;
        }
        notifier->notify(event);
    }
}

void CoFileMonitorMac::executeDelayedCreate(void* monitor) {
    ZK_HARD_ASSERT(monitor == static_cast<CoFileMonitorImp*>(CoFileMonitorImp::get()));
    static_cast<CoFileMonitorMac*>(monitor)->delayedCreate();
}

// Confirms files for which no further event arrives, by comparing sizes at intervals. Only stop
// signals this thread, so otherwise each wait runs its full time.
void CoFileMonitorMac::delayedCreate() {
    if (_stopped.load())
        return;
    for (;;) {
        _delayedCreateSignal.waitFor(kDelayedCreateMs, _stopped);
        if (_stopped.load())
            return;
        // Finished paths are collected under the lock and announced after it is released, so
        // notifiers can't hold up the run-loop thread at _pendingMutex.
        std::vector<std::string> complete;
        {
            CoMutexGuard guard(_pendingMutex);
            for (auto file = _pendingFiles.begin(); file != _pendingFiles.end();) {
                int64_t size = 0;
                const bool exists = look(file->first, size);
                // A file recorded with 10 bytes and now at 40 is stored as 40 and stays; if the
                // next pass finds 40 again, it is complete. A file that has vanished is dropped
                // here without a notification.
                if (exists && size != file->second) {
                    file->second = size;
                    ++file;
                    continue;
                }
                if (exists)
                    complete.push_back(file->first);
                // erase returns the next entry, which is why the loop header has no step and the
                // branch above advances by itself.
                file = _pendingFiles.erase(file);
            }
        }
        for (const std::string& path : complete) {
            notify(CoFileMonitor::Event::ChildAdded, path);
            notify(CoFileMonitor::Event::Modified, path);
        }
    }
}

}  // namespace

// Never destroyed, as on Linux: its threads tell its notifiers until it is stopped, which a
// program that returns from main without stopping the monitor leaves to the facade's exit
// hook, whenever that runs among the other exit work.
CoFileMonitorImp* CoFileMonitorImp::get() {
    // The language runs this initialisation once even when several threads make the first call
    // together, so they all get the same monitor, the one the thread entry points check for.
    static CoFileMonitorMac* const monitor = new CoFileMonitorMac;
    return monitor;
}

}  // namespace Vantle
