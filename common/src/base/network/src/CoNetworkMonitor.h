// The network monitor: tells its observers that the host's network topology changed (a
// link, address or route came or went). It owns the one platform monitor of the process
// while the network layer runs (CoNetwork), and fans each reported change out to every
// observer, in registration order, on the platform monitor's thread.
//
// Threads: init, uninit and the making and destroying of observers may run on any
// thread; callbacks run on the monitor thread with the observer list locked, so a
// callback must not make or destroy an observer.
#pragma once

namespace Vantle {

class CoNetworkMonitorImpl;

class CoNetworkMonitor {
public:
    CoNetworkMonitor() = delete;

    // Registers itself on construction and unregisters itself on destruction.
    class Observer {
    public:
        Observer();
        virtual ~Observer();
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;

        // The topology changed.
        virtual void callback() = 0;

    protected:
        // For a subclass whose callback must not run before its own constructor has
        // finished, nor while its own destructor runs (a change can come at any moment on
        // the monitor thread): it constructs the base with Deferred, calls
        // registerObserver() last in its constructor and unregisterObserver() first in its
        // destructor.
        enum Deferred { DEFERRED };
        explicit Observer(Deferred) {}
        void registerObserver();
        void unregisterObserver();
    };

    // Creates and starts the platform monitor; a second init without uninit is fatal.
    static void init();
    // Stops and deletes the platform monitor; nothing when it is not running.
    static void uninit();

private:
    static void topologyChanged();
};

}  // namespace Vantle
