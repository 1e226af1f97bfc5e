// What the tool benchmarks print beside their times: medians of their repetitions and the
// load of the machine they ran on.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace Vantle::test {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The line of /proc/loadavg: the load averages over 1, 5 and 15 minutes, and more.
inline std::string loadAverage() {
    std::string line;
    std::getline(std::ifstream("/proc/loadavg"), line);
    return line;
}

}  // namespace Vantle::test
