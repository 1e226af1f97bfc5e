#include "CoNetworkMonitor.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "CoNetworkMonitorImpl.h"
#include "CoThread.h"
#include "CoThreadMgr.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Lives until exit: observers may be destroyed by other static destructors.
struct MonitorState {
    CoMutex mutex;
    std::vector<CoNetworkMonitor::Observer*> observers;
    std::unique_ptr<CoNetworkMonitorImpl> impl;
};

MonitorState& state() {
    static MonitorState* s = new MonitorState;
    return *s;
}

// A program that ends without stopping the network layer still has the monitor thread
// running at exit; the thread manager's end would wait its whole stop time for a thread
// that no stop request reaches.
void stopAtExit() {
    CoNetworkMonitor::uninit();
}

}  // namespace

CoNetworkMonitor::Observer::Observer() {
    registerObserver();
}

CoNetworkMonitor::Observer::~Observer() {
    unregisterObserver();
}

void CoNetworkMonitor::Observer::registerObserver() {
    MonitorState& s = state();
    CoMutexGuard lock(s.mutex);
    s.observers.push_back(this);
}

void CoNetworkMonitor::Observer::unregisterObserver() {
    MonitorState& s = state();
    CoMutexGuard lock(s.mutex);
    auto it = std::find(s.observers.begin(), s.observers.end(), this);
    if (it != s.observers.end())
        s.observers.erase(it);
}

void CoNetworkMonitor::init() {
    // Exit hooks run in the reverse order of their setting: the thread manager that the
    // monitor thread belongs to is made first, so that it is still there when the hook
    // stops the thread.
    CoThreadMgr::getInstance();
    static const bool s_exitHookSet = (std::atexit(stopAtExit), true);
    (void)s_exitHookSet;
    MonitorState& s = state();
    CoMutexGuard lock(s.mutex);
    ZK_HARD_ASSERT(s.impl == nullptr);
    s.impl.reset(CoNetworkMonitorImpl::create(&CoNetworkMonitor::topologyChanged));
    s.impl->start();
}

void CoNetworkMonitor::uninit() {
    std::unique_ptr<CoNetworkMonitorImpl> impl;
    {
        MonitorState& s = state();
        CoMutexGuard lock(s.mutex);
        impl = std::move(s.impl);
    }
    // Unlocked: the monitor thread may be waiting for the mutex to deliver a change.
    if (impl)
        impl->stop();
}

void CoNetworkMonitor::topologyChanged() {
    CO_MSG_DEBUG("Network topology changed");
    MonitorState& s = state();
    CoMutexGuard lock(s.mutex);
    for (Observer* observer : s.observers)
        observer->callback();
}

// ---- CoNetworkMonitorImpl ----

CoNetworkMonitorImpl::CoNetworkMonitorImpl(Callback callback) : _callback(callback) {}

CoNetworkMonitorImpl::~CoNetworkMonitorImpl() = default;

void CoNetworkMonitorImpl::start() {
    _thread.reset(CoThreadMgr::createThread(
        "NetMtorVantle", "NetMtorVantle", CoThread::UNMANAGED_THREAD,
        static_cast<void (*)(void*)>(&CoNetworkMonitorImpl::execute), this));
}

void CoNetworkMonitorImpl::execute(void* impl) {
    ZK_TSY_ASSERT(impl != nullptr && "impl");
    static_cast<CoNetworkMonitorImpl*>(impl)->execute();
}

void CoNetworkMonitorImpl::waitForThread() {
    if (_thread != nullptr)
        _thread->wait();
}

}  // namespace Vantle
