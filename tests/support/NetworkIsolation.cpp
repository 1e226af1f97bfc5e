#include "NetworkIsolation.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Vantle::test {

bool networkIsIsolated() {
    // /proc/self/net/dev lists the interfaces of the calling process's network namespace.
    // (/sys/class/net shows those of the namespace that mounted sysfs, which a plain
    // "unshare --net" does not remount.)
    FILE* file = std::fopen("/proc/self/net/dev", "r");
    if (file == nullptr) {
        std::perror("network isolation check: /proc/self/net/dev");
        return false;
    }
    std::string others;
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) {
            continue;  // the two header lines
        }
        const char* name = line;
        while (*name == ' ') {
            ++name;
        }
        const std::string interface(name, static_cast<size_t>(colon - name));
        if (interface == "lo") {
            continue;
        }
        others += others.empty() ? "" : ", ";
        others += interface;
    }
    std::fclose(file);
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

bool enterOwnNetworkNamespace() {
    // Inherited: a child of the program, already inside the program's namespace.
    static const char* const kInside = "VANTLE_TEST_OWN_NETNS";
    if (std::getenv(kInside) != nullptr)
        return true;
    if (unshare(CLONE_NEWNET) != 0)
        return errno == EPERM;
    // Fixed commands, as scripts/netns-run gives them.
    if (std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
        std::fprintf(stderr, "cannot set up loopback in the test program's network namespace\n");
        return false;
    }
    setenv(kInside, "1", 1);
    return true;
}

}  // namespace Vantle::test
