/*
 * Runs a task on a POSIX thread and carries the object through the states created, running,
 * finished and joined. start() creates the system thread while it holds the thread lock, so the
 * body in execute() waits at that lock until id and state are set. The body gives the lock up
 * while the task runs, and setState() publishes changes under a second mutex, so that waiters can
 * sleep without the thread lock. Stopping is a request passed to the task; wait(), cancel(), a
 * restart and the destructor then share joinNoLock() to collect the ended thread. The scheduling
 * calls translate levels into system priorities through process-wide tables.
 */
#include "CoThreadPthread.h"

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "CoCapability.h"
#include "CoMsgBuilder.h"
#include "CoSystem.h"
#include "CoThreadMgr.h"
#include "CoThreadSettings.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "ZkRtMonAPI.h"
#include "envVar.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

EnvVar<bool> s_debug("ZK_THREAD_DEBUG", false);
RegEnvVar<bool> s_debugReg(__FILE__, s_debug);
EnvVar<bool> s_disableStackSize("ZK_DISABLE_STACK_SIZE_SETTING", false);
RegEnvVar<bool> s_disableStackSizeReg(__FILE__, s_disableStackSize);
EnvVar<int> s_stackPages("ZK_PTHREAD_STACK_SIZE", 0);
RegEnvVar<int> s_stackPagesReg(__FILE__, s_stackPages);
// How long stopping a thread waits for its task to return before it gives up.
EnvVar<int> s_stopTimeoutMs("ZK_THREAD_STOP_TIMEOUT_MS", 5000);
RegEnvVar<int> s_stopTimeoutMsReg(__FILE__, s_stopTimeoutMs);

constexpr int kDefaultStackPages = 256;

EnvVar<bool> s_nameTooLongCheck("ZK_THREAD_NAME_TOO_LONG_CHECK", false);
RegEnvVar<bool> s_nameTooLongCheckReg(__FILE__, s_nameTooLongCheck);
EnvVar<bool> s_automation("ZK_AUTOMATION", false);
RegEnvVar<bool> s_automationReg(__FILE__, s_automation);

// A function-local static is ready whichever initializer asks first. The constant below forces
// that first call while the program loads; otherwise the first later caller, on whatever thread,
// would be recorded.
std::atomic<pthread_t>& mainThreadSlot() {
    static std::atomic<pthread_t> id{pthread_self()};
    return id;
}

// Records the thread that loads the program.
const bool s_mainThreadRecorded = (mainThreadSlot(), true);

bool validLevel(CoThreadPriority level) {
    return level >= CoThread::PRIORITY_MIN && level <= CoThread::PRIORITY_MAX;
}

const char* policyName(CoThread::PolicyType policy) {
    return policy == CoThread::ROUND_ROBIN ? "RR" : "TS";
}

// The setting counts pages, not bytes, and a value below 1 selects the default: 256 pages of 4096
// bytes give 1048576. The minimum is rounded up to whole pages, so a PTHREAD_STACK_MIN of 16384
// with 65536-byte pages becomes 65536.
size_t computeStackSize() {
    const int pages = s_stackPages.getValue() >= 1 ? s_stackPages.getValue() : kDefaultStackPages;
    const size_t pageSize = CoSystem::getPageSize();
    // Below the system's minimum every thread start would fail.
    const size_t minimum =
        (static_cast<size_t>(PTHREAD_STACK_MIN) + pageSize - 1) / pageSize * pageSize;
    return std::max(pageSize * static_cast<size_t>(pages), minimum);
}

long idText(pthread_t id) {
    return static_cast<long>(id);
}

}  // namespace

namespace threadSettings {

bool debug() {
    return s_debug.getValue();
}

// A negative setting becomes 0, with which cancel() looks at the state once and does not sleep.
int stopTimeoutMs() {
    return std::max(0, s_stopTimeoutMs.getValue());
}

bool nameTooLongCheck() {
    return s_nameTooLongCheck.getValue() || s_automation.getValue();
}

}  // namespace threadSettings

CoThreadPthread::ThreadIdType CoThreadPthread::mainThreadId() {
    return mainThreadSlot().load();
}

// An object already made for the main thread keeps the id it copied in its constructor.
void CoThreadPthread::setMainThreadId(ThreadIdType id) {
    mainThreadSlot() = id;
}

int CoThreadPthread::priorityValue(PolicyType policy, CoThreadPriority level) {
    // The level indexes the tables, so one out of range must stop here. With Linux's initial
    // tables, round robin at index 3 gives 93.
    if (!validLevel(level))
        return 0;
    return policy == ROUND_ROBIN ? threadSettings::roundRobinPriorities[level].load()
                                 : threadSettings::timeSharingPriorities[level].load();
}

