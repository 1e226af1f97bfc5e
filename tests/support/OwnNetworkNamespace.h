// Tests that change network interfaces, or that need port numbers nobody else takes, run
// in a forked child inside a network namespace of its own: the namespace the other tests
// share keeps loopback alone, and no test beside it can hold a port the child counts on.
// The child reports through its exit status (ChildCheck.h) and its captured output.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "ChildCheck.h"
#include "ChildProcess.h"

namespace Vantle::test {

// Runs a fixed command of the test (never outside text) and tells whether it succeeded.
inline bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Tells whether the interface is running, as the interface list wants it to be before it
// lists the interface (asked of this namespace's kernel: /sys shows the namespace it was
// mounted in).
inline bool isRunning(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    close(fd);
    return running;
}

// Waits up to ten seconds until every interface of `names` runs (the kernel sets an
// interface running only once it has seen the carrier, after the commands that bring it up
// have returned); false when one still does not.
inline bool waitUntilRunning(std::initializer_list<std::string> names) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (const std::string& name : names)
            all = all && isRunning(name);
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Makes a veth pair NAME and NAMEp, gives NAME the address (with its prefix length) and
// brings both ends up. A veth end is running only once the kernel has seen its peer's
// carrier, which it does after `ip link set ... up` has returned: the pair is waited for,
// up to ten seconds, so that the next look at the interfaces finds it.
inline bool makeVethPair(const std::string& name, const std::string& address,
                         bool multicast = true) {
    if (!sh("ip link add " + name + " type veth peer name " + name + "p") ||
        (!multicast && !sh("ip link set " + name + " multicast off")) ||
        !sh("ip addr add " + address + " dev " + name) || !sh("ip link set " + name + " up") ||
        !sh("ip link set " + name + "p up"))
        return false;
    return waitUntilRunning({name, name + "p"});
}

// Runs body in a forked child that has a network namespace of its own with loopback up.
inline void inOwnNetworkNamespace(const std::function<int()>& body, int timeoutMs = 60000) {
    ChildResult result = runInChild(
        [&] {
            if (unshare(CLONE_NEWNET) != 0) {
                std::perror("unshare(CLONE_NEWNET)");
                return 2;
            }
            if (!sh("ip link set lo up")) {
                std::fprintf(stderr, "cannot bring lo up\n");
                return 2;
            }
            return body();
        },
        timeoutMs);
    EXPECT_FALSE(result.timedOut) << result.out << result.err;
    EXPECT_TRUE(result.exited()) << result.out << result.err;
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

}  // namespace Vantle::test
