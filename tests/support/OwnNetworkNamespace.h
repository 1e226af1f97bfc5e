// Tests that change network interfaces, or that need port numbers nobody else takes, run
// in a forked child inside a network namespace of its own: the namespace the other tests
// share keeps loopback alone, and no test beside it can hold a port the child counts on.
// The child reports through its exit status (ChildCheck.h) and its captured output.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ChildCheck.h"
#include "ChildProcess.h"

namespace Vantle::test {

// Runs a fixed command of the test (never outside text) and tells whether it succeeded.
inline bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
