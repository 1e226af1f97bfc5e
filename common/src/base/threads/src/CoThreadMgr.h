// The process-wide registry and factory of threads: it creates every thread of the
// library, knows which CoThread belongs to the calling thread, and at client shutdown
// stops the managed ones. Safe to call from several threads.
//
//   CoThread* t = CoThreadMgr::createThread("Net Monitor", "NetMtor",
//                                           CoThread::UNMANAGED_THREAD, &body, this);
//   ... make body return (its own cancel pipe, or CoThread::isStopRequested) ...
//   t->wait();
//   delete t;
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>

#include "CoThread.h"

namespace Vantle {

class CoThreadMgr {
public:
    using TaskFcn = void (*)(void*);

    class Visitor {
    public:
        virtual ~Visitor() = default;
        // 0 to go on, 1 to stop, -1 to stop with an error. Must not call the registry.
        virtual int visit(CoThread* thread) = 0;
    };

    // The manager, created on the first call (which also arranges its deletion at exit).
    static CoThreadMgr* getInstance();
    // Deletes the manager when it exists.
    static void atExit();
    // The calling thread's CoThread, or null.
    static CoThread* findCurrentThread();
    // Creates, registers (unless detached) and starts a thread running fcn(arg). An
    // unmanaged thread belongs to the caller, who makes fcn return, waits for the thread
    // and deletes it; a managed one to the manager; a detached one to itself.
    static CoThread* createThread(const char* name, const char* shortName,
                                  CoThread::ThreadType type, TaskFcn fcn, void* arg);

    virtual CoThread::ThreadIdType findCurrentThreadId() const = 0;
    virtual CoThread* getCurrentThread() const = 0;
    virtual CoThread* findById(CoThread::ThreadIdType id) const = 0;
    virtual CoThread* getMainThread() const = 0;
    // The first registered thread of that name, or null.
    virtual CoThread* find(const char* name) const = 0;
    // A new thread, not started, with the scheduling and CPU of the calling thread;
    // registered unless it is detached. Null for MAIN_THREAD.
    virtual CoThread* createThread(std::unique_ptr<CoTask> task, const char* name,
                                   const char* shortName, CoThread::ThreadType type) = 0;
    virtual CoThread* createThread(std::unique_ptr<CoTask> task, const char* name,
                                   CoThread::ThreadType type) = 0;
    virtual void addThread(CoThread* thread) = 0;
    virtual void removeThread(CoThread* thread) = 0;
    // The thread's cancel(), 0 for null; takes no lock of the manager.
    virtual int cancelThread(CoThread* thread);
    // Stops, joins and deletes the managed threads and forgets every registration. A
    // managed thread whose task does not end in time is left to delete itself.
    virtual void stopManagedThreads() = 0;
    // Posts one user message per registered thread; the stream receives nothing.
    virtual void dump(std::ostream& out) const = 0;
    // Visits the registered threads from the oldest; returns the last visit's result.
    virtual int iterate(Visitor& visitor) = 0;
    // Replaces the scheduler priorities of the ten levels (round robin, time sharing).
    virtual void setPrioLevels(const int* roundRobinLevels, const int* timeSharingLevels) = 0;

    virtual ~CoThreadMgr();

    // The manager if it exists, without creating it.
    static CoThreadMgr* existingInstance() { return _instance.load(); }

protected:
    CoThreadMgr() = default;

    static std::atomic<CoThreadMgr*> _instance;

private:
    static CoThreadMgr* createThreadMgr();
};

std::ostream& operator<<(std::ostream& out, const CoThreadMgr& manager);

}  // namespace Vantle
