#include "CoFileMonitor.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "CoMsgBuilder.h"

namespace Vantle {

namespace {

std::atomic<int> s_startCount{0};

// Starts and stops of the platform object follow each other in the order of the count,
// never overlapping: a stop that brings the count to 0 finishes before the next start.
std::mutex& startStopMutex() {
    static std::mutex mutex;
    return mutex;
}

// A program that ends without the last stop still has the monitor's threads running at
// exit, where the thread manager's end would find them and cancel them: they are stopped
// here first. The platform object is never destroyed, so that the order of this hook
// among the other exit work does not matter; its stop may come again from a later
// CoFileMonitor::stop and does nothing then.
void stopAtExit() {
    std::lock_guard<std::mutex> guard(startStopMutex());
    if (s_startCount.load() > 0)
        CoFileMonitorImp::get()->stop();
}

}  // namespace

void CoFileMonitor::init() {
    CoFileMonitorImp::get();
}

void CoFileMonitor::start() {
    CoFileMonitorImp* imp = CoFileMonitorImp::get();
    std::lock_guard<std::mutex> guard(startStopMutex());
    if (s_startCount.fetch_add(1) != 0)
        return;
    imp->start();
    // Set once the monitor's threads exist, and with them the thread manager: hooks run
    // in the reverse order of their setting, so this one runs before the manager ends.
    static const bool s_exitHookSet = (std::atexit(stopAtExit), true);
    (void)s_exitHookSet;
}

void CoFileMonitor::stop() {
    CoFileMonitorImp* imp = CoFileMonitorImp::get();
    std::lock_guard<std::mutex> guard(startStopMutex());
    int count = s_startCount.load();
    if (count <= 0) {
        // Going below 0 would make the next start do nothing.
        CO_MSG_WARN("File monitor stopped more often than started: ignored");
        return;
    }
    if (s_startCount.fetch_sub(1) == 1)
        imp->stop();
}

bool CoFileMonitor::addPath(const std::string& path, Notifier* notifier, std::string* error) {
    return CoFileMonitorImp::get()->addPath(path, notifier, error);
}

bool CoFileMonitor::addPathLater(const std::string& path, Notifier* notifier, int delayMs) {
    return CoFileMonitorImp::get()->addPathLater(path, notifier, delayMs);
}

void CoFileMonitor::removePath(const std::string& path, Notifier* notifier) {
    CoFileMonitorImp::get()->removePath(path, notifier);
}

}  // namespace Vantle
