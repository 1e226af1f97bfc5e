// What this process holds now, as the kernel counts it (/proc/self): its threads and its
// open descriptors, for tests that show that a loop keeps them flat. -1 when the count
// cannot be read.
#pragma once

#include <dirent.h>

#include <cstring>

namespace Vantle::test {

// The entries of a /proc directory, without "." and "..", less the descriptor of the
// directory itself when it is /proc/self/fd.
inline int procEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(dir);
    return std::strcmp(path, "/proc/self/fd") == 0 ? count - 1 : count;
}

inline int threadsOfThisProcess() {
    return procEntries("/proc/self/task");
}

inline int descriptorsOfThisProcess() {
    return procEntries("/proc/self/fd");
}

}  // namespace Vantle::test
