// A mutex with a condition variable and a timed wait. A waiter calls lock(), tests its
// predicate, waits (the mutex is released meanwhile and held again on return), tests
// again and calls unlock(); a signaller changes the shared state under lock()/unlock()
// and calls signal(). Any thread may use it.
#pragma once

#include <pthread.h>

#include <memory>

namespace Vantle {

class CoConditionSignal {
public:
    CoConditionSignal();
    virtual ~CoConditionSignal();
    CoConditionSignal(const CoConditionSignal&) = delete;
    CoConditionSignal& operator=(const CoConditionSignal&) = delete;

    void lock();
    void unlock();

    // Wakes at most one waiter.
    void signal();

    // Waits for a signal; the caller holds the mutex.
    void waitForSignal();

    // Waits at most *ms milliseconds; the caller holds the mutex. False on time-out,
    // with *ms set to 0; true on a wake-up (a spurious one included) with *ms set to the
    // time left, rounded to the nearest millisecond. Zero or less returns false at once.
    bool waitForSignal(int* ms);

private:
    struct Block {
        pthread_mutex_t mutex;
        pthread_cond_t condition;
    };
    std::unique_ptr<Block> _block;
};

}  // namespace Vantle
