#include "CoFileMonitor.h"

#include <atomic>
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

}  // namespace

void CoFileMonitor::init() {
    CoFileMonitorImp::get();
}

void CoFileMonitor::start() {
    CoFileMonitorImp* imp = CoFileMonitorImp::get();
    std::lock_guard<std::mutex> guard(startStopMutex());
    if (s_startCount.fetch_add(1) == 0)
        imp->start();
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

void CoFileMonitor::removePath(const std::string& path, Notifier* notifier) {
    CoFileMonitorImp::get()->removePath(path, notifier);
}

}  // namespace Vantle
