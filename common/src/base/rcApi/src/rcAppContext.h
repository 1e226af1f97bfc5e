// A small poll loop: a list of I/O handlers (not owned), one wait until a socket of theirs
// is ready or a time-out passes, and the calls of the ready handlers. A cancel pipe of its
// own lets another thread end a wait.
//
// Thread-safety: every operation but cancel() belongs to the one thread that runs the
// loop; cancel() may come from any thread.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "CoIoHandler.h"

namespace Vantle {

class rcAppContext {
public:
    // Longest wait of one pass.
    static constexpr long kMaxTimeoutSec = 3600;

    rcAppContext();
    virtual ~rcAppContext();
    rcAppContext(const rcAppContext&) = delete;
    rcAppContext& operator=(const rcAppContext&) = delete;

    // Appends the handler unless it is there already.
    void registerIOHandler(CoIoHandler* io);
    // Takes the handler out of the list; it is never deleted here.
    void unregisterIOHandler(CoIoHandler* io);
    bool isRegistered(const CoIoHandler* io) const;
    size_t handlerCount() const { return _handlers.size(); }

    // One pass: wait, then dispatch. The number of ready entries (the cancel pipe
    // included), 0 on time-out, below 0 on a wait error. A null timeout waits without
    // limit; the timeval is clamped to kMaxTimeoutSec and set to the time left when a
    // signal interrupts the wait.
    int callIOHandlers(timeval* timeout);
    // The same with min(timeoutInSeconds, 3600) seconds.
    int callIOHandlers(unsigned int timeoutInSeconds);

    // Ends a wait in progress (or the next one).
    void cancel() const;

private:
    int wait(timeval* timeout, int forcedTimeoutMs);
    void drainCancelPipe() const;
    void remove(CoIoHandler* io);

    std::vector<CoIoHandler*> _handlers;
    int _cancelPipe[2] = {-1, -1};
    // Reused by every pass, so that a pass allocates only after the set has grown.
    std::vector<pollfd> _waitSet;
    std::vector<CoIoHandler*> _waitOwners;
    std::vector<CoIoHandler*> _dispatch;
};

}  // namespace Vantle
