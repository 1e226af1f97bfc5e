// The interface served by the I/O loop (rcAppContext): a handler names the descriptor it
// waits on and what it waits for, and is called when its socket is ready or failed.
//
// Thread-safety: a handler is called only by the thread that runs its loop, and is
// changed only on that thread.
#pragma once

namespace Vantle {

class CoIoDescriptor;

class CoIoHandler {
public:
    // Interest bits.
    enum { INTEREST_READ = 1, INTEREST_WRITE = 2 };

    // The loop a handler is in, told of the changes it cannot see without looking at
    // every handler on every pass. A handler is in one loop at a time.
    class Watcher {
    public:
        virtual void interestChanged(CoIoHandler& handler) = 0;
        // Called from the handler's destructor: the loop forgets it.
        virtual void handlerDestroyed(CoIoHandler& handler) = 0;

    protected:
        ~Watcher() = default;
    };

    explicit CoIoHandler(int interest = INTEREST_READ) : _interest(interest) {}
    virtual ~CoIoHandler() {
        if (_watcher != nullptr)
            _watcher->handlerDestroyed(*this);
    }
    CoIoHandler(const CoIoHandler&) = delete;
    CoIoHandler& operator=(const CoIoHandler&) = delete;

    // The handler's descriptor, or null. A handler that replaces its descriptor's socket
    // while in a loop tells it through setInterest, or leaves the loop and comes back.
    virtual const CoIoDescriptor* descriptor() const = 0;
    virtual CoIoDescriptor* descriptor() = 0;
    // False removes the handler from the loop.
    virtual bool handleRead() { return true; }
    virtual bool handleWrite() { return true; }
    // The handler's socket is gone or failed; the loop removes the handler afterwards.
    virtual void handleError() {}

    // 0 keeps the handler out of the wait.
    int getInterest() const { return _interest; }
    void setInterest(int interest) {
        _interest = interest;
        if (_watcher != nullptr)
            _watcher->interestChanged(*this);
    }

    // Set by the loop that takes the handler in, null when it is in none.
    Watcher* getWatcher() const { return _watcher; }
    void setWatcher(Watcher* watcher) { _watcher = watcher; }

private:
    int _interest;
    Watcher* _watcher = nullptr;
};

}  // namespace Vantle
