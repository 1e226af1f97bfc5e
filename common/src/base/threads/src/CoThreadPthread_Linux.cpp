#include <dlfcn.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "CoMsgBuilder.h"
#include "CoSystem.h"
#include "CoThreadPthread.h"
#include "CoThreadSettings.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

// Round robin takes the real-time priorities; time sharing accepts only 0 on Linux.
std::atomic<int> threadSettings::roundRobinPriorities[CoThread::PRIORITY_LEVELS] = {
    90, 91, 92, 93, 94, 95, 96, 97, 98, 99};
std::atomic<int> threadSettings::timeSharingPriorities[CoThread::PRIORITY_LEVELS] = {0, 0, 0, 0, 0,
                                                                                     0, 0, 0, 0, 0};

namespace {

// 128 bytes: CPUs 0 to 1023.
constexpr size_t kCpuSetSize = sizeof(cpu_set_t);
constexpr int kCpuSetCpus = static_cast<int>(kCpuSetSize * 8);
// A system thread name with its terminating NUL.
constexpr size_t kSystemNameSize = 16;

using SetAffinity = int (*)(pthread_t, size_t, const cpu_set_t*);
using GetAffinity = int (*)(pthread_t, size_t, cpu_set_t*);

// Looked up once at run time: a C library may lack the calls.
struct AffinityCalls {
    SetAffinity set = nullptr;
    GetAffinity get = nullptr;
};

const AffinityCalls& affinityCalls() {
    static const AffinityCalls calls = [] {
        AffinityCalls found;
        found.set = reinterpret_cast<SetAffinity>(dlsym(RTLD_DEFAULT, "pthread_setaffinity_np"));
        found.get = reinterpret_cast<GetAffinity>(dlsym(RTLD_DEFAULT, "pthread_getaffinity_np"));
        return found;
    }();
    return calls;
}

bool validCpu(int cpu) {
    return cpu == -1 ||
           (cpu >= 0 && cpu < CoSystem::getNumLogicalProcessors() && cpu < kCpuSetCpus);
}

}  // namespace

int CoThreadPthread::setCpuForThreadId(ThreadIdType id, int cpu) {
    if (!validCpu(cpu))
        return -1;
    SetAffinity setAffinity = affinityCalls().set;
    if (setAffinity == nullptr)
        return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu == -1) {
        const int cpus = std::min(CoSystem::getNumLogicalProcessors(), kCpuSetCpus);
        for (int i = 0; i < cpus; ++i)
            CPU_SET(i, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    const int status = setAffinity(id, kCpuSetSize, &set);
    if (status != 0)
        CO_MSG_ERROR("Unable to set thread cpu affinity to %d: %s", cpu,
                     StringUtil::errnoText(status).c_str());
    return status;
}

int CoThreadPthread::getCpuForThreadId(ThreadIdType id) {
    GetAffinity getAffinity = affinityCalls().get;
    if (getAffinity == nullptr)
        return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int status = getAffinity(id, kCpuSetSize, &set);
    if (status != 0) {
        CO_MSG_WARN("Unable to get thread cpu affinity: %s", StringUtil::errnoText(status).c_str());
        return -1;
    }
    const int cpus = CoSystem::getNumLogicalProcessors();
    if (cpus <= 0)
        return -1;
    int count = 0;
    int highest = -1;
    for (int i = 0; i < std::min(cpus, kCpuSetCpus); ++i) {
        if (CPU_ISSET(i, &set)) {
            ++count;
            highest = i;
        }
    }
    return count == 1 && cpus != 1 ? highest : -1;
}

int CoThreadPthread::setCpuNoLock(int cpu, bool force) {
    if (!validCpu(cpu))
        return -1;
    if (_state != CREATED && force) {
        const int status = setCpuForThreadId(getId(), cpu);
        if (status != 0)
            return status;
    }
    _cpu = cpu;
    return 0;
}

int CoThreadPthread::getCpuNoLock() {
    // Only a running thread can be asked; the system's view is the answer on Linux.
    return _state == RUNNING ? getCpuForThreadId(getId()) : getCpu();
}

int CoThreadPthread::createSystemThread(pthread_t& id, const pthread_attr_t& attributes,
                                        bool& named) {
    // A new thread is born with its creator's system name. Naming it afterwards, from here,
    // costs an open, a write and a close of /proc/self/task/<id>/comm (the C library names
    // no thread but the caller in one call): about 25 us of a one-shot tool's run for each
    // of the library's threads. So the creator wears the short name for the length of the
    // create call, and the thread has its name from its first instruction.
    char own[kSystemNameSize] = {};
    named = !_shortName.empty() && _shortName.size() < sizeof own && prctl(PR_GET_NAME, own) == 0 &&
            prctl(PR_SET_NAME, _shortName.c_str()) == 0;
    const int status = pthread_create(&id, &attributes, executeCb, this);
    if (named)
        prctl(PR_SET_NAME, own);
    named = named && status == 0;
    return status;
}

void CoThreadPthread::nameSystemThread() {
    if (_shortName.empty())
        return;
    const int status = pthread_setname_np(getId(), _shortName.c_str());
    if (status == ERANGE) {
        CO_MSG_ERROR("Could not set thread %lu's name '%s': %s",
                     static_cast<unsigned long>(getId()), getName(),
                     StringUtil::errnoText(status).c_str());
        if (threadSettings::nameTooLongCheck())
            ZK_TSY_ASSERT(!"Thread name too long");
    }
}

}  // namespace Vantle
