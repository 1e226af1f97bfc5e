// The thread settings, shared by the thread sources; read once. Internal to the threads
// area.
#pragma once

#include <atomic>

#include "CoThread.h"

namespace Vantle::threadSettings {

bool debug();             // ZK_THREAD_DEBUG
int stopTimeoutMs();      // ZK_THREAD_STOP_TIMEOUT_MS
bool nameTooLongCheck();  // ZK_THREAD_NAME_TOO_LONG_CHECK or ZK_AUTOMATION

// The scheduler priority of each level, one table per policy, which the thread manager may
// replace (CoThreadMgr::setPrioLevels). Their first values are the platform's, given with
// its thread steps (CoThreadPthread_<platform>.cpp).
extern std::atomic<int> roundRobinPriorities[CoThread::PRIORITY_LEVELS];
extern std::atomic<int> timeSharingPriorities[CoThread::PRIORITY_LEVELS];

}  // namespace Vantle::threadSettings
