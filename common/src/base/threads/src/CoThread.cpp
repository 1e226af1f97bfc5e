/*
 * Holds what threads share whatever their implementation: the values given at construction, and
 * static calls that act on the calling thread. Those calls pass pthread_self() to CoThreadPthread,
 * so they need no CoThread object. convertFromSchedParams goes from the system's side back to the
 * library's, turning a system policy and priority into a level by searching the tables that
 * CoThreadPthread holds.
 */
#include "CoThread.h"

#include <sched.h>

#include "CoMsgBuilder.h"
#include "CoThreadPthread.h"
#include "CoThreadSettings.h"

namespace Vantle {

// A null name gets a placeholder and a null short name an empty string, because a std::string must
// not be built from a null pointer.
CoThread::CoThread(std::unique_ptr<CoTask> task, const char* name, const char* shortName,
                   ThreadType type, PolicyType policy, CoThreadPriority priority, int cpu)
    : _task(std::move(task)),
      _name(name != nullptr ? name : "<Unnamed thread>"),
      _shortName(shortName != nullptr ? shortName : ""),
      _cpu(cpu),
      _priority(priority),
      _policy(policy),
      _type(type) {}

CoThread::~CoThread() = default;

bool CoThread::isCpuAffinitySupportedForCurrentThread() {
    return false;
}

int CoThread::getCpuForCurrentThread() {
    return CoThreadPthread::getCpuForThreadId(pthread_self());
}

int CoThread::setCpuForCurrentThread(int cpu) {
    return CoThreadPthread::setCpuForThreadId(pthread_self(), cpu);
}

int CoThread::getSchedulingForCurrentThread(CoThreadPriority& level, PolicyType& policy) {
    return CoThreadPthread::getSchedulingForThreadId(pthread_self(), level, policy);
}

int CoThread::setSchedulingForCurrentThread(CoThreadPriority level, PolicyType policy) {
    return CoThreadPthread::setSchedulingForThreadId(pthread_self(), level, policy);
}

void CoThread::convertFromSchedParams(int systemPolicy, int systemPriority, PolicyType& policy,
                                      CoThreadPriority& level) {
    // A policy other than SCHED_RR, SCHED_FIFO included, counts as TIME_SHARING.
    policy = systemPolicy == SCHED_RR ? ROUND_ROBIN : TIME_SHARING;
    level = PRIORITY_MIN;
    if (systemPriority == 0) {
        if (threadSettings::debug())
            CO_MSG_DEBUG("convertFromSchedParams got prio 0.  Assuming PRORITY_MIN\n");
        return;
    }
    // Searches upwards, so the lowest level wins when a table repeats a value: if levels 3 and 4
    // both hold 20, priority 20 gives 3.
    for (CoThreadPriority l = PRIORITY_MIN; l <= PRIORITY_MAX; ++l) {
        if (CoThreadPthread::priorityValue(policy, l) == systemPriority) {
            level = l;
            return;
        }
    }
    if (threadSettings::debug()) {
        if (policy == ROUND_ROBIN) {
            CO_MSG_DEBUG(
                "convertFromSchedParams couldn't find a match in ourPRIORITY_RT_VALUES table.  "
                "Assuming PRORITY_MIN\n");
        } else {
            CO_MSG_DEBUG(
                "convertFromSchedParams couldn't find a match in ourPRIORITY_TS_VALUES table.  "
                "Assuming PRORITY_MIN\n");
        }
    }
}

}  // namespace Vantle
