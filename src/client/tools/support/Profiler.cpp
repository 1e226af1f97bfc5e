/*
 * Measurements gather in _current until closeCycle() folds them into running sums and extremes, so
 * no single cycle's time is stored. The average and the deviation are worked out from those sums
 * only when asked for. report() prints through operator<<, so both give the same text.
 */
#include "Profiler.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

namespace VantleTool {

// The minimum starts at the largest double so that the first closed cycle replaces it; until then
// operator<< prints 0 in its place.
Profiler::Profiler(const char* name)
    : Timer(name, false), _minimum(std::numeric_limits<double>::max()) {}

void Profiler::closeCycle() {
    ++_cycles;
    _totalTime += _current;
    _sumOfSquares += _current * _current;
    _maximum = std::max(_maximum, _current);
    _minimum = std::min(_minimum, _current);
    _current = 0;
}

double Profiler::standardDeviation() const {
    if (_cycles < 2)
        return 0;
    // Sample variance from the sums alone: cycles of 1 and 3 give (10 - 4 * 4 / 2) / 1 = 2, a
    // deviation of about 1.41.
    const double variance =
        (_sumOfSquares - _totalTime * _totalTime / _cycles) / static_cast<double>(_cycles - 1);
    return variance > 0 ? std::sqrt(variance) : 0;
}

const char* Profiler::report() const {
    static std::string text;
    std::ostringstream out;
    out << *this;
    text = out.str();
    return text.c_str();
}

std::ostream& operator<<(std::ostream& out, const Profiler& profiler) {
    const char fill = out.fill();
    const std::streamsize width = out.width();
    const std::ios::fmtflags flags = out.flags();
    out.fill(' ');
    out.setf(std::ios::left, std::ios::adjustfield);

    out << "Profiler ";
    if (profiler.getName() == nullptr)
        out.setstate(std::ios::badbit);
    else
        out << profiler.getName() << ":";
    const int cycles = profiler.cycles();
    const struct {
        const char* label;
        double value;
    } lines[] = {
        {"Total time:", profiler.totalTime()},
        {"Average time:", cycles != 0 ? profiler.totalTime() / cycles : 0},
        {"Minimum time:", cycles != 0 ? profiler.minimum() : 0},
        {"Maximum time:", profiler.maximum()},
        {"Standard dev:", profiler.standardDeviation()},
        {"Current time:", profiler.current()},
    };
    // A width set by setw holds for one field only, so each column sets its own; the padded empty
    // string is the indent.
    out << std::endl << std::setw(8) << "" << std::setw(16) << "Nb of cycles:" << cycles;
    for (const auto& line : lines)
        out << std::endl << std::setw(8) << "" << std::setw(16) << line.label << line.value;
    out << std::endl << std::endl;

    out.width(width);
    out.flags(flags);
    out.fill(fill);
    return out;
}

}  // namespace VantleTool
