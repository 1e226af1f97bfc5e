// A small I/O loop: a list of I/O handlers (not owned), one wait until a socket of theirs
// is ready or a time-out passes, and the calls of the ready handlers. A cancel pipe of its
// own lets another thread end a wait.
//
// The kernel keeps what each socket is waited for between passes, so that a pass costs
// the handlers that are ready, not all of them: a handler tells of a new interest through
// CoIoHandler::setInterest, and a socket closed by its handler is noticed when that
// handler is next called (a handler that closes its socket should leave the loop first,
// so that a copy of the socket in another process cannot keep the loop awake).
//
// Thread-safety: every operation but cancel() belongs to the one thread that runs the
// loop; cancel() may come from any thread.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "CoIoHandler.h"

namespace Vantle {

class rcAppContext : private CoIoHandler::Watcher {
public:
    // Longest wait of one pass.
    static constexpr long kMaxTimeoutSec = 3600;
    // Ready sockets one pass takes; the others stay ready for the next.
    static constexpr size_t kMaxReadyPerWait = 256;

    rcAppContext();
    virtual ~rcAppContext();
    rcAppContext(const rcAppContext&) = delete;
    rcAppContext& operator=(const rcAppContext&) = delete;

    // Appends the handler unless it is there already. A handler is in one loop at a time.
    void registerIOHandler(CoIoHandler* io);
    // Takes the handler out of the list; it is never deleted here. A handler that is
    // destroyed leaves the list by itself.
    void unregisterIOHandler(CoIoHandler* io);
    bool isRegistered(const CoIoHandler* io) const;
    size_t handlerCount() const { return _keys.size(); }

    // One pass: wait, then dispatch the ready handlers in the order of their registration.
    // The number of ready entries (the cancel pipe included), 0 on time-out, below 0 on a
    // wait error. A null timeout waits without limit; the timeval is clamped to
    // kMaxTimeoutSec and set to the time left when a signal interrupts the wait.
    int callIOHandlers(timeval* timeout);
    // The same with min(timeoutInSeconds, 3600) seconds.
    int callIOHandlers(unsigned int timeoutInSeconds);

    // Ends a wait in progress (or the next one).
    void cancel() const;

protected:
    // Work of a subclass that no socket announces (closing what waited too long, freeing
    // what was closed), run on the loop thread at the end of every pass, and also within
    // a longer wait once housekeepingDueInMs has passed.
    virtual void housekeeping() {}
    // Milliseconds until housekeeping has work that cannot wait for the next pass; -1
    // when it has none.
    virtual int housekeepingDueInMs() { return -1; }

private:
    // What one handler is waited for in the kernel's wait set.
    struct Entry {
        CoIoHandler* handler;
        int socket = -1;  // -1: not in the wait set
        short events = 0;
        bool dirty = false;   // brought up to date before the next wait
        bool broken = false;  // its socket cannot be waited for
    };
    struct Ready {
        uint64_t key;
        short events;
    };
    enum class Change { ADD, MODIFY, REMOVE };

    void interestChanged(CoIoHandler& handler) override;
    void handlerDestroyed(CoIoHandler& handler) override;

    void remove(CoIoHandler* io);
    Entry* find(uint64_t key);
    void markDirty(uint64_t key, Entry& entry);
    // Brings the wait set up to date with what changed since the last wait, and gives
    // the handlers without a socket their error.
    void prepareWait();
    void sync(uint64_t key, Entry& entry);
    // After a handler's calls: what it may have changed without telling.
    void recheck(uint64_t key, Entry& entry);
    void attach(uint64_t key, Entry& entry, int socket, short events, CoIoDescriptor& descriptor);
    void detach(uint64_t key, Entry& entry);
    bool hasBufferedInput();
    int wait(timeval* timeout);
    void dispatch(uint64_t key, short events);
    void drainCancelPipe() const;
    void openCancelPipe();
    void closeCancelPipe();
    // A forked child shares the parent's wait set and cancel pipe: it makes its own
    // before it changes anything.
    void adoptAfterFork();
    void rebuildWaitSet();

    // The wait set of the platform (rcAppContext_Linux.cpp). 0 or an errno value.
    int openWaitSet();
    void closeWaitSet();
    int changeWaitSet(Change change, int socket, short events, uint64_t key);
    // Up to the size of _ready ready entries into _ready; the count, or -1 with errno.
    int waitForReady(int timeoutMs);

    std::unordered_map<uint64_t, Entry> _entries;  // by the key of the registration
    std::unordered_map<const CoIoHandler*, uint64_t> _keys;
    std::unordered_map<int, uint64_t> _keyOfSocket;  // sockets in the wait set
    uint64_t _nextKey = 1;                           // 0 stands for the cancel pipe
    std::vector<uint64_t> _dirty;
    std::vector<uint64_t> _gone;
    std::vector<uint64_t> _buffered;
    std::vector<Ready> _ready;
    int _cancelPipe[2] = {-1, -1};
    int _waitSet = -1;
    unsigned _forkGeneration;
};

}  // namespace Vantle
