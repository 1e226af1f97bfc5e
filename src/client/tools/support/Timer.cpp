/*
 * Intervals are differences between two readings of the monotonic clock, in seconds. start() and
 * stop() each store one reading, and stop() adds the difference to the total. While the timer
 * runs, getTotal() adds the open interval without storing it.
 */
#include "Timer.h"

#include <time.h>

namespace VantleTool {

int readClock(ClockTime& time) {
    timespec now{};
    const int result = clock_gettime(CLOCK_MONOTONIC, &now);
    time.seconds = static_cast<double>(now.tv_sec);
    time.milliseconds = static_cast<double>(now.tv_nsec) / 1e6;
    return result;
}

double clockDifference(const ClockTime& a, const ClockTime& b) {
    // The millisecond part may be negative: 5 s 100 ms less 3 s 900 ms is 2 - 0.8 = 1.2.
    return (a.seconds - b.seconds) + (a.milliseconds - b.milliseconds) / 1000;
}

Timer::Timer(const char* name, bool start) : _name(name) {
    if (start)
        this->start();
}

void Timer::start() {
    _stopped = false;
    readClock(_startTime);
}

void Timer::stop() {
    readClock(_stopTime);
    // A repeated stop() moves the stop reading, and so elapsed(), but adds nothing to the total.
    if (!_stopped)
        _total += elapsed();
    _stopped = true;
}

void Timer::reset() {
    _stopped = true;
    _total = 0;
}

double Timer::elapsed() const {
    return clockDifference(_stopTime, _startTime);
}

double Timer::elapsedSinceStart() const {
    ClockTime now;
    readClock(now);
    return clockDifference(now, _startTime);
}

bool Timer::hasElapsed() const {
    return elapsedSinceStart() > 0;
}

double Timer::getTotal() const {
    return _stopped ? _total : _total + elapsedSinceStart();
}

std::ostream& operator<<(std::ostream& out, const Timer& timer) {
    out << "Timer ";
    if (timer.getName() == nullptr) {
        out.setstate(std::ios::badbit);
        return out;
    }
    return out << timer.getName() << ": Total = " << timer.getTotal();
}

}  // namespace VantleTool
