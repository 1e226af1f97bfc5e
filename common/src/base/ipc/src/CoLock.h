// A counting lock (semaphore) and its scope guard. Count 1 makes a lock that a thread
// other than its taker may release; count 0 makes a start gate. Any thread may use a
// lock; a guard belongs to the one thread that made it.
#pragma once

#if defined(VANTLE_MACOSX_BODIES)
#include <pthread.h>
#else
#include <semaphore.h>
#endif

namespace Vantle {

class CoLock {
public:
    explicit CoLock(unsigned initialCount);
    virtual ~CoLock();
    CoLock(const CoLock&) = delete;
    CoLock& operator=(const CoLock&) = delete;

    // Waits while the count is 0, then decrements it; signals do not end the wait.
    virtual void get();
    // Decrements a positive count and returns true; never blocks, never reports.
    virtual bool tryGet();
    // Increments the count and wakes one waiter.
    virtual void release();

    // The count at this moment; may be stale at once. While threads wait it is 0 on
    // Linux and minus the number of waiting threads on macOS.
    int valueSnapshot() const;

private:
#if defined(VANTLE_MACOSX_BODIES)
    // macOS has no usable unnamed semaphore: a count and a condition under a mutex.
    unsigned _count;
    int _waiterBalance;  // minus the number of threads waiting in get()
    mutable pthread_mutex_t _mutex;
    pthread_cond_t _condition;
#else
    mutable sem_t _semaphore;
#endif
};

// Takes a CoLock from construction to destruction. release() lets a scope call out
// without the lock; get() takes it again, and the destructor releases it only when held.
class CoLockGuard {
public:
    explicit CoLockGuard(CoLock& lock) : _lock(&lock), _held(false) { get(); }
    virtual ~CoLockGuard() {
        if (_held)
            _lock->release();
    }
    CoLockGuard(const CoLockGuard&) = delete;
    CoLockGuard& operator=(const CoLockGuard&) = delete;

    void get() {
        if (!_held) {
            _lock->get();
            _held = true;
        }
    }
    void release() {
        if (_held) {
            _lock->release();
            _held = false;
        }
    }

private:
    CoLock* _lock;
    bool _held;
};

}  // namespace Vantle
