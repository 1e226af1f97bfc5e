/*
 * Pairs a pthread mutex with a condition variable in one heap block and checks locks, unlocks,
 * signals and waits with ZK_ASSERT. The timed wait turns relative milliseconds into an absolute
 * deadline, waits, then reads the clock again and hands the remaining time back through the same
 * pointer. A caller can thus loop on its predicate with one variable and keep to one total limit.
 */
#include "CoConditionSignal.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "zkAssert.h"

namespace Vantle {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// The timed wait runs on the monotonic clock, so that setting the wall clock neither
// cuts a wait short nor stretches it.
int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kMicrosPerSecond + now.tv_nsec / 1000;
}

}  // namespace

CoConditionSignal::CoConditionSignal() : _block(std::make_unique<Block>()) {
    pthread_mutex_init(&_block->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock that monotonicMicros() reads; by default a condition variable measures the
    // deadline by the wall clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&_block->condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

CoConditionSignal::~CoConditionSignal() {
    pthread_cond_destroy(&_block->condition);
    pthread_mutex_destroy(&_block->mutex);
}

void CoConditionSignal::lock() {
    int status = pthread_mutex_lock(&_block->mutex);
    ZK_ASSERT(status == 0);
}

void CoConditionSignal::unlock() {
    int status = pthread_mutex_unlock(&_block->mutex);
    ZK_ASSERT(status == 0);
}

void CoConditionSignal::signal() {
    int status = pthread_cond_signal(&_block->condition);
    ZK_ASSERT(status == 0);
}

void CoConditionSignal::waitForSignal() {
    int status = pthread_cond_wait(&_block->condition, &_block->mutex);
    ZK_ASSERT(status == 0);
}

bool CoConditionSignal::waitForSignal(int* ms) {
    ZK_ASSERT(ms != nullptr);
    const int64_t deadline = monotonicMicros() + static_cast<int64_t>(*ms) * 1000;
    // With *ms 1500 and the clock at 2700000, the deadline is 4200000: 4 s and 200000000 ns.
    const timespec until{static_cast<time_t>(deadline / kMicrosPerSecond),
                         static_cast<long>(deadline % kMicrosPerSecond) * 1000};
    int status = pthread_cond_timedwait(&_block->condition, &_block->mutex, &until);
    const int64_t now = monotonicMicros();
    if (status != 0) {
        ZK_ASSERT(status == ETIMEDOUT);
        *ms = 0;
        return false;
    }
    // Adding 0.5 before the cut rounds: 2600 microseconds left give 3.1, so 3. A wake-up handled
    // after the deadline can make this negative, hence the 0.
    const double left = (deadline - now) / 1000.0 + 0.5;
    *ms = left > 0 ? static_cast<int>(left) : 0;
    return true;
}

}  // namespace Vantle
