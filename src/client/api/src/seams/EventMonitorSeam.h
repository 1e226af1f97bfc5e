// Test seam of the event monitor: a connection's subscriptions held and let go as a
// registration on an application thread holds them, so that a test can make an event
// arrive at that very moment, which no timing on this machine produces on demand. Not part
// of the library's interface. Call it from the thread that would register.
#pragma once

#include "remote/VantleEventMonitor.h"

namespace eventMonitorSeam {

// Reaches the connection's private subscriptions mutex for the functions below.
struct Access {
    static void hold(VantleEventMonitor::Connection& c) { c.lockSubscriptions(); }
    static void release(VantleEventMonitor::Connection& c) { c.releaseSubscriptions(); }
};

// Takes the subscriptions mutex, as a registration does.
inline void holdSubscriptions(VantleEventMonitor::Connection& connection) {
    Access::hold(connection);
}

// Lets it go as a registration does: what came meanwhile is delivered first, by this
// thread.
inline void releaseSubscriptions(VantleEventMonitor::Connection& connection) {
    Access::release(connection);
}

}  // namespace eventMonitorSeam
