// A timer that also keeps statistics over repeated measurements ("cycles"): the tool
// adds the time of each measurement to the cycle in progress and closes the cycle, and
// the profiler renders count, total, average, extremes and standard deviation as a text
// report. One thread at a time per object.
#pragma once

#include <ostream>

#include "Timer.h"

namespace VantleTool {

class Profiler : public Timer {
public:
    explicit Profiler(const char* name);

    // Adds the interval of the last start / stop pair to the cycle in progress.
    void addElapsed() { _current += elapsed(); }
    // Adds `seconds` to the cycle in progress.
    void add(double seconds) { _current += seconds; }
    // Counts the cycle in progress into the statistics and starts a new one.
    void closeCycle();

    double current() const { return _current; }
    double totalTime() const { return _totalTime; }
    double sumOfSquares() const { return _sumOfSquares; }
    double minimum() const { return _minimum; }
    double maximum() const { return _maximum; }
    int cycles() const { return _cycles; }
    // 0 below two cycles; never negative nor NaN, also when rounding makes the sum of
    // squares fall short of what the total implies.
    double standardDeviation() const;

    // The report as text; valid until the next call (of any profiler).
    const char* report() const;

private:
    double _current = 0;
    double _totalTime = 0;
    double _sumOfSquares = 0;
    double _minimum;
    double _maximum = 0;
    int _cycles = 0;
};

// The report: "Profiler <name>:" and one line per figure; a null name sets the stream's
// bad bit instead. The stream's fill, width and flags are left as they were.
std::ostream& operator<<(std::ostream& out, const Profiler& profiler);

}  // namespace VantleTool
