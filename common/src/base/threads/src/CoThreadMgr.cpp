/*
 * Creates the thread manager on demand and forwards static calls to it. getInstance() publishes
 * the manager in _instance, arranges for atExit() to delete it and gives CoMsg a callback for
 * thread numbers. The static createThread() wraps a C function in a SimpleTask, lets the manager
 * build the thread and then starts it.
 */
#include "CoThreadMgr.h"

#include <cstdlib>
#include <mutex>
#include <ostream>

#include "CoMsg.h"
#include "CoThreadMgrPthread.h"
#include "zkAssert.h"

namespace Vantle {

std::atomic<CoThreadMgr*> CoThreadMgr::_instance{nullptr};

namespace {

std::mutex g_creation;

// A task that calls a C function with its argument; it cannot be asked to stop.
class SimpleTask : public CoTask {
public:
    SimpleTask(CoThreadMgr::TaskFcn function, void* argument)
        : _function(function), _argument(argument) {}
    void run(CoThread& /*thread*/) override { _function(_argument); }

private:
    CoThreadMgr::TaskFcn _function;
    // Not owned: it must stay valid until the function is done with it.
    void* _argument;
};

// The thread number of messages: the calling thread's id cut to an int.
int currentThreadNumber() {
    return static_cast<int>(pthread_self());
}

}  // namespace

CoThreadMgr::~CoThreadMgr() = default;

CoThreadMgr* CoThreadMgr::createThreadMgr() {
    return new CoThreadMgrPthread;
}

CoThreadMgr* CoThreadMgr::getInstance() {
    if (CoThreadMgr* manager = _instance.load())
        return manager;
    std::lock_guard<std::mutex> guard(g_creation);
    // Loaded again under the lock, as another thread may have made the manager since the first
    // load. Until _instance is set, nothing run from here may call getInstance(): g_creation is
    // not recursive.
    CoThreadMgr* manager = _instance.load();
    if (manager == nullptr) {
        manager = createThreadMgr();
        _instance = manager;
        std::atexit(atExit);
        CoMsg::setCurrentPIDCallback(currentThreadNumber);
    }
    return manager;
}

void CoThreadMgr::atExit() {
    delete _instance.load();
}

CoThread* CoThreadMgr::findCurrentThread() {
    return getInstance()->getCurrentThread();
}

CoThread* CoThreadMgr::createThread(const char* name, const char* shortName,
                                    CoThread::ThreadType type, TaskFcn fcn, void* arg) {
    CoThread* handle =
        getInstance()->createThread(std::make_unique<SimpleTask>(fcn, arg), name, shortName, type);
    ZK_HARD_ASSERT((handle != nullptr));
    // A detached thread may finish and delete itself before this returns, so the caller must not
    // use its handle.
    handle->start();
    return handle;
}

int CoThreadMgr::cancelThread(CoThread* thread) {
    return thread != nullptr ? thread->cancel() : 0;
}

std::ostream& operator<<(std::ostream& out, const CoThreadMgr& manager) {
    manager.dump(out);
    return out;
}

}  // namespace Vantle
