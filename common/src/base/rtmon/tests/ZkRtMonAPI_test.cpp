/*
 * Tests when the monitor hook loads its module, mostly by running a small probe program and
 * searching its output. Child processes give each case its own environment and a fresh
 * process-wide hook. The result of init() tells the outcomes apart: 42 comes from the test
 * module's monitor, 0 from the one that does nothing. The set-user-ID case installs a copy of the
 * probe and needs root.
 */
#include "ZkRtMonAPI.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::ChildResult;
using test::runProgram;

const std::string kModuleDir = VANTLE_RTMON_MODULE_DIR;
const std::string kProbe = VANTLE_RTMON_PROBE;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ZkRtMonAPI, WithoutZkRtmonNothingIsLoaded) {
    // The library path names the module's directory, so a 0 here is not explained by a module that
    // could not be found.
    ChildResult probe = runProgram({kProbe}, {"ZK_RTMON", "LD_LIBRARY_PATH=" + kModuleDir});
    EXPECT_EQ(probe.exitCode(), 0) << probe.err;
    EXPECT_TRUE(contains(probe.out, "init=0\n")) << probe.out;
    EXPECT_FALSE(contains(probe.out, "rtmon: loading...")) << probe.out;
    EXPECT_FALSE(contains(probe.out, "test monitor")) << probe.out;
}

TEST(ZkRtMonAPI, WithZkRtmonTheModuleIsLoadedAndEveryCallForwarded) {
    ChildResult probe = runProgram({kProbe}, {"ZK_RTMON=1"});
    EXPECT_EQ(probe.exitCode(), 0) << probe.err;
    EXPECT_TRUE(contains(probe.out, "rtmon: loading...")) << probe.out;
    EXPECT_TRUE(contains(probe.out, "init=42\n")) << probe.out;
    EXPECT_TRUE(contains(probe.out, "test monitor: task probe\n")) << probe.out;
    EXPECT_TRUE(contains(probe.out, "test monitor: dump\n")) << probe.out;
    // The probe logs this name before it calls init(), while the hook's monitor pointer is still
    // null, so the call is dropped.
    EXPECT_FALSE(contains(probe.out, "before init")) << "nothing is forwarded before init";
}

// Run as a child by the test below: this program has no run path to the module.
TEST(ZkRtMonAPI, ChildInitialisesTheHook) {
    if (!test::isTestChild())
        GTEST_SKIP() << "runs as a child of WithZkRtmonButNoModuleNothingIsLoaded";
    std::printf("init=%d\n", ZkRtMonAPI::Instance().init());
}

// A failed load is no error to the caller: the hook falls back to the null monitor, whose init()
// returns 0, and the notice is not reached.
TEST(ZkRtMonAPI, WithZkRtmonButNoModuleNothingIsLoaded) {
    ChildResult child =
        test::runThisTest("ZkRtMonAPI.ChildInitialisesTheHook", {"ZK_RTMON=1", "LD_LIBRARY_PATH"});
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_TRUE(contains(child.out, "init=0\n")) << child.out;
    EXPECT_FALSE(contains(child.out, "rtmon: loading...")) << child.out;
}

TEST(ZkRtMonAPI, SetUserIdProgramNeverLoadsTheModule) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to install a set-user-ID program";
    test::TempDir dir;
    // The unprivileged child must be able to search this directory to execute the copy in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string installed = dir.file("probe");
    {
        std::ifstream in(kProbe, std::ios::binary);
        // The temporary stream closes at the end of the statement; Linux refuses to execute a file
        // still open for writing.
        std::ofstream(installed, std::ios::binary) << in.rdbuf();
    }
    // Owner first, mode second: chown clears the set-user-ID bit of an executable.
    ASSERT_EQ(chown(installed.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(installed.c_str(), 04755), 0);

    // Run by root the program finds the module, so the refusal below is the hook's.
    ChildResult byRoot = runProgram({installed}, {"ZK_RTMON=1"});
    ASSERT_TRUE(contains(byRoot.out, "init=42\n")) << byRoot.out << byRoot.err;

    constexpr uid_t kNobody = 65534;
    ChildResult byNobody = test::runInChild([&] {
        // Groups go before the user ID, since after setuid the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 90;
        // The sanitizer's leak check cannot inspect a program with raised privileges.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("ZK_RTMON", "1", 1);
        setenv("LD_LIBRARY_PATH", kModuleDir.c_str(), 1);
        execl(installed.c_str(), installed.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; 90 and 91 show which step went wrong, while the probe
        // itself exits with 0.
        return 91;
    });
    ASSERT_EQ(byNobody.exitCode(), 0) << byNobody.err;
    if (!contains(byNobody.out, "euid=0 "))
        GTEST_SKIP() << "set-user-ID programs do not run with raised privileges here";
    EXPECT_TRUE(contains(byNobody.out, "init=0\n")) << byNobody.out;
    EXPECT_FALSE(contains(byNobody.out, "test monitor")) << byNobody.out;
    // A module that is merely not found also gives init=0; the warning shows that the privilege
    // check refused it.
    EXPECT_TRUE(contains(byNobody.out,
                         "rtmon: not loaded in a program running with raised "
                         "privileges"))
        << byNobody.out;
}

TEST(ZkRtMonAPI, NullMonitorForwardsNothing) {
    ZkRtMonNull monitor;
    EXPECT_EQ(monitor.init(), 0);
    // Outside the child run nothing here calls init(), so the hook holds no monitor and must
    // simply return.
    ZkRtMonAPI::Instance().logUserTSTaskname(3, "not initialised");
}

}  // namespace
}  // namespace Vantle
