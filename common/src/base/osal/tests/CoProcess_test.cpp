/*
 * Exercises how a process object reports its id and name, and how a process started with root
 * rights gives them up while keeping chosen Linux capabilities. Dropping privileges cannot be
 * undone, so those tests run their bodies in a child process and judge it by its exit code and
 * captured output. The usual path is to take the user ids of a set-user-ID program, call
 * dropRootAllowCaps once, then raise and lower capabilities with setCaps, clearCaps or a guard.
 * Results are read back from the kernel with capsIn and getresuid, or shown by whether setgid
 * works. The child bodies need to start as root.
 */
#include "CoProcess.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "CoCapability.h"
#include "PlatformBodies.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::ChildResult;
using test::runInChild;

// Used as a bare number: setresuid and setgid accept it without any account of that id having to
// exist.
constexpr uid_t kNobody = 65534;

// The capabilities of the calling thread that are set in `flag`.
std::vector<int> capsIn(cap_flag_t flag) {
    // Filled in ascending capability number, so a caller can compare the result directly with a
    // vector literal.
    std::vector<int> set;
    cap_t state = cap_get_proc();
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        cap_flag_value_t value = CAP_CLEAR;
        // cap_get_flag fails for a capability number it does not accept, so its return value is
        // tested too and such a number counts as not set.
        if (cap_get_flag(state, cap, flag, &value) == 0 && value == CAP_SET)
            set.push_back(cap);
    }
    // cap_get_proc allocates the state, and the caller has to release it.
    cap_free(state);
    return set;
}

// The saved id is compared as well, because a process whose saved user is still 0 can make itself
// root again with seteuid(0).
bool allUserIdsAre(uid_t uid) {
    uid_t real, effective, saved;
    getresuid(&real, &effective, &saved);
    return real == uid && effective == uid && saved == uid;
}

// What a set-user-ID root program run by `nobody` looks like: real user nobody,
// effective and saved user root, every capability.
void becomeSetUserIdRootRunByNobody() {
    // Only the real id leaves 0. The kernel clears the permitted and effective capabilities when
    // all three ids become nonzero, so keeping two at 0 preserves them. The exit code 90 is apart
    // from the small check numbers used in the tests, so a failed setup is recognisable.
    if (setresuid(kNobody, 0, 0) != 0)
        _exit(90);
}

TEST(CoProcess, IdIsTheGivenPidOrTheCurrentOne) {
    // Starts at a value that no process has, so a getId that returns true without writing would be
    // noticed.
    int pid = -1;
    EXPECT_TRUE(CoProcess().getId(pid));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(CoProcess().getProcessId(), getpid());
    // An explicitly given id is handed back as it is; the test starts no process 1234.
    EXPECT_TRUE(CoProcess(1234).getId(pid));
    EXPECT_EQ(pid, 1234);
    EXPECT_EQ(CoProcess::getCurrentProcessId(), getpid());
}

TEST(CoProcess, NameIsTheProgramPathAfterItsLastSlash) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS names the process of the handle's id (CoSystem_MACOSX_test)";
    // This body runs twice. The rerun started below with VANTLE_TEST_CHILD=1 takes this branch and
    // prints the name it sees, which the first run then looks for in the output.
    if (test::isTestChild()) {
        std::string name;
        // Another process's object still names the current process.
        if (CoProcess(1).getName(name))
            std::printf("name=%s\n", name.c_str());
        // Without this return the rerun would go on to start a further rerun of itself.
        return;
    }
    test::TempDir dir;
    const std::string tool = dir.file("tool");
    // The link gives the same binary another path, so the expected name "tool" can only come from
    // the path the program was started with, not from the file the link leads to.
    ASSERT_EQ(symlink(test::selfPath().c_str(), tool.c_str()), 0);
    // The filter limits the rerun to this one test. The last argument has slashes of its own: a
    // search for the last slash across the whole command line would yield "slashes" instead of
    // "tool".
    ChildResult child =
        test::runProgram({tool, "--gtest_filter=CoProcess.NameIsTheProgramPathAfterItsLastSlash",
                          "an/argument/with/slashes"},
                         {"VANTLE_TEST_CHILD=1"});
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    // The test framework prints to the same output, so the line is searched for. The newline in
    // the pattern rules out a longer name that merely begins with "tool".
    EXPECT_NE(child.out.find("name=tool\n"), std::string::npos) << child.out;
}

TEST(CoCapability, KeepsTheOrderAddedAndCollapsesOnlyNeighbouringRepeats) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS has no capabilities";
    CoCapability tape;
    // Each call adds 1 and then 17. The second 1 follows a 17 and not another 1, so nothing
    // collapses and four entries remain.
    tape.addTapeDevice().addTapeDevice();
    EXPECT_EQ(tape.getCapabilities(), (std::vector<int>{1, 17, 1, 17}));

    CoCapability mixed;
    // The second 6 directly follows the first and is dropped; the last 6 follows 13 and is kept,
    // which gives 6, 23, 13, 6.
    mixed.addSetGroupId().addSetGroupId().addRealTimeThread().addRawSocket().addSetGroupId();
    EXPECT_EQ(mixed.getCapabilities(), (std::vector<int>{6, 23, 13, 6}));

    CoCapability copy = mixed;
    // The copy ends in 6, so this 13 is no neighbouring repeat and really lengthens the copy. The
    // source must still hold its four entries.
    copy.addRawSocket();
    EXPECT_EQ(mixed.getCapabilities().size(), 4u) << "a copy shares nothing with its source";
}

