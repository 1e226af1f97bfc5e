// What the benchmarks print beside their times: medians of their repetitions and the load
// of the machine they ran on; and their own options of the form --name=N.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The number of the option --name=N (`name` with its dashes), at least 1; `fallback`
// when it is not given. Other arguments (those scripts/bench gives every benchmark) are
// left alone.
inline int option(int argc, char** argv, const char* name, int fallback) {
    const size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return std::max(1, std::atoi(argv[i] + length + 1));
    }
    return fallback;
}

}  // namespace Vantle::test
