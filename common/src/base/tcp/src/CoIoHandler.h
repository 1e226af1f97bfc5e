// The interface served by the I/O loop (rcAppContext): a handler names the descriptor it
// waits on and what it waits for, and is called when its socket is ready or failed.
//
// Thread-safety: a handler is called only by the thread that runs its loop.
#pragma once

namespace Vantle {

class CoIoDescriptor;

class CoIoHandler {
public:
    // Interest bits.
    enum { INTEREST_READ = 1, INTEREST_WRITE = 2 };

    explicit CoIoHandler(int interest = INTEREST_READ) : _interest(interest) {}
    virtual ~CoIoHandler() = default;
    CoIoHandler(const CoIoHandler&) = delete;
    CoIoHandler& operator=(const CoIoHandler&) = delete;

    // The handler's descriptor, or null.
    virtual const CoIoDescriptor* descriptor() const = 0;
    virtual CoIoDescriptor* descriptor() = 0;
    // False removes the handler from the loop.
    virtual bool handleRead() { return true; }
    virtual bool handleWrite() { return true; }
    // The handler's socket is gone or failed; the loop removes the handler afterwards.
    virtual void handleError() {}

    // 0 keeps the handler out of the wait.
    int getInterest() const { return _interest; }
    void setInterest(int interest) { _interest = interest; }

private:
    int _interest;
};

}  // namespace Vantle
