/*
 * Builds the threads and answers which CoThread belongs to the caller. A look-up first tries a
 * thread_local cache and goes to findById(), which takes the registry's lock, only on a miss.
 * createThread() uses the same look-up to find the creator, whose scheduling and CPU the new
 * thread takes over. The thread that constructs the manager is recorded as the main thread.
 */
#include "CoThreadMgrPthread.h"

#include <atomic>

#include "CoMsgBuilder.h"
#include "CoThreadPthread.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

std::atomic<uint64_t> g_generations{0};

// One thread's cached look-up of a CoThread, valid for the manager that made it.
struct CachedThread {
    uint64_t generation = 0;
    CoThread* thread = nullptr;
};

thread_local CachedThread t_currentThread;
thread_local CachedThread t_mainThread;

// A thread found once stays cached; a miss is looked up again next time.
CoThread* cachedLookUp(CachedThread& cache, uint64_t generation, const CoThreadMgr& manager,
                       CoThread::ThreadIdType id) {
    // Generations start at 1, so a fresh cache with 0 matches no manager. When manager 1 is gone
    // and manager 2 asks, the stored 1 differs from 2 and the old pointer is not returned.
    if (cache.generation == generation && cache.thread != nullptr)
        return cache.thread;
    cache.thread = manager.findById(id);
    cache.generation = generation;
    return cache.thread;
}

}  // namespace

CoThreadMgrPthread::CoThreadMgrPthread() : _generation(++g_generations) {
    CoThreadPthread::setMainThreadId(pthread_self());
    // Built directly, since createThread() refuses MAIN_THREAD. The record has no task, as the
    // main thread is already running.
    std::unique_ptr<CoThread> mainThread(
        new CoThreadPthread(nullptr, "main", "main", CoThread::MAIN_THREAD, CoThread::TIME_SHARING,
                            CoThread::PRIORITY_MAX, -1));
    // adoptMainThread() registers through addThreadNoLock(), so the lock must be taken here.
    CoLockGuard guard(_lock);
    adoptMainThread(std::move(mainThread));
}

CoThread::ThreadIdType CoThreadMgrPthread::findCurrentThreadId() const {
    return pthread_self();
}

CoThread* CoThreadMgrPthread::getCurrentThread() const {
    return cachedLookUp(t_currentThread, _generation, *this, pthread_self());
}

CoThread* CoThreadMgrPthread::getMainThread() const {
    return cachedLookUp(t_mainThread, _generation, *this, CoThreadPthread::mainThreadId());
}

CoThread* CoThreadMgrPthread::createThread(std::unique_ptr<CoTask> task, const char* name,
                                           const char* shortName, CoThread::ThreadType type) {
    if (type == CoThread::MAIN_THREAD) {
        CO_MSG_ERROR("Cannot create a new main thread");
        ZK_TSY_ASSERT(type != CoThread::MAIN_THREAD);
        return nullptr;
    }
    CoThreadPriority level = CoThread::PRIORITY_MAX;
    CoThread::PolicyType policy = CoThread::TIME_SHARING;
    int cpu = -1;
    // Null for a thread that is not registered, such as a detached CoThread. The scheduling is
    // then read from the system by thread id, and cpu stays -1, any.
    if (auto* creator = dynamic_cast<CoThreadPthread*>(getCurrentThread())) {
        creator->getSchedulingNoLock(level, policy);
        cpu = creator->getCpuNoLock();
    } else {
        CO_MSG_DEBUG("Creating a CoThread from an unregistered thread ID: %ld",
                     static_cast<long>(pthread_self()));
        CoThreadPthread::getSchedulingForThreadId(pthread_self(), level, policy);
    }
    auto* thread = new CoThreadPthread(std::move(task), name, shortName, type, policy, level, cpu);
    // A detached thread deletes its own object, which would leave a dead pointer in the registry.
    if (type != CoThread::DETACHED_THREAD)
        addThread(thread);
    return thread;
}

CoThread* CoThreadMgrPthread::createThread(std::unique_ptr<CoTask> task, const char* name,
                                           CoThread::ThreadType type) {
    return createThread(std::move(task), name, name, type);
}

void CoThreadMgrPthread::setPrioLevels(const int* roundRobinLevels, const int* timeSharingLevels) {
    CoThreadPthread::setPriorityValues(roundRobinLevels, timeSharingLevels);
}

}  // namespace Vantle