// A null array leaves its table as it is; any other must hold PRIORITY_LEVELS entries. Threads
// already scheduled keep their system priority until it is set again.
void CoThreadPthread::setPriorityValues(const int* roundRobin, const int* timeSharing) {
    for (int level = 0; level < PRIORITY_LEVELS; ++level) {
        if (roundRobin != nullptr)
            threadSettings::roundRobinPriorities[level] = roundRobin[level];
        if (timeSharing != nullptr)
            threadSettings::timeSharingPriorities[level] = timeSharing[level];
    }
}

CoThreadPthread::CoThreadPthread(std::unique_ptr<CoTask> task, const char* name,
                                 const char* shortName, ThreadType type, PolicyType policy,
                                 CoThreadPriority priority, int cpu)
    : CoThread(std::move(task), name, shortName, type, policy, priority, cpu), _state(CREATED) {
    if (s_debug.getValue()) {
        CO_MSG_DEBUG("Creating thread '%s' with inherited policy %s, prio %d, cpu %d\n", getName(),
                     policyName(policy), priorityValue(policy, priority), cpu);
    }
    // The main thread runs already, so its object starts as RUNNING with the recorded id and needs
    // no stack size; start() refuses it.
    if (type == MAIN_THREAD) {
        _state = RUNNING;
        _id = mainThreadId();
    } else {
        _stackSize = computeStackSize();
        ZK_HARD_ASSERT(_stackSize > 0);
    }
    if (_task)
        _task->attach(*this);
}

CoThreadPthread::~CoThreadPthread() {
    ZK_TSY_ASSERT(CoThread::getType() == CoThread::MAIN_THREAD || !isRunningNoLock());
    const int state = _state;
    // A created thread has no system thread yet, a joined one has been collected, and an abandoned
    // one is detached, so none of these may be joined here.
    if (joinable() && !_abandoned && (state == RUNNING || state == FINISHED)) {
        // The body still uses this object, its lock and its task: let it end first.
        ZK_HARD_ASSERT(!pthread_equal(getId(), pthread_self()));
        if (state == RUNNING)
            requestStop();
        CoLockGuard guard(_lock);
        joinNoLock(guard);
    }
    // Only after the join, because the body may use the task until it ends.
    if (_task)
        _task->detach(*this);
    if (CoThreadMgr* manager = CoThreadMgr::existingInstance())
        manager->removeThread(this);
}

void CoThreadPthread::start() {
    ZK_HARD_ASSERT(getType() != MAIN_THREAD);
    CoLockGuard guard(_lock);
    // Any other state may start, so an object can be run again after its task has returned.
    ZK_HARD_ASSERT(_state != RUNNING);
    if (_state == FINISHED)
        joinNoLock(guard);  // the previous run's system thread

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ScopeGuard destroyAttributes([&attributes] { pthread_attr_destroy(&attributes); });
    int status;
    if (!s_disableStackSize.getValue()) {
        status = pthread_attr_setstacksize(&attributes, _stackSize);
        ZK_HARD_ASSERT(status == 0);
        if (s_debug.getValue()) {
            CO_MSG_DEBUG("Thread %ld (%s): stack size set to %ld\n", idText(getId()), getName(),
                         static_cast<long>(_stackSize));
        }
    }
    status = pthread_attr_setdetachstate(&attributes, getType() == DETACHED_THREAD
                                                          ? PTHREAD_CREATE_DETACHED
                                                          : PTHREAD_CREATE_JOINABLE);
    ZK_HARD_ASSERT(status == 0);
    // The new thread takes its creator's policy and priority. The stored ones are not applied
    // here; setScheduling() does that once the thread runs.
    status = pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    ZK_HARD_ASSERT(status == 0);
    status = pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    if (status > 1) {
        CO_MSG_ERROR("Error setting scope of pthread: %s", StringUtil::errnoText(status).c_str());
        ZK_HARD_ASSERT(status <= 1);
    }

    // Cleared before the new thread exists, so that a request left from an earlier run does not
    // end this one.
    _stopRequested = false;
    pthread_t id;
    bool named = false;
    status = createSystemThread(id, attributes, named);
    if (status != 0) {
        CO_MSG_ERROR("Error creating pthread: %s", StringUtil::errnoText(status).c_str());
        ZK_HARD_ASSERT(status == 0);
        return;
    }
    _id = id;
    if (!named)
        nameSystemThread();
    // Set while the body is still held at the lock; otherwise a short task could reach FINISHED
    // first and have it overwritten with RUNNING.
    setState(RUNNING);
    // Told by the creator, among its own messages: told by the new thread, whenever it
    // runs, it could come out after the creator has changed the message level.
    if (s_debug.getValue() || std::strstr(getName(), "Job Exec") == nullptr)
        CO_MSG_NOTICE("Registered thread '%s' [ %ld ]", getName(), idText(getId()));
    // The new thread enters its body once the guard releases the lock.
}