TEST(CoProcess, RootNeedsNoCapabilitiesRaised) {
    ChildResult child = runInChild([] {
        CoCapability caps;
        caps.addSetGroupId();
        CoProcess::dropRootAllowCaps(caps);
        // The real user is root here too, so dropRootAllowCaps has to leave all three ids at 0.
        CHILD_CHECK(allUserIdsAre(0), 1);
        CHILD_CHECK(CoProcess::setCaps(caps), 2);
        CHILD_CHECK(CoProcess::clearCaps(caps), 3);
        // A lower bound is enough: reducing the process to the listed capability would leave one.
        // An exact count would depend on the kernel and on how the test is started.
        CHILD_CHECK(capsIn(CAP_EFFECTIVE).size() > 20, 4);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoProcess, SetUserIdProgramDropsRootAndKeepsOnlyTheListedCapabilities) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS has no capabilities";
    ChildResult child = runInChild([] {
        becomeSetUserIdRootRunByNobody();
        CoCapability caps;
        caps.addSetGroupId();
        CoProcess::dropRootAllowCaps(caps);
        CHILD_CHECK(allUserIdsAre(kNobody), 1);
        // Leaving root normally empties this set, so finding exactly the listed capability shows
        // that it was carried across the change of user and that the others were not.
        CHILD_CHECK(capsIn(CAP_PERMITTED) == std::vector<int>{CAP_SETGID}, 2);
        CHILD_CHECK(capsIn(CAP_EFFECTIVE).empty(), 3);
        // A capability that is permitted but not effective gives no right yet, so changing to a
        // foreign group must still fail. The same call succeeds below once setCaps has raised it.
        CHILD_CHECK(setgid(kNobody) != 0, 4);

        CHILD_CHECK(CoProcess::setCaps(caps), 5);
        CHILD_CHECK(capsIn(CAP_EFFECTIVE) == std::vector<int>{CAP_SETGID}, 6);
        CHILD_CHECK(setgid(kNobody) == 0, 7);

        // After the successful setgid the process already belongs to that group, and the call
        // would work even without the capability. The remaining checks therefore read the
        // capability sets instead.
        CHILD_CHECK(CoProcess::clearCaps(caps), 8);
        CHILD_CHECK(capsIn(CAP_EFFECTIVE).empty(), 9);
        // Lowering touches the effective set only. The capability stays permitted, which is what
        // lets the following setCaps raise it a second time.
        CHILD_CHECK(capsIn(CAP_PERMITTED) == std::vector<int>{CAP_SETGID}, 10);
        CHILD_CHECK(CoProcess::setCaps(caps), 11);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoProcess, DroppingEveryCapabilityLeavesNoneToRaiseAgain) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS has no capabilities";
    ChildResult child = runInChild([] {
        becomeSetUserIdRootRunByNobody();
        CoCapability caps;
        caps.addSetGroupId();
        CoProcess::dropRootAllowCaps(caps);
        // Raised first, so that dropAllCaps has an effective capability to remove as well as a
        // permitted one.
        CHILD_CHECK(CoProcess::setCaps(caps), 1);
        CHILD_CHECK(CoProcess::dropAllCaps(), 2);
        for (cap_flag_t flag : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE})
            CHILD_CHECK(capsIn(flag).empty(), 3);
        // No setgid has succeeded in this child, so the refusal really shows that the capability
        // is gone.
        CHILD_CHECK(setgid(kNobody) != 0, 4);
        CHILD_CHECK(allUserIdsAre(kNobody), 5);
        // Nothing is left to raise, and dropping nothing again is no failure.
        CHILD_CHECK(!CoProcess::setCaps(caps), 6);
        CHILD_CHECK(CoProcess::dropAllCaps(), 7);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoProcess, DropWithoutCapabilitiesOnlySwitchesTheUser) {
    ChildResult child = runInChild([] {
        becomeSetUserIdRootRunByNobody();
        // With an empty list nothing is carried over, and the kernel empties the permitted set
        // once no user id is 0. This holds for both platform bodies, so the test is not skipped on
        // either.
        CoProcess::dropRootAllowCaps(CoCapability());
        CHILD_CHECK(allUserIdsAre(kNobody), 1);
        CHILD_CHECK(capsIn(CAP_PERMITTED).empty(), 2);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    // An empty list is an ordinary request and must not produce an error message.
    EXPECT_EQ(child.err, "");
}

TEST(CoProcess, OrdinaryProcessReportsWhatItCannotKeepAndCarriesOn) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS has no capabilities";
    ChildResult child = runInChild([] {
        // Setting all three ids away from 0 takes every effective and permitted capability with
        // it, so the process starts with nothing it could keep.
        if (setresuid(kNobody, kNobody, kNobody) != 0)
            return 90;
        CoCapability caps;
        caps.addSetGroupId();
        // The call returns nothing, so its failure to keep the capability shows only in the error
        // output checked after the child ends.
        CoProcess::dropRootAllowCaps(caps);
        CHILD_CHECK(allUserIdsAre(kNobody), 1);
        // Nothing is permitted, so nothing can be raised.
        CHILD_CHECK(!CoProcess::setCaps(caps), 2);
        // An empty list counts as success even here, and leaves the "No capabilities to set" note
        // on standard output.
        CHILD_CHECK(CoProcess::setCaps(CoCapability()), 3);
        // Lowering a capability that was never raised also succeeds.
        CHILD_CHECK(CoProcess::clearCaps(caps), 4);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_NE(child.err.find("Failed setting capabilities: Operation not permitted"),
              std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("Failed enabling capabilities: Operation not permitted"),
              std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("Cannot set capabilities: Operation not permitted"), std::string::npos)
        << child.err;
    EXPECT_NE(child.out.find("No capabilities to set"), std::string::npos) << child.out;
}

TEST(CoCapabilityGuard, RaisesOneListOnceAndLowersItAtTheEnd) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS has no capabilities";
    ChildResult child = runInChild([] {
        becomeSetUserIdRootRunByNobody();
        CoCapability setGroup;
        setGroup.addSetGroupId();
        CoCapability rawSocket;
        rawSocket.addRawSocket();
        CoCapability both;
        both.addSetGroupId().addRawSocket();
        // Both capabilities stay permitted, so the refusal of rawSocket below comes from the
        // guard's rule of one list and not from a missing right.
        CoProcess::dropRootAllowCaps(both);
        {
            CoCapabilityGuard guard;
            CHILD_CHECK(guard.setCapability(CoCapability()), 1);  // an empty list does not count
            CHILD_CHECK(guard.setCapability(setGroup), 2);
            CHILD_CHECK(!guard.setCapability(rawSocket), 3);
            // The refused second list changes nothing: the first one is still raised, alone.
            CHILD_CHECK(capsIn(CAP_EFFECTIVE) == std::vector<int>{CAP_SETGID}, 4);
        }
        // The guard has gone out of scope, and its end lowered what it had raised without an
        // explicit clearCaps.
        CHILD_CHECK(capsIn(CAP_EFFECTIVE).empty(), 5);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_NE(child.err.find("Setting capabilities is only allowed once per capability guard"),
              std::string::npos)
        << child.err;
}

TEST(CoCapability, MacOSListsStayEmptyAndEverySwitchSucceedsWithoutEffect) {
    if (!test::kMacOSXBodies)
        GTEST_SKIP() << "Linux capabilities are real";
    ChildResult child = runInChild([] {
        // The macOS bodies run here on a system with real user ids and capabilities, so capsIn and
        // setgid can show that the calls have no effect.
        becomeSetUserIdRootRunByNobody();
        CoCapability caps;
        caps.addTapeDevice().addRealTimeThread().addSetGroupId().addRawSocket();
        CHILD_CHECK(caps.getCapabilities().empty(), 1);
        CoProcess::dropRootAllowCaps(caps);
        CHILD_CHECK(allUserIdsAre(kNobody), 2);
        CHILD_CHECK(capsIn(CAP_PERMITTED).empty(), 3);
        // Reports success although nothing was raised; the setgid that follows still fails.
        CHILD_CHECK(CoProcess::setCaps(caps), 4);
        CHILD_CHECK(setgid(kNobody) != 0, 5);
        CHILD_CHECK(CoProcess::clearCaps(caps), 6);
        {
            CoCapabilityGuard guard(caps);
            // The guard was already given this list when it was built, yet a second call succeeds,
            // unlike the second non-empty list in the Linux guard test.
            CHILD_CHECK(guard.setCapability(caps), 7);
            CHILD_CHECK(capsIn(CAP_EFFECTIVE).empty(), 8);
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_EQ(child.err, "");
}

TEST(CoProcess, MacOSDropIsLeftAloneWhileTheEffectiveUserIsNotRoot) {
    if (!test::kMacOSXBodies)
        GTEST_SKIP() << "Linux drops root whenever the process was not started by root";
    ChildResult child = runInChild([] {
        // Three different ids make any change visible. The effective user is not root although the
        // saved one is, and the drop must leave all of them as they are.
        if (setresuid(1000, kNobody, 0) != 0)
            return 90;
        CoProcess::dropRootAllowCaps(CoCapability());
        uid_t real, effective, saved;
        getresuid(&real, &effective, &saved);
        CHILD_CHECK(real == 1000 && effective == kNobody && saved == 0, 1);
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

}  // namespace
}  // namespace Vantle
