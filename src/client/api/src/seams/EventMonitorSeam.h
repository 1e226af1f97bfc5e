// Test seam of the event monitor: a connection's registration marked as on its way and
// ended, or its registration lock held, as a registration waiting for the server's answer
// does, so that a test can make an event or a reconnection arrive at that very moment,
// which no timing on this machine produces on demand. Not part of the library's
// interface. Call it from the thread that would register.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "remote/VantleEventMonitor.h"

namespace eventMonitorSeam {

// Reaches the connection's private registration state for the functions below.
struct Access {
    using Pending = std::multiset<std::string>::iterator;
    static Pending begin(VantleEventMonitor::Connection& c, const char* node) {
        std::lock_guard<std::mutex> lock(c._mutex);
        return c._pendingNodes.insert(node);
    }
    static void end(VantleEventMonitor::Connection& c, Pending pending) {
        c.registrationDone(pending);
    }
    static std::shared_ptr<void> hold(VantleEventMonitor::Connection& c) {
        return std::make_shared<VantleEventMonitor::Connection::Registration>(c);
    }
};

using Pending = Access::Pending;

// Marks the registration of `node` as on its way: its events wait for it.
inline Pending beginRegistration(VantleEventMonitor::Connection& connection, const char* node) {
    return Access::begin(connection, node);
}

// Ends it, as the server's answer does.
inline void endRegistration(VantleEventMonitor::Connection& connection, Pending pending) {
    Access::end(connection, pending);
}

// Holds the registration lock until the returned object goes.
inline std::shared_ptr<void> holdRegistration(VantleEventMonitor::Connection& connection) {
    return Access::hold(connection);
}

}  // namespace eventMonitorSeam