// Threads end only cooperatively (stop request, the task's stop, then a join): no
// asynchronous cancellation, which could end a thread inside malloc or holding a lock.
void* CoThreadPthread::executeCb(void* self) {
    ZK_HARD_ASSERT(self != nullptr);
    auto* thread = static_cast<CoThreadPthread*>(self);
    ZkRtMonAPI::Instance().logUserTSTaskname(static_cast<int>(pthread_self()), thread->getName());
    // The deletion happens out here because execute() still needs the object's lock for its last
    // step.
    if (thread->execute())
        delete thread;
    return nullptr;
}

bool CoThreadPthread::execute() {
    _lock.get();
    // Without force, the Linux version only checks and stores the number; no affinity call is
    // made.
    setCpuNoLock(getCpu(), false);
    if (_task) {
        // Free during the task, so that other threads can meanwhile join, abandon or reschedule
        // this one.
        _lock.release();
        _task->run(*this);
        _lock.get();
    }
    if (s_debug.getValue())
        CO_MSG_NOTICE("Finished running thread '%s' [ %ld ]", getName(), idText(getId()));
    // Read under the lock and before the state changes: abandon() needs the lock and RUNNING, so
    // it either is seen here or returns false and leaves the object to its owner.
    const bool deleteItself = getType() == DETACHED_THREAD || _abandoned;
    setState(FINISHED);
    // Once the lock is free a joiner may delete this object.
    _lock.release();
    return deleteItself;
}

void CoThreadPthread::requestStop() {
    // The flag is raised before the task is told, so the task's stop finds it set. That call runs
    // on the requester's thread, possibly while run() is active.
    _stopRequested = true;
    if (_task)
        _task->stop(*this);
}

// Only asks and returns at once; wait() or cancel() is needed to know that the thread has ended.
void CoThreadPthread::stop() {
    ZK_HARD_ASSERT(getType() != MAIN_THREAD);
    requestStop();
}

// Waits without limit and requests no stop. A thread that was never started returns at once.
void CoThreadPthread::wait() {
    ZK_TSY_ASSERT(getType() == MANAGED_THREAD || getType() == UNMANAGED_THREAD);
    CoLockGuard guard(_lock);
    joinNoLock(guard);
}

void CoThreadPthread::joinNoLock(CoLockGuard& guard) {
    if (!joinable())
        return;
    // Everything is checked again after each wait, since the state may have changed while the lock
    // was free. Each return leaves the guard holding the lock.
    for (;;) {
        const int state = _state;
        if ((state != RUNNING && state != FINISHED) || _abandoned)
            return;
        if (!_joining)
            break;
        // Another thread joins it: wait for that join to end.
        guard.release();
        {
            std::unique_lock<std::mutex> lock(_stateMutex);
            _stateChanged.wait(lock, [this] { return _state == JOINED; });
        }
        guard.get();
    }
    ZK_HARD_ASSERT(!pthread_equal(getId(), pthread_self()));
    // Joining one POSIX thread twice is undefined, so this flag picks a single joiner. The lock
    // must be free during pthread_join, because the body needs it to reach FINISHED.
    _joining = true;
    guard.release();
    const int status = pthread_join(getId(), nullptr);
    guard.get();
    ZK_HARD_ASSERT(status == 0);
    _joining = false;
    setState(JOINED);
}

bool CoThreadPthread::waitForFinish(int timeoutMs) {
    std::unique_lock<std::mutex> lock(_stateMutex);
    // The result is that of the condition, so a task that ends right at the deadline still counts
    // as finished.
    return _stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return _state != RUNNING; });
}

void CoThreadPthread::setState(State state) {
    // Changing the state under the mutex keeps a waiter from testing the old value and then
    // missing the notification.
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state = state;
    _stateChanged.notify_all();
}

// Returns 0 when the thread is joined or there was nothing to stop, EDEADLK when called by the
// thread itself, and ETIMEDOUT when the task did not return in time.
int CoThreadPthread::cancel() {
    if (s_debug.getValue())
        CO_MSG_DEBUG("Stopping thread '%s' [ %ld ]", getName(), idText(getId()));
    if (!joinable())
        return 0;
    {
        CoLockGuard guard(_lock);
        const int state = _state;
        if ((state != RUNNING && state != FINISHED) || _abandoned)
            return 0;
        if (state == FINISHED) {
            joinNoLock(guard);
            return 0;
        }
    }
    requestStop();
    // The request has been made by now, so the task can still see it and return.
    if (pthread_equal(getId(), pthread_self()))
        return EDEADLK;  // a thread cannot wait for its own end
    if (!waitForFinish(threadSettings::stopTimeoutMs())) {
        CO_MSG_DEBUG("Unable to cancel thread '%s' [ %ld ]", getName(), idText(getId()));
        // The thread still runs and uses this object, which must stay alive; abandon() can hand it
        // over to the thread.
        return ETIMEDOUT;
    }
    CoLockGuard guard(_lock);
    joinNoLock(guard);
    return 0;
}

