#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CoUmask.h"

namespace Vantle {

// The kernel shows the mask in /proc/self/status ("Umask:\t0022") since Linux 4.7.
bool CoUmask::readCurrent(unsigned& mask) {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    size_t length = 0;
    ssize_t got;
    while (length < sizeof text - 1 &&
           (got = read(fd, text + length, sizeof text - 1 - length)) > 0) {
        length += static_cast<size_t>(got);
    }
    close(fd);
    text[length] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    unsigned value = 0;
    if (line == nullptr || std::sscanf(line + 1, "Umask: %o", &value) != 1)
        return false;
    mask = value;
    return true;
}

}  // namespace Vantle
