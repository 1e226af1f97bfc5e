// Named threads of the library. A CoThread owns the CoTask it runs and knows its type,
// scheduling and preferred CPU; threads are made, registered and (when managed) stopped
// only through CoThreadMgr. Any thread may call a CoThread's operations; the getters of
// stored values take no lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

namespace Vantle {

class CoThread;

// A priority level from PRIORITY_MIN to PRIORITY_MAX, mapped to the scheduler's values by
// the tables of the thread manager (CoThreadMgr::setPrioLevels).
using CoThreadPriority = int;

// The body of a thread. Called by the thread that owns it; run() must not let an
// exception escape.
class CoTask {
public:
    virtual ~CoTask() = default;
    // Once, when the thread object is made / destroyed.
    virtual void attach(CoThread& /*thread*/) {}
    virtual void detach(CoThread& /*thread*/) {}
    // The thread's body.
    virtual void run(CoThread& thread) = 0;
    // Asks the body to end soon; must not wait. The body may also poll
    // thread.isStopRequested().
    virtual void stop(CoThread& /*thread*/) {}
};

class CoThread {
public:
    enum ThreadType {
        MAIN_THREAD = 0,       // the record of the process's main thread
        UNMANAGED_THREAD = 1,  // started, stopped and deleted by its owner
        MANAGED_THREAD = 2,    // stopped and deleted by CoThreadMgr::stopManagedThreads
        DETACHED_THREAD = 3,   // never registered; deletes itself when its task returns
    };
    enum PolicyType {
        TIME_SHARING = 0,  // "TS"
        ROUND_ROBIN = 1,   // "RR"
    };
    using ThreadIdType = pthread_t;

    static constexpr CoThreadPriority PRIORITY_MIN = 0;
    static constexpr CoThreadPriority PRIORITY_MAX = 9;
    static constexpr int PRIORITY_LEVELS = 10;

    virtual ~CoThread();
    CoThread(const CoThread&) = delete;
    CoThread& operator=(const CoThread&) = delete;

    // Creates the system thread.
    virtual void start() = 0;
    // Asks the task to stop (and raises the stop request); does not wait.
    virtual void stop() = 0;
    // Joins the system thread of a started managed or unmanaged thread.
    virtual void wait() = 0;
    // Stops a started managed or unmanaged thread and joins it: 0 when it ended (or was
    // not started), else an error number (ETIMEDOUT when the task did not end in time).
    virtual int cancel() = 0;
    virtual bool equal(const CoThread& other) = 0;
    // True from start until the task returns.
    virtual bool isRunning() = 0;
    virtual ThreadIdType getId() const = 0;

    const char* getName() const { return _name.c_str(); }
    const char* getShortName() const { return _shortName.c_str(); }
    virtual bool isCpuAffinitySupported() const { return false; }
    // The stored CPU, -1 for any.
    int getCpu() const { return _cpu; }
    virtual int setCpu(int cpu, bool force) = 0;
    virtual int setScheduling(CoThreadPriority level, PolicyType policy) = 0;
    CoThreadPriority getPriority() const { return _priority; }
    PolicyType getPolicy() const { return static_cast<PolicyType>(_policy.load()); }
    ThreadType getType() const { return _type; }
    CoTask* getCoTask() const { return _task.get(); }

    // Hands a running thread over to itself: it deletes its own object when its task
    // returns, and nobody else may touch the object afterwards. False (nothing changes)
    // when the thread is not running its task.
    virtual bool abandon() = 0;

    // True once stop or cancel has been asked for (until the next start).
    bool isStopRequested() const { return _stopRequested; }

    static bool isCpuAffinitySupportedForCurrentThread();
    static int getCpuForCurrentThread();
    static int setCpuForCurrentThread(int cpu);
    static int getSchedulingForCurrentThread(CoThreadPriority& level, PolicyType& policy);
    static int setSchedulingForCurrentThread(CoThreadPriority level, PolicyType policy);
    // The policy and level of a system policy and priority: the first level of the
    // policy's table that holds the priority, else the minimum.
    static void convertFromSchedParams(int systemPolicy, int systemPriority, PolicyType& policy,
                                       CoThreadPriority& level);

protected:
    CoThread(std::unique_ptr<CoTask> task, const char* name, const char* shortName, ThreadType type,
             PolicyType policy, CoThreadPriority priority, int cpu);

    std::unique_ptr<CoTask> _task;
    const std::string _name;
    const std::string _shortName;
    std::atomic<int> _cpu;
    std::atomic<CoThreadPriority> _priority;
    std::atomic<int> _policy;
    const ThreadType _type;
    std::atomic<bool> _stopRequested{false};
};

}  // namespace Vantle