// True means that the thread now owns the object and deletes it after its task, so the caller must
// not touch it again. False leaves ownership unchanged.
bool CoThreadPthread::abandon() {
    if (!joinable())
        return false;
    CoLockGuard guard(_lock);
    // Detaching is refused while another thread is in pthread_join, which needs the thread
    // joinable.
    if (_state != RUNNING || _joining || _abandoned)
        return false;
    _abandoned = true;
    pthread_detach(getId());
    return true;
}

bool CoThreadPthread::equal(const CoThread& other) {
    const auto* thread = dynamic_cast<const CoThreadPthread*>(&other);
    return thread != nullptr && pthread_equal(getId(), thread->getId()) != 0;
}

bool CoThreadPthread::isRunning() {
    return isRunningNoLock();
}

int CoThreadPthread::setCpu(int cpu, bool force) {
    CoLockGuard guard(_lock);
    return setCpuNoLock(cpu, force);
}

int CoThreadPthread::setScheduling(CoThreadPriority level, PolicyType policy) {
    CoLockGuard guard(_lock);
    const int status = setSchedulingNoLock(level, policy);
    // The stored values follow only a successful call; after EPERM, for instance, they keep their
    // former contents.
    if (status == 0) {
        _priority = level;
        _policy = policy;
    }
    return status;
}

int CoThreadPthread::setSchedulingNoLock(CoThreadPriority level, PolicyType policy) {
    if (_state != RUNNING) {
        CO_MSG_WARN("Cannot set scheduling of thread.");
        return -1;
    }
    return setSchedulingForThreadId(getId(), level, policy);
}

int CoThreadPthread::getSchedulingNoLock(CoThreadPriority& level, PolicyType& policy) {
    if (_state == RUNNING)
        return getSchedulingForThreadId(getId(), level, policy);
    level = getPriority();
    policy = getPolicy();
    return -1;
}

int CoThreadPthread::setSchedulingForThreadId(ThreadIdType id, CoThreadPriority level,
                                              PolicyType policy) {
    if (!validLevel(level) || (policy != ROUND_ROBIN && policy != TIME_SHARING))
        return -1;
    // Real-time scheduling needs its capability in the calling thread for the call.
    CoCapabilityGuard capability;
    int systemPolicy = SCHED_OTHER;
    if (policy == ROUND_ROBIN) {
        capability.setCapability(CoCapability().addRealTimeThread());
        systemPolicy = SCHED_RR;
    }
    sched_param parameters{};
    // With Linux's initial tables, round robin at index 2 asks for SCHED_RR with priority 92.
    parameters.sched_priority = priorityValue(policy, level);
    if (s_debug.getValue()) {
        CO_MSG_DEBUG("Thread %ld: setting policy/priority to %d/%d\n", idText(id), systemPolicy,
                     parameters.sched_priority);
    }
    const int status = pthread_setschedparam(id, systemPolicy, &parameters);
    // A missing permission is only a warning, but the caller still gets the error number.
    if (status == EPERM)
        CO_MSG_WARN("Unable to set thread policy: %s", StringUtil::errnoText(status).c_str());
    else if (status != 0)
        CO_MSG_ERROR("Unable to set thread policy: %s", StringUtil::errnoText(status).c_str());
    return status;
}

int CoThreadPthread::getSchedulingForThreadId(ThreadIdType id, CoThreadPriority& level,
                                              PolicyType& policy) {
    // If the query fails, these values are what the caller receives, so the return value has to be
    // checked before they are used.
    level = PRIORITY_MAX;
    policy = TIME_SHARING;
    int systemPolicy = SCHED_OTHER;
    sched_param parameters{};
    const int status = pthread_getschedparam(id, &systemPolicy, &parameters);
    if (s_debug.getValue()) {
        CO_MSG_DEBUG("Thread %ld: got policy/prio to %d/%d\n", idText(id), systemPolicy,
                     parameters.sched_priority);
    }
    if (status == 0) {
        convertFromSchedParams(systemPolicy, parameters.sched_priority, policy, level);
        return 0;
    }
    if (status == EPERM)
        CO_MSG_WARN("Unable to get thread policy: %s", StringUtil::errnoText(status).c_str());
    else
        CO_MSG_ERROR("Unable to get thread policy: %s", StringUtil::errnoText(status).c_str());
    return status;
}

}  // namespace Vantle
