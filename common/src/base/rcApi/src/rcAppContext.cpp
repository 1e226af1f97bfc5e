/*
 * Runs one loop pass in callIOHandlers: prepareWait brings the kernel's wait set up to date, wait
 * sleeps until something is ready, and dispatch calls the ready handlers. Registration, interest
 * changes and socket changes are only queued by key in _dirty; sync turns them into kernel changes
 * before the next wait. Handlers that cannot be waited for go through _gone, get their error and
 * leave the loop. Those with input already read into their descriptor go through _buffered,
 * because the socket may not report it again. The lists hold keys, not pointers, so an entry left
 * over from a removed handler is simply not found.
 */
#include "rcAppContext.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "CoIoDescriptor.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Registration keys start at 1, so the key alone tells a cancel from a ready handler.
constexpr uint64_t kCancelKey = 0;

std::string ioErrorText() {
    char text[256];
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_SYSTEM, text, sizeof(text));
    return text;
}

// Whole microseconds, so deadlines can be subtracted as integers: 2 s and 500,000,000 ns give
// 2,500,000.
int64_t realtimeUs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Counts the forks of the process, so that a loop finds out that it runs in a child.
std::atomic<unsigned> g_forks{0};

// Runs in the child as part of fork(), so it does no more than bump an atomic; the real work waits
// for adoptAfterFork on the loop thread.
void countFork() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// The static installs the fork hook once per process. The constructor comes through here, so the
// hook is in place before any loop exists, and later checks can read g_forks directly.
unsigned forkGeneration() {
    static const bool counting = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
    ZK_TSY_ASSERT(counting);
    return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

rcAppContext::rcAppContext() : _forkGeneration(forkGeneration()) {
    openCancelPipe();
    _ready.reserve(kMaxReadyPerWait);
    // Not fatal here: while _waitSet is -1, adoptAfterFork tries again at the next registration or
    // pass.
    if (const int error = openWaitSet(); error != 0)
        CO_MSG_ERROR("Cannot create IO wait set: %s", StringUtil::errnoText(error).c_str());
}

rcAppContext::~rcAppContext() {
    // The handlers still here outlive the loop: they must not tell it anything more.
    for (auto& [key, entry] : _entries)
        entry.handler->setWatcher(nullptr);
    closeWaitSet();
    closeCancelPipe();
}

// If the pipe cannot be made, both ends stay -1 and cancel() does nothing, while the rest of the
// loop can still be used.
void rcAppContext::openCancelPipe() {
    if (::pipe(_cancelPipe) != 0) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", StringUtil::errnoText(errno).c_str());
        _cancelPipe[0] = _cancelPipe[1] = -1;
        return;
    }
    // Without close-on-exec, a program started by this process would inherit both ends and hold
    // the pipe open.
    for (int fd : _cancelPipe) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            CO_MSG_WARN("Could not set 'close on exec' flag on pipe file descriptor: %s",
                        StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
        }
    }
    // drainCancelPipe reads until nothing is left, so a blocking read end would hang the loop
    // thread there.
    const int readEnd = _cancelPipe[0];
    const int flags = ::fcntl(readEnd, F_GETFL);
    if (flags < 0) {
        CO_MSG_WARN("Could not get fl flag on pipe file descriptor %d: %s", readEnd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not get fl flag on pipe");
    } else if (::fcntl(readEnd, F_SETFL, flags | O_NONBLOCK) < 0) {
        CO_MSG_WARN("Could not set non-blocking flag on pipe file descriptor %d: %s", readEnd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set non-blocking flag");
    }
}

void rcAppContext::closeCancelPipe() {
    for (int& fd : _cancelPipe) {
        if (fd != -1)
            ::close(fd);
        // The loop variable is a reference, so this resets the member: a second close does
        // nothing, and openCancelPipe can fill the pair again.
        fd = -1;
    }
}

// Registering twice is harmless, but a handler that still has a watcher trips the assertion. The
// kernel is not told here: the entry is queued, and prepareWait adds its socket. Keys only grow,
// which gives dispatch its order and means an old key does not come to name a newer handler.
void rcAppContext::registerIOHandler(CoIoHandler* io) {
    ZK_HARD_ASSERT(io != nullptr);
    if (isRegistered(io))
        return;
    ZK_HARD_ASSERT(io->getWatcher() == nullptr);
    adoptAfterFork();
    const uint64_t key = _nextKey++;
    _keys.emplace(io, key);
    // References into an unordered_map survive rehashing, so `entry` stays usable while other
    // handlers are added.
    Entry& entry = _entries.emplace(key, Entry{io}).first->second;
    io->setWatcher(this);
    markDirty(key, entry);
}

void rcAppContext::unregisterIOHandler(CoIoHandler* io) {
    remove(io);
}

bool rcAppContext::isRegistered(const CoIoHandler* io) const {
    return _keys.count(io) != 0;
}

// Several changes between two waits cost one sync, and an interest switched off and on again costs
// no kernel call, since the events then match what the entry holds.
void rcAppContext::interestChanged(CoIoHandler& handler) {
    const auto key = _keys.find(&handler);
    if (key != _keys.end())
        markDirty(key->second, _entries.at(key->second));
}

void rcAppContext::handlerDestroyed(CoIoHandler& handler) {
    remove(&handler);
}

// The socket number comes from the entry, not from the handler's descriptor, so this also works
// for a handler being destroyed. Its key may remain in _dirty, _gone, _buffered or the batch being
// dispatched; find() returns null for it there. An unregistered pointer is only looked up, never
// dereferenced.
void rcAppContext::remove(CoIoHandler* io) {
    const auto key = _keys.find(io);
    if (key == _keys.end())
        return;
    const auto entry = _entries.find(key->second);
    detach(key->second, entry->second);
    io->setWatcher(nullptr);
    _entries.erase(entry);
    _keys.erase(key);
}

rcAppContext::Entry* rcAppContext::find(uint64_t key) {
    const auto entry = _entries.find(key);
    return entry == _entries.end() ? nullptr : &entry->second;
}

// The flag keeps a key from being queued again until prepareWait has taken it up.
void rcAppContext::markDirty(uint64_t key, Entry& entry) {
    if (!entry.dirty) {
        entry.dirty = true;
        _dirty.push_back(key);
    }
}

void rcAppContext::cancel() const {
    if (_cancelPipe[1] == -1)
        return;
    const char star = '*';
    ssize_t n;
    // A signal can interrupt the write before the byte is in the pipe, and the cancel would then
    // be lost.
    do {
        n = ::write(_cancelPipe[1], &star, 1);
    } while (n < 0 && errno == EINTR);
}

// Many cancels collapse into one wake-up: with 100 bytes pending the reads return 64, then 36,
// then fail because the pipe is empty, which ends the loop.
void rcAppContext::drainCancelPipe() const {
    char bytes[64];
    while (::read(_cancelPipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Two cases need a new wait set: this process is a child forked since the last check, or there is
// no wait set. Only the fork also replaces the pipe, since a child's cancel would otherwise wake
// the parent.
void rcAppContext::adoptAfterFork() {
    const unsigned generation = g_forks.load(std::memory_order_relaxed);
    if (generation == _forkGeneration && _waitSet != -1)
        return;
    if (generation != _forkGeneration) {
        _forkGeneration = generation;
        // Closing these copies leaves the parent's own untouched.
        closeCancelPipe();
        openCancelPipe();
    }
    rebuildWaitSet();
}

void rcAppContext::rebuildWaitSet() {
    closeWaitSet();
    if (const int error = openWaitSet(); error != 0) {
        CO_MSG_ERROR("Cannot create IO wait set: %s", StringUtil::errnoText(error).c_str());
        return;
    }
    // The new set holds no handler's socket yet, so the records are reset directly rather than
    // through detach, which would ask for removals. Every entry is marked dirty so that sync
    // attaches it again.
    _keyOfSocket.clear();
    for (auto& [key, entry] : _entries) {
        entry.socket = -1;
        entry.events = 0;
        markDirty(key, entry);
    }
}

// Compares what the handler wants now with what the entry says the kernel holds, and makes only
// the change needed. A handler without a socket, or whose socket is refused, goes to _gone for
// prepareWait to finish.
void rcAppContext::sync(uint64_t key, Entry& entry) {
    CoIoDescriptor* descriptor = entry.handler->descriptor();
    const int socket = descriptor != nullptr ? descriptor->getId() : CoIoDescriptor::INVALID_ID;
    if (socket == CoIoDescriptor::INVALID_ID) {
        detach(key, entry);
        _gone.push_back(key);
        return;
    }
    const int interest = entry.handler->getInterest();
    short events = 0;
    if (interest & CoIoHandler::INTEREST_READ)
        events |= POLLIN;
    if (interest & CoIoHandler::INTEREST_WRITE)
        events |= POLLOUT;
    if (events == 0) {
        // Neither waited for nor called, not even for a hang-up.
        detach(key, entry);
        return;
    }
    // Covers a first attach, where entry.socket is -1 and detach returns at once, as well as a
    // descriptor that now has another socket.
    if (entry.socket != socket) {
        detach(key, entry);
        attach(key, entry, socket, events, *descriptor);
    } else if (entry.events != events) {
        int error = changeWaitSet(Change::MODIFY, socket, events, key);
        if (error == ENOENT) {
            // The socket was closed and another took its number.
            error = changeWaitSet(Change::ADD, socket, events, key);
        }
        if (error != 0) {
            descriptor->setLastErrorText(StringUtil::errnoText(error));
            detach(key, entry);
            // Keeps prepareWait from taking the still open socket as a reason to try again, which
            // would repeat the same failure without end.
            entry.broken = true;
            _gone.push_back(key);
            return;
        }
        entry.events = events;
    }
    // Those bytes have left the kernel, so the socket may never be reported readable for them. If
    // attach has just failed the key is queued too, but hasBufferedInput drops it because the
    // entry has no events.
    if ((events & POLLIN) && descriptor->bufferedInput() != 0)
        _buffered.push_back(key);
}

// Called with the entry detached. _keyOfSocket shows whether another handler holds this number: if
// she still has it open, this one fails and hers goes on; if not, her record is stale and the
// number changes hands.
void rcAppContext::attach(uint64_t key, Entry& entry, int socket, short events,
                          CoIoDescriptor& descriptor) {
    const auto owner = _keyOfSocket.find(socket);
    if (owner != _keyOfSocket.end()) {
        if (Entry* other = find(owner->second)) {
            const CoIoDescriptor* hers = other->handler->descriptor();
            if (hers != nullptr && hers->getId() == socket) {
                // One socket cannot be waited for by two handlers.
                descriptor.setLastErrorText(StringUtil::errnoText(EEXIST));
                entry.broken = true;
                _gone.push_back(key);
                return;
            }
            // Her socket was closed and this one took its number.
            other->socket = -1;
            other->events = 0;
            // Sync then looks at her present descriptor; this may add to _dirty while prepareWait
            // is working through a batch, which is why that loops.
            markDirty(owner->second, *other);
        }
        _keyOfSocket.erase(owner);
    }
    int error = changeWaitSet(Change::ADD, socket, events, key);
    // The previous owner's record was dropped without a removal, so the kernel may still hold this
    // socket. Modifying it replaces her key with this one.
    if (error == EEXIST)
        error = changeWaitSet(Change::MODIFY, socket, events, key);
    if (error != 0) {
        descriptor.setLastErrorText(StringUtil::errnoText(error));
        entry.broken = true;
        _gone.push_back(key);
        return;
    }
    // Recorded only once the kernel has accepted the socket; a refused entry keeps -1, which
    // prepareWait requires before it reports the error.
    entry.socket = socket;
    entry.events = events;
    _keyOfSocket[socket] = key;
}

// Asks for removal only if _keyOfSocket still gives the number to this key, so that another
// handler's socket is not taken out. The result is ignored and the entry is reset either way.
void rcAppContext::detach(uint64_t key, Entry& entry) {
    if (entry.socket == -1)
        return;
    const auto owner = _keyOfSocket.find(entry.socket);
    if (owner != _keyOfSocket.end() && owner->second == key) {
        // A child that has not made its own wait set yet must not change the parent's.
        // The socket may be closed already, which took it out of the set.
        if (_forkGeneration == g_forks.load(std::memory_order_relaxed))
            changeWaitSet(Change::REMOVE, entry.socket, 0, key);
        _keyOfSocket.erase(owner);
    }
    entry.socket = -1;
    entry.events = 0;
}

void rcAppContext::recheck(uint64_t key, Entry& entry) {
    const CoIoDescriptor* descriptor = entry.handler->descriptor();
    const int socket = descriptor != nullptr ? descriptor->getId() : CoIoDescriptor::INVALID_ID;
    if (socket != entry.socket || socket == CoIoDescriptor::INVALID_ID) {
        // For example, a handler that closed socket 7 and opened 9 while being called is queued
        // here, and the next sync moves its entry to 9.
        markDirty(key, entry);
    } else if ((entry.events & POLLIN) && descriptor->bufferedInput() != 0) {
        _buffered.push_back(key);
    }
}

void rcAppContext::prepareWait() {
    adoptAfterFork();
    // Syncing and handleError can both queue further work, so rounds repeat until both lists are
    // empty.
    while (!_dirty.empty() || !_gone.empty()) {
        std::vector<uint64_t> keys;
        // The swap gives this round its own list, so pushes to _dirty cannot invalidate the
        // iteration.
        keys.swap(_dirty);
        for (uint64_t key : keys) {
            if (Entry* entry = find(key)) {
                // Cleared before sync, so that a change made during it queues the key again.
                entry->dirty = false;
                sync(key, *entry);
            }
        }
        keys.clear();
        keys.swap(_gone);
        for (uint64_t key : keys) {
            Entry* entry = find(key);
            // Skips a handler that was removed or attached meanwhile; a dirty one is decided by
            // its next sync.
            if (entry == nullptr || entry->socket != -1 || entry->dirty)
                continue;
            CoIoHandler* io = entry->handler;
            const CoIoDescriptor* descriptor = io->descriptor();
            if (!entry->broken && descriptor != nullptr &&
                descriptor->getId() != CoIoDescriptor::INVALID_ID) {
                markDirty(key, *entry);  // it has a socket again
                continue;
            }
            // The handler may be deleted inside handleError. Its destruction takes it out of the
            // maps, and remove then finds nothing to do.
            io->handleError();
            remove(io);
        }
    }
}

bool rcAppContext::hasBufferedInput() {
    // Bytes a line read left in a descriptor are ready now, whatever the socket says.
    size_t kept = 0;
    // Compacts the list in place: if keys 4, 7 and 9 are queued and 7 has been read empty, 4 and 9
    // remain and the result is true.
    for (uint64_t key : _buffered) {
        Entry* entry = find(key);
        if (entry == nullptr || !(entry->events & POLLIN))
            continue;
        const CoIoDescriptor* descriptor = entry->handler->descriptor();
        if (descriptor != nullptr && descriptor->bufferedInput() != 0)
            _buffered[kept++] = key;
    }
    _buffered.resize(kept);
    return kept != 0;
}

int rcAppContext::callIOHandlers(unsigned int timeoutInSeconds) {
    ZK_TSY_ASSERT(timeoutInSeconds != 0);
    // The minimum is taken while the value is still unsigned, so a huge argument becomes 3600
    // instead of turning negative in the cast.
    timeval timeout{static_cast<time_t>(std::min<unsigned>(timeoutInSeconds, kMaxTimeoutSec)), 0};
    return callIOHandlers(&timeout);
}

// Sleeps in slices, each ending at the caller's deadline or when housekeeping is due, whichever is
// first. A return of 0 can mean a time-out or that only buffered input is ready; callIOHandlers
// tells them apart by _buffered.
int rcAppContext::wait(timeval* timeout) {
    int64_t end = 0;
    int callerMs = -1;
    if (timeout == nullptr) {
        CO_MSG_DEBUG("Waiting for IO handlers (no-timeout)");
    } else {
        // Changes the caller's timeval, and keeps the milliseconds below within an int: 3600 s is
        // 3,600,000 ms.
        if (timeout->tv_sec > kMaxTimeoutSec) {
            timeout->tv_sec = kMaxTimeoutSec;
            timeout->tv_usec = 0;
        }
        ZK_TSY_ASSERT(timeout->tv_usec < 1000000);
        ZK_TSY_ASSERT(timeout->tv_usec >= 0);
        ZK_TSY_ASSERT(timeout->tv_sec >= 0);
        CO_MSG_DEBUG("Waiting for IO handlers (%ld.%09ld sec)", static_cast<long>(timeout->tv_sec),
                     static_cast<long>(timeout->tv_usec) * 1000);
        end = realtimeUs() + static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        callerMs = static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    }
    for (;;) {
        const bool buffered = hasBufferedInput();
        const int due = housekeepingDueInMs();
        const bool housekeepingFirst = due >= 0 && (callerMs < 0 || due < callerMs);
        // With buffered input the sockets are still polled, but without sleeping. Otherwise, with
        // 5000 ms left and housekeeping due in 200, the slice is 200 ms.
        const int ms = buffered ? 0 : housekeepingFirst ? due : callerMs;
        const int rc = waitForReady(ms);
        if (rc > 0 || (rc == 0 && buffered))
            return rc;
        if (rc == 0) {
            if (!housekeepingFirst) {
                CO_MSG_DEBUG("IO handlers timed out");
                return 0;
            }
            // Not the caller's time-out: the subclass's work is due, then the wait goes on.
            housekeeping();
            // Housekeeping may have closed sockets or changed interests, so the wait set must be
            // brought up to date before sleeping again.
            prepareWait();
        } else if (errno != EINTR) {
            CO_MSG_ERROR("IO handler error: %s", ioErrorText().c_str());
            // Without a deadline a signal ends the pass with a negative result; with one, the wait
            // resumes for the time left.
            return rc;
        } else if (timeout == nullptr) {
            CO_MSG_DEBUG("IO handler error: %s", ioErrorText().c_str());
            return rc;
        }
        if (timeout != nullptr) {
            const int64_t left = end - realtimeUs();
            if (left < 0) {
                timeout->tv_sec = 0;
                timeout->tv_usec = 0;
                CO_MSG_DEBUG("IO handlers timed out");
                return 0;
            }
            // The caller's timeval is rewritten only after a signal: 10 s interrupted after 4
            // leaves about 6.
            if (rc < 0) {
                timeout->tv_sec = static_cast<time_t>(left / 1000000);
                timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
            }
            // Rounded up, so that 1500 microseconds left become 2 ms; rounding down would spin
            // with zero waits in the last millisecond.
            callerMs = static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
        }
    }
}

int rcAppContext::callIOHandlers(timeval* timeout) {
    prepareWait();
    const int waited = wait(timeout);
    if (waited < 0)
        return waited;
    // The cancel entry stays in this count though it is not dispatched: the pipe, two sockets and
    // one handler with only buffered input return 4 and make three dispatches.
    int ready = waited;
    // The wait filled _ready; the handlers with bytes left by a line read join them.
    bool cancelled = false;
    size_t kept = 0;
    for (size_t i = 0; i < _ready.size(); ++i) {
        if (_ready[i].key == kCancelKey)
            cancelled = true;
        else
            _ready[kept++] = _ready[i];
    }
    _ready.resize(kept);
    if (cancelled)
        drainCancelPipe();
    const size_t fromWait = _ready.size();
    for (uint64_t key : _buffered) {
        const auto same = std::find_if(_ready.begin(), _ready.begin() + fromWait,
                                       [key](const Ready& r) { return r.key == key; });
        if (same != _ready.begin() + fromWait) {
            // A handler reported only as writable then also reads, in the same dispatch.
            same->events |= POLLIN;
        } else {
            _ready.push_back({key, POLLIN});
            ++ready;
        }
    }
    // Emptied before the handlers run, because recheck fills it again for the next pass.
    _buffered.clear();
    // In the order of registration, as the handlers came.
    std::sort(_ready.begin(), _ready.end(),
              [](const Ready& a, const Ready& b) { return a.key < b.key; });
    // Handlers run from a local list, so a nested pass started by one of them can refill _ready
    // without disturbing this iteration.
    std::vector<Ready> batch;
    batch.swap(_ready);
    for (const Ready& r : batch)
        dispatch(r.key, r.events);
    batch.clear();
    // Hands the cleared vector, with its capacity, back to _ready for the next wait.
    _ready.swap(batch);
    housekeeping();
    return ready;
}

// Reads come before writes, and errors last. A false result from handleRead or handleWrite takes
// the handler out. After each call the key is looked up again before `io` is used, since the
// handler may no longer exist.
void rcAppContext::dispatch(uint64_t key, short events) {
    Entry* entry = find(key);
    if (entry == nullptr)
        return;  // removed earlier in this pass
    CoIoHandler* io = entry->handler;
    CoIoDescriptor* descriptor = io->descriptor();
    if (descriptor == nullptr || descriptor->getId() == CoIoDescriptor::INVALID_ID) {
        io->handleError();
        remove(io);
        return;
    }
    // A hang-up goes to handleRead as well, so the handler can take the remaining input and meet
    // the end of the stream itself.
    if (events & (POLLIN | POLLHUP)) {
        if (!io->handleRead()) {
            remove(io);
            return;
        }
        // The handler may have left the loop, and its owner deleted it.
        if (find(key) == nullptr)
            return;
    }
    if (events & POLLOUT) {
        if (!io->handleWrite()) {
            remove(io);
            return;
        }
        if (find(key) == nullptr)
            return;
    }
    if (events & POLLERR) {
        // Fetched again because handleRead or handleWrite may have replaced or dropped the
        // descriptor.
        descriptor = io->descriptor();
        if (descriptor != nullptr && descriptor->getId() != CoIoDescriptor::INVALID_ID)
            descriptor->setPendingSocketError();
        io->handleError();
        remove(io);
        return;
    }
    if (Entry* still = find(key))
        recheck(key, *still);
}

}  // namespace Vantle
