// The counting lock on macOS, whose unnamed semaphores do not work: a count and a
// condition variable under a mutex.
#include <cstring>

#include "CoLock.h"
#include "CoMsgBuilder.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// Every failure of the calls below, but those of destruction, is fatal: the reason goes
// straight to standard output, then the assertion stops the program.
void failed(const char* format, int error) {
    CO_MSG_SHELL(format, StringUtil::errnoText(error).c_str());
    ZK_ASSERT(false);
}

// Holds the lock's own mutex for one operation.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t& mutex) : _mutex(mutex) {
        if (const int rc = pthread_mutex_lock(&_mutex))
            failed("Error locking the mutex: %s", rc);
    }
    ~MutexGuard() {
        if (const int rc = pthread_mutex_unlock(&_mutex))
            failed("Error unlocking the mutex: %s", rc);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t& _mutex;
};

}  // namespace

CoLock::CoLock(unsigned initialCount) : _count(initialCount), _waiterBalance(0) {
    if (const int rc = pthread_mutex_init(&_mutex, nullptr))
        failed("Error creating the mutex: %s", rc);
    if (const int rc = pthread_cond_init(&_condition, nullptr))
        failed("Error creating the condition variable: %s", rc);
}

CoLock::~CoLock() {
    if (const int rc = pthread_cond_destroy(&_condition))
        CO_MSG_DEBUG("Error destroying condition variable: %s", StringUtil::errnoText(rc).c_str());
    if (const int rc = pthread_mutex_destroy(&_mutex))
        CO_MSG_DEBUG("Error destroying mutex: %s", StringUtil::errnoText(rc).c_str());
}

void CoLock::get() {
    MutexGuard guard(_mutex);
    // A wake-up that finds no unit (spurious, or the unit went to another thread) waits
    // again.
    while (_count == 0) {
        --_waiterBalance;
        const int rc = pthread_cond_wait(&_condition, &_mutex);
        ++_waiterBalance;
        if (rc != 0)
            failed("Error waiting on the condition variable: %s", rc);
    }
    --_count;
}

bool CoLock::tryGet() {
    MutexGuard guard(_mutex);
    if (_count == 0)
        return false;
    --_count;
    return true;
}

void CoLock::release() {
    MutexGuard guard(_mutex);
    ++_count;
    if (const int rc = pthread_cond_signal(&_condition))
        failed("Error singnaling the condition variable: %s", rc);
}

int CoLock::valueSnapshot() const {
    MutexGuard guard(_mutex);
    return static_cast<int>(_count) + _waiterBalance;
}

}  // namespace Vantle
