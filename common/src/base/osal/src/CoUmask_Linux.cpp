#include <cstdio>
#include <cstring>

#include "CoUmask.h"
#include "ProcFile_Linux.h"

namespace Vantle {

// The kernel shows the mask in /proc/self/status ("Umask:\t0022") since Linux 4.7.
bool CoUmask::readCurrent(unsigned& mask) {
    char text[4096];
    if (!detail::readProcFile("/proc/self/status", text, sizeof text))
        return false;
    const char* line = std::strstr(text, "\nUmask:");
    unsigned value = 0;
    if (line == nullptr || std::sscanf(line + 1, "Umask: %o", &value) != 1)
        return false;
    mask = value;
    return true;
}

}  // namespace Vantle
