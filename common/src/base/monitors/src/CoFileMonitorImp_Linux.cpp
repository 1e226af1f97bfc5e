// The Linux file monitor: one inotify descriptor for the process, one kernel watch per
// watched file, a cancel pipe and one monitor thread, "FileMtrVantle", that reads the
// inotify records, turns them into events and calls the notifiers.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CoFileMonitor.h"
#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "CoThread.h"
#include "CoThreadMgr.h"
#include "CoTime.h"
#include "StringUtil.h"
#include "envVar.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

EnvVar<bool> s_debug("ZK_FILE_MONITOR_DEBUG", false);
RegEnvVar<bool> s_debugReg(__FILE__, s_debug);

// Files and directories alike. IN_MODIFY is left out: a file being written is reported
// once, when its writer closes it. IN_CLOSE_NOWRITE only tells that a child created and
// opened has been closed without being written.
constexpr uint32_t kWatchMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF;

constexpr size_t kRecordHeader = sizeof(inotify_event);  // 16 bytes
constexpr size_t kMaxRecords = 1024;
constexpr size_t kBufferSize = kMaxRecords * (kRecordHeader + NAME_MAX + 1);  // 278528
constexpr int kIdlePollMs = 30000;
constexpr int kBusyPollMs = 1000;
// How often paths that name no file are tried again.
constexpr uint64_t kRewatchIntervalUs = 1000000;
constexpr int kInitRetries = 5;
constexpr int kInitRetrySleepMs = 100;

