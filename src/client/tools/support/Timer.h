// A named stop-watch for the tools' timing figures, on the monotonic clock, so that a
// change of the system's time never shows up as a latency. One thread at a time per
// object.
#pragma once

#include <ostream>

namespace VantleTool {

// One reading of the clock: whole seconds and the sub-second part in milliseconds.
struct ClockTime {
    double seconds = 0;
    double milliseconds = 0;
};

// Reads the monotonic clock into `time`; the result of clock_gettime (0 on success).
int readClock(ClockTime& time);

// a - b in seconds.
double clockDifference(const ClockTime& a, const ClockTime& b);

class Timer {
public:
    // The name is not copied and may be null; `start` starts the timer at once.
    explicit Timer(const char* name = nullptr, bool start = false);

    void start();
    // Adds the interval since start to the total.
    void stop();
    // Stops and clears the total.
    void reset();

    // From the last start to the last stop.
    double elapsed() const;
    double elapsedSinceStart() const;
    bool hasElapsed() const;
    // The total, with the interval in progress while running.
    double getTotal() const;

    void setName(const char* name) { _name = name; }
    const char* getName() const { return _name; }
    bool isStopped() const { return _stopped; }

private:
    const char* _name;
    bool _stopped = true;
    double _total = 0;
    ClockTime _startTime;
    ClockTime _stopTime;
};

// "Timer <name>: Total = <total>"; a null name sets the stream's bad bit instead.
std::ostream& operator<<(std::ostream& out, const Timer& timer);

}  // namespace VantleTool
