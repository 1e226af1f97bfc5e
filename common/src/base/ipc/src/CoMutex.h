// A mutex, optionally recursive, and its scope guard: the mutual exclusion of the whole
// library. Any thread may use a mutex; only its owner unlocks it. A guard belongs to the
// one thread that made it.
#pragma once

#include <pthread.h>

#include <memory>

namespace Vantle {

class CoMutex {
public:
    // A recursive mutex lets its owner lock it again; it is free after as many unlocks
    // as locks.
    explicit CoMutex(bool recursive = false);
    virtual ~CoMutex();
    CoMutex(const CoMutex&) = delete;
    CoMutex& operator=(const CoMutex&) = delete;

    // Blocks until the calling thread owns the mutex. A failure ends the program.
    virtual void lock();
    // True when the mutex was taken without blocking; never reports.
    virtual bool tryLock();
    // Releases one level of ownership. A failure ends the program.
    virtual void unlock();

private:
    // In a block of its own: a system mutex must never move.
    std::unique_ptr<pthread_mutex_t> _mutex;
};

// Holds a CoMutex from construction to destruction. unlock() lets a scope call out
// without the mutex; lock() takes it again (typically from a ScopeGuard), and the
// destructor releases it only when it is held.
class CoMutexGuard {
public:
    explicit CoMutexGuard(CoMutex& mutex) : _mutex(&mutex), _locked(false) { lock(); }
    ~CoMutexGuard() { unlock(); }
    CoMutexGuard(const CoMutexGuard&) = delete;
    CoMutexGuard& operator=(const CoMutexGuard&) = delete;

    void lock() {
        if (!_locked) {
            _mutex->lock();
            _locked = true;
        }
    }
    void unlock() {
        if (_locked) {
            _mutex->unlock();
            _locked = false;
        }
    }

private:
    CoMutex* _mutex;
    bool _locked;
};

}  // namespace Vantle