std::string maskToString(uint32_t mask) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {IN_ACCESS, "IN_ACCESS"},
        {IN_MODIFY, "IN_MODIFY"},
        {IN_ATTRIB, "IN_ATTRIB"},
        {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
        {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
        {IN_OPEN, "IN_OPEN"},
        {IN_MOVED_FROM, "IN_MOVED_FROM"},
        {IN_MOVED_TO, "IN_MOVED_TO"},
        {IN_CREATE, "IN_CREATE"},
        {IN_DELETE, "IN_DELETE"},
        {IN_DELETE_SELF, "IN_DELETE_SELF"},
        {IN_MOVE_SELF, "IN_MOVE_SELF"},
        {IN_UNMOUNT, "IN_UNMOUNT"},
        {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"},
        {IN_IGNORED, "IN_IGNORED"},
        {IN_ISDIR, "IN_ISDIR"},
        {IN_ONESHOT, "IN_ONESHOT"},
    };
    std::string text;
    for (const auto& entry : kNames) {
        if ((mask & entry.bit) != 0) {
            text += entry.name;
            text += ' ';
        }
    }
    return text;
}

// Reports a failed inotify_add_watch of `path` with the system error `code`.
void reportWatchFailure(const std::string& path, int code, std::string* error) {
    std::string text = "Could not watch '" + path + "': " + StringUtil::errnoText(code).c_str();
    if (code == ENOSPC)
        text += ". This could be caused by other applications using all the system resources.";
    if (error != nullptr)
        *error = text;
    else
        CO_MSG_ERROR("%s", text.c_str());
    if (code != ENOENT && code != EACCES && code != ENOSPC)
        ZK_TSY_ASSERT(!"Could not watch path!");
}

class CoFileMonitorLinux : public CoFileMonitorImp {
public:
    CoFileMonitorLinux();
    ~CoFileMonitorLinux() override;

    void stop() override;
    void start() override;
    bool addPath(const std::string& path, CoFileMonitor::Notifier* notifier,
                 std::string* error) override;
    void removePath(const std::string& path, CoFileMonitor::Notifier* notifier) override;
    bool addPathLater(const std::string& path, CoFileMonitor::Notifier* notifier,
                      int delayMs) override;

    static void execute(void* monitor);
    void execute();

private:
    using Notifier = CoFileMonitor::Notifier;
    using Event = CoFileMonitor::Event;

    // One watched path: its kernel watch (-1 while the path names no file) and the
    // notifiers registered for it.
    struct Watch {
        int wd = -1;
        std::set<Notifier*> notifiers;
    };

    // A path to be watched later, with its notifiers and when (library clock).
    struct Deferred {
        uint64_t dueUs = 0;
        std::set<Notifier*> notifiers;
    };

    // Everything below with the suffix NoLock runs under _mutex.
    int addWatchNoLock(const std::string& path) const {
        return inotify_add_watch(_fd, path.c_str(), kWatchMask);
    }
    void detachNoLock(const std::string& path, Watch& watch);
    bool rewatchNoLock(const std::string& path);
    void rewatchAllNoLock(int wd);
    void retryUnwatchedNoLock();
    void listWatchesNoLock(bool withDescriptors) const;
    bool isRegisteredNoLock(const std::vector<std::string>& paths, Notifier* notifier) const;
    std::vector<std::string> pathsOfNoLock(int wd) const;
    void deliverNoLock(int wd, Event::Type type, const std::string& name);
    void deliverToPathsNoLock(const std::vector<std::string>& paths, const Event& event);
    void handleRecordNoLock(int wd, uint32_t mask, const std::string& name);
    void flushPendingNoLock();
    // Watches the deferred paths whose time has come and tells their notifiers.
    void watchDueNoLock();
    bool validNotifier(Notifier* notifier, std::string* error) const;
    int pollTimeout();

    std::map<std::string, Watch> _watches;
    std::map<std::string, Deferred> _deferred;
    std::map<int, std::set<std::string>> _paths;  // live kernel watch -> its paths
    // Children created and not yet announced, by watch, each with its opened flag.
    std::map<int, std::map<std::string, bool>> _pending;
    CoMutex _mutex{true};
    std::unique_ptr<CoThread> _thread;
    std::unique_ptr<char[]> _buffer;
    int _fd = -1;
    int _cancelPipe[2] = {-1, -1};
    std::atomic<bool> _stop{false};
    uint64_t _lastRewatch = 0;
    size_t _unwatched = 0;  // paths whose wd is -1
};

CoFileMonitorLinux::CoFileMonitorLinux() : _buffer(new char[kBufferSize]) {}

CoFileMonitorLinux::~CoFileMonitorLinux() {
    ZK_TSY_ASSERT(_thread == nullptr);
    ZK_TSY_ASSERT(_cancelPipe[0] == -1);
    ZK_TSY_ASSERT(_cancelPipe[1] == -1);
    ZK_TSY_ASSERT(_fd == -1);
    if (_thread != nullptr || _fd != -1)
        stop();
}

void CoFileMonitorLinux::start() {
    _stop = false;
    int fd = -1;
    for (int retry = 0;; ++retry) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 || errno != EMFILE || retry == kInitRetries)
            break;
        CO_MSG_DEBUG("Could not initialize inotify: %s. Sleeping a bit (Retry: %d)",
                     StringUtil::errnoText(errno).c_str(), retry + 1);
        CoTime::sleepMs(kInitRetrySleepMs);
    }
    if (fd < 0) {
        int error = errno;
        CO_MSG_ERROR("Could not initialize inotify: %s", StringUtil::errnoText(error).c_str());
        if (error != EMFILE)
            ZK_TSY_ASSERT(!"Could not initialize inotify!");
        return;
    }
    int cancelPipe[2] = {-1, -1};
    if (pipe2(cancelPipe, O_CLOEXEC) != 0) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", StringUtil::errnoText(errno).c_str());
        cancelPipe[0] = cancelPipe[1] = -1;
        ZK_TSY_ASSERT(!"Could not create cancel pipe!");
    }
    {
        // The pipe comes with the descriptor: whoever finds the monitor started under the
        // mutex (addPathLater) finds its pipe too.
        CoMutexGuard guard(_mutex);
        _fd = fd;
        _cancelPipe[0] = cancelPipe[0];
        _cancelPipe[1] = cancelPipe[1];
        // Paths kept from before a stop are watched again under the new descriptor.
        _paths.clear();
        _pending.clear();
        _unwatched = 0;
        for (auto& entry : _watches) {
            entry.second.wd = addWatchNoLock(entry.first);
            if (entry.second.wd >= 0)
                _paths[entry.second.wd].insert(entry.first);
            else
                ++_unwatched;
        }
        _lastRewatch = CoTime::getTime();
    }
    if (cancelPipe[0] == -1)
        return;
    _thread.reset(CoThreadMgr::createThread("FileMtrVantle", "FileMtrVantle",
                                            CoThread::UNMANAGED_THREAD,
                                            &CoFileMonitorLinux::execute, this));
}

