#include "NetworkIsolation.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace Vantle::test {

bool networkIsIsolated() {
    // /sys/class/net lists the interfaces of the calling process's network namespace.
    DIR* dir = opendir("/sys/class/net");
    if (dir == nullptr) {
        std::perror("network isolation check: /sys/class/net");
        return false;
    }
    std::string others;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            std::strcmp(entry->d_name, "lo") == 0) {
            continue;
        }
        others += others.empty() ? "" : ", ";
        others += entry->d_name;
    }
    closedir(dir);
    if (others.empty()) {
        return true;
    }
    std::fprintf(stderr,
                 "This test opens sockets and refuses to run while network interfaces other "
                 "than loopback are present (%s).\nRun it inside a private network namespace: "
                 "scripts/netns-run <test program>\n",
                 others.c_str());
    return false;
}

}  // namespace Vantle::test
