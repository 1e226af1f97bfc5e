// The thread steps of macOS: the priorities of its scheduler, the same for both policies;
// a thread is not bound to a CPU, and the system thread keeps the name it has.
#include "CoThreadPthread.h"
#include "CoThreadSettings.h"

namespace Vantle {

std::atomic<int> threadSettings::roundRobinPriorities[CoThread::PRIORITY_LEVELS] = {
    15, 19, 23, 27, 31, 31, 35, 39, 43, 47};
std::atomic<int> threadSettings::timeSharingPriorities[CoThread::PRIORITY_LEVELS] = {
    15, 19, 23, 27, 31, 31, 35, 39, 43, 47};

int CoThreadPthread::setCpuForThreadId(ThreadIdType, int) {
    return -1;
}

int CoThreadPthread::getCpuForThreadId(ThreadIdType) {
    return -1;
}

int CoThreadPthread::setCpuNoLock(int, bool) {
    return -1;
}

int CoThreadPthread::getCpuNoLock() {
    return -1;
}

int CoThreadPthread::createSystemThread(pthread_t& id, const pthread_attr_t& attributes,
                                        bool& named) {
    named = false;
    return pthread_create(&id, &attributes, executeCb, this);
}

void CoThreadPthread::nameSystemThread() {}

}  // namespace Vantle