void CoFileMonitorLinux::stop() {
    _stop = true;
    if (_thread != nullptr) {
        if (::write(_cancelPipe[1], "*", 1) != 1) {
            CO_MSG_ERROR("%s: Could not cancel thread", StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not cancel thread!");
        }
        _thread->wait();
        _thread.reset();
    }
    {
        CoMutexGuard guard(_mutex);
        if (_fd != -1 && ::close(_fd) != 0) {
            CO_MSG_ERROR("Could not close inotify file descriptor: %s",
                         StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not close inotify file descriptor!");
        }
        _fd = -1;
        // Closing the descriptor ended every kernel watch; the paths and their notifiers
        // stay registered for the next start.
        for (auto& entry : _watches)
            entry.second.wd = -1;
        _unwatched = _watches.size();
        _paths.clear();
        _pending.clear();
        // Under the mutex, as addPathLater writes on it: no wake-up goes to a descriptor
        // closed here, or to another file that took its number meanwhile.
        for (int end = 0; end < 2; ++end) {
            if (_cancelPipe[end] != -1 && ::close(_cancelPipe[end]) != 0) {
                CO_MSG_ERROR(end == 0 ? "Could not close cancel pipe 0: %s"
                                      : "Could not close cancel pipe 1: %s",
                             StringUtil::errnoText(errno).c_str());
                ZK_TSY_ASSERT(!"Could not close cancel pipe!");
            }
            _cancelPipe[end] = -1;
        }
    }
}

bool CoFileMonitorLinux::validNotifier(Notifier* notifier, std::string* error) const {
    if (notifier != nullptr)
        return true;
    if (error != nullptr)
        *error = "Invalid notifier";
    else
        CO_MSG_ERROR("Invalid notifier");
    ZK_TSY_ASSERT(!"Invalid notifier");
    return false;
}

bool CoFileMonitorLinux::addPath(const std::string& path, Notifier* notifier, std::string* error) {
    CoMutexGuard guard(_mutex);
    if (_fd == -1)
        return false;
    if (!validNotifier(notifier, error))
        return false;
    auto found = _watches.find(path);
    if (found == _watches.end()) {
        int wd = addWatchNoLock(path);
        if (wd < 0) {
            reportWatchFailure(path, errno, error);
            return false;
        }
        found = _watches.emplace(path, Watch{wd, {}}).first;
        _paths[wd].insert(path);
    }
    if (s_debug.getValue())
        listWatchesNoLock(true);
    found->second.notifiers.insert(notifier);
    return true;
}

// Takes the path off its kernel watch, ending the watch when no other path uses it.
void CoFileMonitorLinux::detachNoLock(const std::string& path, Watch& watch) {
    if (watch.wd < 0)
        return;
    auto paths = _paths.find(watch.wd);
    if (paths != _paths.end()) {
        paths->second.erase(path);
        if (paths->second.empty()) {
            if (_fd != -1)
                inotify_rm_watch(_fd, watch.wd);
            _paths.erase(paths);
            _pending.erase(watch.wd);
        }
    }
    watch.wd = -1;
}

bool CoFileMonitorLinux::addPathLater(const std::string& path, Notifier* notifier, int delayMs) {
    {
        CoMutexGuard guard(_mutex);
        if (_fd == -1)
            return false;
        if (!validNotifier(notifier, nullptr))
            return false;
        auto watched = _watches.find(path);
        if (watched != _watches.end() && watched->second.wd >= 0) {
            watched->second.notifiers.insert(notifier);
            return true;
        }
        Deferred& deferred = _deferred[path];
        const uint64_t due = CoTime::getTime() + static_cast<uint64_t>(std::max(delayMs, 0)) * 1000;
        if (deferred.notifiers.empty() || due < deferred.dueUs)
            deferred.dueUs = due;
        deferred.notifiers.insert(notifier);
        // The thread's poll may wait longer than the delay: it takes its time-out again.
        // Written under the mutex, which a stop holds while it closes the pipe.
        if (_cancelPipe[1] != -1 && ::write(_cancelPipe[1], "+", 1) != 1)
            CO_MSG_WARN("Could not wake the file monitor: %s",
                        StringUtil::errnoText(errno).c_str());
    }
    return true;
}

void CoFileMonitorLinux::watchDueNoLock() {
    if (_deferred.empty() || _fd == -1)
        return;
    const uint64_t now = CoTime::getTime();
    std::vector<std::pair<std::string, std::set<Notifier*>>> begun;
    for (auto entry = _deferred.begin(); entry != _deferred.end();) {
        if (entry->second.dueUs > now) {
            ++entry;
            continue;
        }
        const std::string path = entry->first;
        std::set<Notifier*> notifiers = std::move(entry->second.notifiers);
        entry = _deferred.erase(entry);
        auto found = _watches.find(path);
        if (found == _watches.end() || found->second.wd < 0) {
            const int wd = addWatchNoLock(path);
            if (wd < 0) {
                reportWatchFailure(path, errno, nullptr);
                continue;
            }
            if (found == _watches.end()) {
                found = _watches.emplace(path, Watch{wd, {}}).first;
            } else {
                found->second.wd = wd;
                --_unwatched;
            }
            _paths[wd].insert(path);
        }
        found->second.notifiers.insert(notifiers.begin(), notifiers.end());
        begun.emplace_back(path, std::move(notifiers));
    }
    if (!begun.empty() && s_debug.getValue())
        listWatchesNoLock(true);
    // Told once every due path is watched; a notifier may add or remove paths meanwhile,
    // and one removed from its path is not told.
    for (const auto& entry : begun) {
        for (Notifier* notifier : entry.second) {
            if (isRegisteredNoLock({entry.first}, notifier))
                notifier->watchBegan(entry.first);
        }
    }
}

void CoFileMonitorLinux::removePath(const std::string& path, Notifier* notifier) {
    CoMutexGuard guard(_mutex);
    auto deferred = _deferred.find(path);
    if (deferred != _deferred.end()) {
        deferred->second.notifiers.erase(notifier);
        if (deferred->second.notifiers.empty())
            _deferred.erase(deferred);
    }
    // Also while stopped: the registration outlives a stop, and a removed notifier must
    // never be called after a later start.
    auto found = _watches.find(path);
    if (found == _watches.end())
        return;
    found->second.notifiers.erase(notifier);
    if (!found->second.notifiers.empty())
        return;
    if (found->second.wd < 0)
        --_unwatched;
    detachNoLock(path, found->second);
    _watches.erase(found);
    if (s_debug.getValue())
        listWatchesNoLock(false);
}

void CoFileMonitorLinux::listWatchesNoLock(bool withDescriptors) const {
    if (withDescriptors) {
        CO_MSG_USER("Monitoring FS events on %ld paths:", static_cast<long>(_watches.size()));
        for (const auto& entry : _watches)
            CO_MSG_USER("Monitoring FS events on %s as %d", entry.first.c_str(), entry.second.wd);
    } else {
        CO_MSG_USER("Monitoring FS events on %ld paths", static_cast<long>(_watches.size()));
        for (const auto& entry : _watches)
            CO_MSG_USER("Monitoring FS events on %s", entry.first.c_str());
    }
}

// Watches the path again when it no longer names the file its watch is on (replaced by
// a rename, moved away, deleted). True when the path was unwatched and is watched now.
bool CoFileMonitorLinux::rewatchNoLock(const std::string& path) {
    auto found = _watches.find(path);
    if (found == _watches.end() || _fd == -1)
        return false;
    Watch& watch = found->second;
    bool wasUnwatched = watch.wd < 0;
    int wd = addWatchNoLock(path);
    if (wd < 0) {
        if (!wasUnwatched) {
            detachNoLock(path, watch);
            ++_unwatched;
        }
        return false;
    }
    if (wd == watch.wd)
        return false;
    detachNoLock(path, watch);
    if (wasUnwatched)
        --_unwatched;
    watch.wd = wd;
    _paths[wd].insert(path);
    return wasUnwatched;
}

void CoFileMonitorLinux::rewatchAllNoLock(int wd) {
    for (const std::string& path : pathsOfNoLock(wd))
        rewatchNoLock(path);
}

// Paths whose file went away are watched again once a file is there, which counts as a
// change of the watched object.
void CoFileMonitorLinux::retryUnwatchedNoLock() {
    uint64_t now = CoTime::getTime();
    if (_unwatched == 0 || now - _lastRewatch < kRewatchIntervalUs)
        return;
    _lastRewatch = now;
    std::vector<std::string> unwatched;
    for (const auto& entry : _watches) {
        if (entry.second.wd < 0)
            unwatched.push_back(entry.first);
    }
    for (const std::string& path : unwatched) {
        if (rewatchNoLock(path))
            deliverToPathsNoLock({path}, Event{Event::Modified, std::string()});
    }
}

bool CoFileMonitorLinux::isRegisteredNoLock(const std::vector<std::string>& paths,
                                            Notifier* notifier) const {
    for (const std::string& path : paths) {
        auto watch = _watches.find(path);
        if (watch != _watches.end() && watch->second.notifiers.count(notifier) != 0)
            return true;
    }
    return false;
}

std::vector<std::string> CoFileMonitorLinux::pathsOfNoLock(int wd) const {
    auto paths = _paths.find(wd);
    if (paths == _paths.end())
        return {};
    return std::vector<std::string>(paths->second.begin(), paths->second.end());
}

void CoFileMonitorLinux::deliverNoLock(int wd, Event::Type type, const std::string& name) {
    deliverToPathsNoLock(pathsOfNoLock(wd), Event{type, name});
}

// Each notifier of the paths is told once, in ascending order of the notifiers.
// Notifiers may add or remove paths while they run: the walk goes over a copy and skips
// a notifier that is no longer registered for one of the paths when its turn comes.
void CoFileMonitorLinux::deliverToPathsNoLock(const std::vector<std::string>& paths,
                                              const Event& event) {
    std::set<Notifier*> notifiers;
    for (const std::string& path : paths) {
        auto watch = _watches.find(path);
        if (watch != _watches.end())
            notifiers.insert(watch->second.notifiers.begin(), watch->second.notifiers.end());
    }
    for (Notifier* notifier : notifiers) {
        if (isRegisteredNoLock(paths, notifier))
            notifier->notify(event);
    }
}

void CoFileMonitorLinux::handleRecordNoLock(int wd, uint32_t mask, const std::string& name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        CO_MSG_WARN("Inotify queue overflow!");
        // Records were lost: every watched path may have changed, closes that would
        // announce pending children may be gone, and a file may have been replaced.
        _pending.clear();
        std::vector<std::string> paths;
        for (const auto& entry : _watches)
            paths.push_back(entry.first);
        for (const std::string& path : paths)
            rewatchNoLock(path);
        deliverToPathsNoLock(paths, Event{Event::Modified, std::string()});
        return;
    }
    if ((mask & IN_IGNORED) != 0) {
        // The kernel ended the watch (the file is gone) while paths still use it.
        rewatchAllNoLock(wd);
        return;
    }
    if (wd < 0) {
        if (mask != IN_OPEN) {
            CO_MSG_ERROR("Invalid FS event for %d: %s [ %s]", wd, name.c_str(),
                         maskToString(mask).c_str());
            ZK_TSY_ASSERT(!"Invalid FS event!");
        }
        return;
    }
    auto pendingGroup = _pending.find(wd);
    auto pendingChild = pendingGroup != _pending.end() ? pendingGroup->second.find(name)
                                                       : std::map<std::string, bool>::iterator();
    const bool isPending =
        pendingGroup != _pending.end() && pendingChild != pendingGroup->second.end();
    auto forgetPending = [&] {
        pendingGroup->second.erase(pendingChild);
        if (pendingGroup->second.empty())
            _pending.erase(pendingGroup);
    };

    if ((mask & IN_MOVED_TO) != 0) {
        deliverNoLock(wd, Event::ChildAdded, name);
    } else if ((mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
        // A child that was never announced is not announced as removed either.
        if (isPending)
            forgetPending();
        else
            deliverNoLock(wd, Event::ChildRemoved, name);
    } else if ((mask & IN_CREATE) != 0) {
        if (isPending) {
            ZK_TSY_ASSERT(!"Child created twice!");
            return;
        }
        if (_paths.count(wd) != 0)
            _pending[wd][name] = false;
    } else if ((mask & IN_OPEN) != 0) {
        if (isPending)
            pendingChild->second = true;
    } else if ((mask & IN_CLOSE_WRITE) != 0) {
        if (isPending) {
            forgetPending();
            deliverNoLock(wd, Event::ChildAdded, name);
        } else {
            deliverNoLock(wd, Event::Modified, name);
        }
    } else if ((mask & IN_CLOSE_NOWRITE) != 0) {
        // A child opened and closed without being written waits like one never
        // opened: announced after a quiet second, unless a writer closes it first. The
        // kernel merges repeated opens, so whether another open is still held cannot be
        // told. A reader of any other file changes nothing.
        if (isPending)
            pendingChild->second = false;
    } else if ((mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        if (!name.empty()) {
            deliverNoLock(wd, Event::Modified, name);
        } else {
            // The watched object itself changed its links: its path may name another
            // file now. Watch that one before telling, so that a replacement made
            // after the notifiers looked is seen too.
            std::vector<std::string> paths = pathsOfNoLock(wd);
            rewatchAllNoLock(wd);
            deliverToPathsNoLock(paths, Event{Event::Modified, name});
        }
    } else {
        CO_MSG_ERROR("Unhandled event type for %d: %s [ %s]", wd, name.c_str(),
                     maskToString(mask).c_str());
        ZK_TSY_ASSERT(!"Unhandled event type!");
    }
}

void CoFileMonitorLinux::flushPendingNoLock() {
    std::vector<std::pair<int, std::string>> ready;
    for (const auto& group : _pending) {
        for (const auto& child : group.second) {
            if (!child.second)
                ready.emplace_back(group.first, child.first);
        }
    }
    for (const auto& entry : ready) {
        auto group = _pending.find(entry.first);
        if (group == _pending.end() || group->second.erase(entry.second) == 0)
            continue;  // a notifier removed the watch meanwhile
        if (group->second.empty())
            _pending.erase(group);
        deliverNoLock(entry.first, Event::ChildAdded, entry.second);
    }
}

int CoFileMonitorLinux::pollTimeout() {
    CoMutexGuard guard(_mutex);
    int timeoutMs = _pending.empty() && _unwatched == 0 ? kIdlePollMs : kBusyPollMs;
    if (!_deferred.empty()) {
        uint64_t due = UINT64_MAX;
        for (const auto& entry : _deferred)
            due = std::min(due, entry.second.dueUs);
        const uint64_t now = CoTime::getTime();
        // Rounded up: a wait shorter than a millisecond must not spin.
        const uint64_t leftMs = due > now ? (due - now + 999) / 1000 : 0;
        timeoutMs = static_cast<int>(std::min<uint64_t>(leftMs, static_cast<uint64_t>(timeoutMs)));
    }
    return timeoutMs;
}

void CoFileMonitorLinux::execute(void* monitor) {
    ZK_ASSERT(monitor != nullptr);
    static_cast<CoFileMonitorLinux*>(monitor)->execute();
}

void CoFileMonitorLinux::execute() {
    char* buffer = _buffer.get();
    while (!_stop) {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_cancelPipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, pollTimeout());
        if (ready < 0) {
            if (errno != EINTR) {
                CO_MSG_ERROR("Could not poll on inotify: %s", StringUtil::errnoText(errno).c_str());
                ZK_TSY_ASSERT(!"Could not poll on inotify!");
                return;
            }
        } else if (ready == 0) {
            CoMutexGuard guard(_mutex);
            flushPendingNoLock();
        } else {
            if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                char byte;
                (void)::read(_cancelPipe[0], &byte, 1);
            }
            if (_stop)
                return;
            ssize_t length = ::read(_fd, buffer, kBufferSize);
            if (length < 0 && errno != EINTR && errno != EAGAIN) {
                CO_MSG_ERROR("Could not receive from inotify: %s",
                             StringUtil::errnoText(errno).c_str());
                return;
            }
            // The kernel writes whole records; a record that does not fit is not used.
            size_t offset = 0;
            while (length > 0 && offset + kRecordHeader <= static_cast<size_t>(length)) {
                inotify_event header;
                std::memcpy(&header, buffer + offset, kRecordHeader);
                size_t end = offset + kRecordHeader + header.len;
                if (end > static_cast<size_t>(length))
                    break;
                std::string name;
                if (header.len > 0)
                    name.assign(buffer + offset + kRecordHeader,
                                strnlen(buffer + offset + kRecordHeader, header.len));
                offset = end;
                if (s_debug.getValue())
                    CO_MSG_USER("Received FS event for %d: %s [ %s]", header.wd, name.c_str(),
                                maskToString(header.mask).c_str());
                if (_stop)
                    return;
                CoMutexGuard guard(_mutex);
                handleRecordNoLock(header.wd, header.mask, name);
            }
        }
        CoMutexGuard guard(_mutex);
        retryUnwatchedNoLock();
        watchDueNoLock();
    }
}

}  // namespace

// Never destroyed: its thread reads into its buffer and tells its notifiers until it is
// stopped, which a program that returns from main without stopping the monitor leaves to
// the facade's exit hook, whenever that runs among the other exit work.
CoFileMonitorImp* CoFileMonitorImp::get() {
    static CoFileMonitorLinux* const monitor = new CoFileMonitorLinux;
    return monitor;
}

}  // namespace Vantle
