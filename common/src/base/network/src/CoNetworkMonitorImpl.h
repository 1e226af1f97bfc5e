// The platform side of the network monitor: a thread that watches the system for
// network changes and calls the change callback once per change or burst of changes.
// Each platform supplies create (Linux: an rtnetlink socket; macOS: the system
// configuration store, one call 2 seconds after the first change of a burst).
//
// Threads: start and stop from the owner's thread; the callback runs on the monitor
// thread.
#pragma once

#include <memory>

namespace Vantle {

class CoThread;

class CoNetworkMonitorImpl {
public:
    using Callback = void (*)();

    explicit CoNetworkMonitorImpl(Callback callback);
    // The platform class has stopped the thread before.
    virtual ~CoNetworkMonitorImpl();
    CoNetworkMonitorImpl(const CoNetworkMonitorImpl&) = delete;
    CoNetworkMonitorImpl& operator=(const CoNetworkMonitorImpl&) = delete;

    // Starts the unmanaged thread "NetMtorVantle".
    virtual void start();
    // Makes execute return and waits for the thread.
    virtual void stop() = 0;

    // A new monitor of this platform, not started; never null.
    static CoNetworkMonitorImpl* create(Callback callback);

protected:
    // The thread's loop.
    virtual void execute() = 0;
    static void execute(void* impl);

    void changed() const { _callback(); }
    bool hasThread() const { return _thread != nullptr; }
    void waitForThread();

private:
    Callback _callback;
    std::unique_ptr<CoThread> _thread;
};

}  // namespace Vantle
