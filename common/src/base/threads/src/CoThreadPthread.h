// The CoThread of POSIX threads. Its thread lock (a CoLock, so that any thread may
// release it) guards the state and the scheduling; the body holds it except while the
// task runs, and every operation that waits for the body releases it meanwhile. Made only
// by the thread manager.
#pragma once

#include <condition_variable>
#include <mutex>

#include "CoLock.h"
#include "CoThread.h"

namespace Vantle {

class CoThreadPthread : public CoThread {
public:
    // Stops and joins a thread that is still running before it goes.
    ~CoThreadPthread() override;

    void start() override;
    void stop() override;
    void wait() override;
    int cancel() override;
    bool equal(const CoThread& other) override;
    bool isRunning() override;
    ThreadIdType getId() const override { return _id; }
    bool isCpuAffinitySupported() const override { return false; }
    int setCpu(int cpu, bool force) override;
    int setScheduling(CoThreadPriority level, PolicyType policy) override;
    bool abandon() override;

    // The NoLock forms expect the caller to hold the thread lock, or to be the thread
    // itself or its creator.
    bool isRunningNoLock() const { return _state == RUNNING; }
    bool isAgonizingNoLock() const { return _state == FINISHED; }
    int setSchedulingNoLock(CoThreadPriority level, PolicyType policy);
    // 0 with the system's values for a running thread, else -1 with the stored values.
    int getSchedulingNoLock(CoThreadPriority& level, PolicyType& policy);
    // -1 for a CPU that is neither -1 nor a processor of this machine. With force, a
    // started thread is bound to it first (an error number when that fails); then the
    // CPU is stored and 0 returned.
    int setCpuNoLock(int cpu, bool force);
    // The one CPU the system binds the running thread to, or -1; the stored CPU for a
    // thread that does not run.
    int getCpuNoLock();

    // The stack size given to the system thread, in bytes.
    size_t getStackSize() const { return _stackSize; }

    // 0, -1 for a level or policy out of range, or the error number of the system call.
    static int setSchedulingForThreadId(ThreadIdType id, CoThreadPriority level, PolicyType policy);
    static int getSchedulingForThreadId(ThreadIdType id, CoThreadPriority& level,
                                        PolicyType& policy);
    // 0, -1 when the CPU is not valid or the system lacks the call, else its error.
    static int setCpuForThreadId(ThreadIdType id, int cpu);
    // The one CPU the thread is bound to, or -1.
    static int getCpuForThreadId(ThreadIdType id);

    // The thread that loaded the program, or that created the thread manager since.
    static ThreadIdType mainThreadId();
    static void setMainThreadId(ThreadIdType id);

    // The scheduler priority of each level, per policy.
    static int priorityValue(PolicyType policy, CoThreadPriority level);
    static void setPriorityValues(const int* roundRobin, const int* timeSharing);

private:
    friend class CoThreadMgrPthread;

    enum State { CREATED = 0, RUNNING = 1, FINISHED = 2, JOINED = 3 };

    CoThreadPthread(std::unique_ptr<CoTask> task, const char* name, const char* shortName,
                    ThreadType type, PolicyType policy, CoThreadPriority priority, int cpu);

    static void* executeCb(void* self);
    // The body; true when the object is to delete itself afterwards.
    bool execute();
    // Raises the stop request and calls the task's stop without the thread lock.
    void requestStop();
    // Joins a started managed or unmanaged thread; called with the thread lock held
    // through `guard`, which it releases while it waits.
    void joinNoLock(CoLockGuard& guard);
    // Waits until the task has returned, at most timeoutMs; true when it has.
    bool waitForFinish(int timeoutMs);
    void setState(State state);
    bool joinable() const { return _type == MANAGED_THREAD || _type == UNMANAGED_THREAD; }
    // pthread_create of the body; `named` tells whether the system thread was born with
    // its short name (Linux), else nameSystemThread names it once it runs.
    int createSystemThread(pthread_t& id, const pthread_attr_t& attributes, bool& named);
    // Linux: gives the system thread its short name.
    void nameSystemThread();

    std::atomic<int> _state;
    CoLock _lock{1};
    std::atomic<ThreadIdType> _id{ThreadIdType()};
    size_t _stackSize = 0;
    bool _joining = false;    // a thread is in pthread_join; under the thread lock
    bool _abandoned = false;  // the thread deletes itself; under the thread lock

    // Wakes those who wait for the state to change, without the thread lock.
    std::mutex _stateMutex;
    std::condition_variable _stateChanged;
};

}  // namespace Vantle
