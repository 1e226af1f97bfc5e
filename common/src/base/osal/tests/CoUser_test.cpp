#include "CoUser.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <grp.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "CoMsgTestSupport.h"
#include "CoUserPlatform.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::ChildResult;
using test::CollectingRouter;
using test::runInChild;

constexpr int kNobody = 65534;

struct Ids {
    int real, effective, saved;
    bool operator==(const Ids& o) const {
        return real == o.real && effective == o.effective && saved == o.saved;
    }
};

Ids userIds() {
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    return {static_cast<int>(r), static_cast<int>(e), static_cast<int>(s)};
}

Ids groupIds() {
    gid_t r, e, s;
    getresgid(&r, &e, &s);
    return {static_cast<int>(r), static_cast<int>(e), static_cast<int>(s)};
}

// Identity switches change the whole process: they run in a forked child only.
void expectChildPasses(const std::function<int()>& body) {
    ChildResult result = runInChild(body, 20000);
    EXPECT_TRUE(result.exited()) << "signal " << result.termSignal() << "\n" << result.err;
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

bool runningAsRoot() {
    return geteuid() == 0;
}

// Replaces /etc/passwd and /etc/group with the given texts for this (child) process only.
bool useDatabases(const test::TempDir& dir, const std::string& passwd, const std::string& group) {
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::string p = dir.write("passwd", passwd);
    std::string g = dir.write("group", group);
    // Only the files: other sources make up entries such as root's group.
    std::string n = dir.write("nsswitch.conf", "passwd: files\ngroup: files\n");
    return mount(p.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           mount(g.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
           mount(n.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Removes one capability from the effective and permitted sets of this process.
bool dropCapability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1500:1500:Alice:/home/alice:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// alice is in 300 groups, more than the first buffer of the group list holds.
std::string groupDatabase() {
    std::string text = "root:x:0:\nalice:x:1500:\nnogroup:x:65534:\n";
    for (int i = 0; i < 300; ++i)
        text += "g" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":alice\n";
    return text;
}

TEST(CoUser, LookUpsOfUsersAndGroups) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to replace the databases in a child";
    expectChildPasses([] {
        test::TempDir dir;
        CHILD_CHECK(useDatabases(dir, kPasswd, groupDatabase()), 1);
        std::string text;
        CHILD_CHECK(CoUser::userIdToName(1500, text) && text == "alice", 1);
        text = "untouched";
        CHILD_CHECK(!CoUser::userIdToName(4242, text) && text == "untouched", 1);
        CHILD_CHECK(CoUser::userNameToId("alice") == 1500, 1);
        CHILD_CHECK(CoUser::userNameToId("nosuchuser") == -1, 1);
        int gid = -1;
        CHILD_CHECK(CoUser::getGroup(1500, gid) && gid == 1500, 1);
        CHILD_CHECK(CoUser::getGroup("nobody", gid) && gid == 65534, 1);
        CHILD_CHECK(!CoUser::getGroup("nosuchuser", gid), 1);

        struct {
            const char* name;
            int gid;
        } names[] = {{"g7", 20007}, {"123", 123}, {"-5", -1}, {"neither", -1}, {"root", 0}};
        for (const auto& c : names)
            CHILD_CHECK(CoUser::groupNameToId(c.name) == c.gid, 1);
        CHILD_CHECK(CoUser::groupIdToName(20001, text) && text == "g1", 1);
        CHILD_CHECK(CoUser::groupIdToName(777, text) && text == "777", 1);

        // More groups than the first buffer: the list grows and stays complete.
        std::vector<int> ids;
        CHILD_CHECK(CoUser::getGroupIDs(ids, "alice"), 1);
        CHILD_CHECK(ids.size() == 301, 1);
        CHILD_CHECK(std::find(ids.begin(), ids.end(), 1500) != ids.end(), 1);
        CHILD_CHECK(std::find(ids.begin(), ids.end(), 20299) != ids.end(), 1);
        std::vector<std::string> groups;
        CHILD_CHECK(CoUser::getGroups(groups, "alice") && groups.size() == 301, 1);
        CHILD_CHECK(!CoUser::getGroups(groups, "nosuchuser") && groups.size() == 301, 1);
        CHILD_CHECK(CoUser::isMember(1500, 20150), 1);
        CHILD_CHECK(!CoUser::isMember(1500, 0), 1);
        CHILD_CHECK(!CoUser::isMember(4242, 1500), 1);

        std::vector<std::string> users{"kept"};
        CHILD_CHECK(CoUser::getUsers(users), 1);
        CHILD_CHECK((users == std::vector<std::string>{"kept", "root", "alice", "nobody"}), 1);
        return 0;
    });
}

// A number that int cannot hold names no group; read modulo 2^32 it would name another
// (4294967296 would be root's group).
TEST(CoUser, GroupNumberBeyondIntIsNoGroup) {
    for (const char* text :
         {"4294967296", "4294967306", "2147483648", "99999999999999999999", "-4294967286"})
        EXPECT_EQ(CoUser::groupNameToId(text), -1) << text;
    EXPECT_EQ(CoUser::groupNameToId("2147483647"), 2147483647);
}

TEST(CoUser, GroupOfAnUnnamedIdZeroIsUnknown) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to replace the databases in a child";
    expectChildPasses([] {
        test::TempDir dir;
        CHILD_CHECK(useDatabases(dir, kPasswd, "alice:x:1500:\n"), 1);
        std::string text = "untouched";
        CHILD_CHECK(!CoUser::groupIdToName(0, text) && text == "untouched", 1);
        return 0;
    });
}

TEST(CoUser, ReversibleSwitchFromRootToNobodyAndBackThroughTheSavedId) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        test::TempDir dir;
        CHILD_CHECK(useDatabases(dir, kPasswd, groupDatabase() + "wheel:x:10:root\n"), 1);
        gid_t rootGroups[] = {0, 10};
        CHILD_CHECK(setgroups(2, rootGroups) == 0, 1);
        {
            CoUser::PushUserIdGuard guard(1500);
            CHILD_CHECK(guard.switched(), 1);
            CHILD_CHECK((userIds() == Ids{1500, 1500, 0}), 1);
            // alice's groups replaced root's; the effective group stays.
            std::vector<gid_t> groups(512);
            int n = getgroups(512, groups.data());
            groups.resize(static_cast<size_t>(std::max(n, 0)));
            CHILD_CHECK(std::find(groups.begin(), groups.end(), 20007u) != groups.end(), 1);
            CHILD_CHECK(std::find(groups.begin(), groups.end(), 10u) == groups.end(), 1);
        }
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);

        CHILD_CHECK(CoUser::pushUser(0, kNobody), 1);
        CHILD_CHECK(CoUser::pushUser(0, 1), 1);
        CHILD_CHECK((userIds() == Ids{1, 1, 0}), 1);
        CHILD_CHECK(CoUser::popUser(), 1);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, 0}), 1);
        CHILD_CHECK(CoUser::popUser(), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);

        CHILD_CHECK(CoUser::setUser(std::string("nobody")), 1);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, 0}), 1);
        CHILD_CHECK(CoUser::setUser(std::string("root")), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        CHILD_CHECK(!CoUser::setUser(std::string("no-such-user-here")), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        return 0;
    });
}

// The supplementary groups the process holds, in order.
std::vector<gid_t> heldGroups() {
    std::vector<gid_t> groups(1024);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// A switch away gives the process the groups of the user switched to; every way back
// gives it the groups it held before, whatever they were, not those of that user.
TEST(CoUser, SwitchingBackPutsBackTheSupplementaryGroupsHeldBefore) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    // alice's groups as root gets them for her: the effective group and her 300.
    std::vector<gid_t> alices{0};
    for (gid_t g = 20000; g < 20300; ++g)
        alices.push_back(g);
    auto isAlice = [&] {
        return userIds() == Ids{1500, 1500, 0} && groupIds() == Ids{0, 0, 0} &&
               heldGroups() == alices;
    };
    struct Way {
        const char* name;
        Ids start;  // as root, or as a set-user-ID root program started by nobody
        std::function<int()> goAndComeBack;
    } ways[] = {
        {"setUser there and back",
         {0, 0, 0},
         [&] {
             CHILD_CHECK(CoUser::setUser(0, 1500) && isAlice(), 2);
             CHILD_CHECK(CoUser::setUser(0, 0), 3);
             return 0;
         }},
        {"setUser by name",
         {0, 0, 0},
         [&] {
             CHILD_CHECK(CoUser::setUser(std::string("alice")) && isAlice(), 2);
             CHILD_CHECK(CoUser::setUser(std::string("root")), 3);
             return 0;
         }},
        {"guard",
         {0, 0, 0},
         [&] {
             CoUser::PushUserIdGuard guard(1500);
             CHILD_CHECK(guard.switched() && isAlice(), 2);
             return 0;
         }},
        {"guard of a set-user-ID program",
         {kNobody, 0, 0},
         [&] {
             CoUser::PushUserIdGuard guard(1500);
             CHILD_CHECK(guard.switched() && isAlice(), 2);
             return 0;
         }},
        {"push and pop",
         {0, 0, 0},
         [&] {
             CHILD_CHECK(CoUser::pushUser(0, 1500) && isAlice(), 2);
             CHILD_CHECK(CoUser::pushUser(0, kNobody), 3);
             CHILD_CHECK((userIds() == Ids{kNobody, kNobody, 0}), 3);
             CHILD_CHECK((heldGroups() == std::vector<gid_t>{0}), 3);
             CHILD_CHECK(CoUser::popUser() && isAlice(), 4);
             CHILD_CHECK(CoUser::popUser(), 5);
             return 0;
         }},
    };
    for (const Way& way : ways) {
        for (const std::vector<gid_t>& before : {std::vector<gid_t>{}, {10, 4242}}) {
            SCOPED_TRACE(way.name + std::string(before.empty() ? ", no groups" : ", two groups"));
            expectChildPasses([&] {
                test::TempDir dir;
                CHILD_CHECK(useDatabases(dir, kPasswd, groupDatabase()), 1);
                CHILD_CHECK(setgroups(before.size(), before.data()) == 0, 1);
                CHILD_CHECK(setresuid(way.start.real, way.start.effective, way.start.saved) == 0,
                            1);
                if (int failed = way.goAndComeBack())
                    return failed;
                CHILD_CHECK(userIds() == way.start, 6);
                CHILD_CHECK((groupIds() == Ids{0, 0, 0}), 6);
                CHILD_CHECK(heldGroups() == before, 7);
                return 0;
            });
        }
    }
}

TEST(CoUser, GuardOfASetUserIdProgramPutsBackTheRealUser) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        // As a set-user-ID root program started by nobody.
        CHILD_CHECK(setresuid(kNobody, 0, 0) == 0, 1);
        {
            CoUser::PushUserIdGuard guard(1);
            CHILD_CHECK(guard.switched(), 1);
            CHILD_CHECK((userIds() == Ids{1, 1, 0}), 1);
        }
        CHILD_CHECK((userIds() == Ids{kNobody, 0, 0}), 1);
        {
            // Same effective ID, other real ID: still a switch, and still undone.
            CoUser::PushUserIdGuard guard(0);
            CHILD_CHECK(guard.switched(), 1);
            CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        }
        CHILD_CHECK((userIds() == Ids{kNobody, 0, 0}), 1);

        CHILD_CHECK(CoUser::pushUser(0, 1), 1);
        CHILD_CHECK(CoUser::popUser(), 1);
        CHILD_CHECK((userIds() == Ids{kNobody, 0, 0}), 1);
        return 0;
    });
}

TEST(CoUser, FailingSwitchChangesNothing) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        CHILD_CHECK(CoUser::setUser(kNobody), 1);  // permanent: no way back
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, kNobody}), 1);
        CHILD_CHECK((groupIds() == Ids{65534, 65534, 65534}), 1);
        CHILD_CHECK(!CoUser::setUser(0, 0), 1);
        CHILD_CHECK(!CoUser::setUser(0, 1), 1);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, kNobody}), 1);
        {
            CoUser::PushUserIdGuard guard(0);
            CHILD_CHECK(!guard.switched(), 1);
        }
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, kNobody}), 1);
        CHILD_CHECK(!CoUser::setGroup(0, 0), 1);
        CHILD_CHECK(!CoUser::setGroup(0), 1);
        CHILD_CHECK((groupIds() == Ids{65534, 65534, 65534}), 1);
        return 0;
    });
}

TEST(CoUser, RootThatCannotSetGroupsDoesNotSwitchUser) {
#if defined(__SANITIZE_THREAD__)
    // Capabilities belong to threads: ThreadSanitizer's own thread keeps CAP_SETGID, and
    // the C library aborts when setgroups succeeds in one thread and fails in another.
    GTEST_SKIP() << "the capability is dropped in one thread only";
#endif
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        CHILD_CHECK(dropCapability(CAP_SETGID), 1);
        CHILD_CHECK(!CoUser::setUser(kNobody), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        CHILD_CHECK(!CoUser::setUser(0, kNobody), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        return 0;
    });
}

TEST(CoUser, PermanentSwitchWithoutARecordIsRefusedToRoot) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        CollectingRouter router;
        CHILD_CHECK(!CoUser::setUser(4242424), 1);
        CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        auto msgs = router.msgs();
        CHILD_CHECK(!msgs.empty() && msgs[0].text() == "No record of user 4242424", 1);
        return 0;
    });
}

// After a reversible switch away from root the saved ID is still root: a permanent switch
// must end that too, and a failed one must not leave the process root.
TEST(CoUser, PermanentSwitchOfAProcessThatCanRegainRootLeavesNoWayBack) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        CHILD_CHECK(CoUser::setUser(0, kNobody), 1);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, 0}), 1);
        CHILD_CHECK(!CoUser::setUser(4242424), 2);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, 0}), 3);
        CHILD_CHECK(CoUser::setUser(kNobody), 4);
        CHILD_CHECK((userIds() == Ids{kNobody, kNobody, kNobody}), 5);
        CHILD_CHECK((groupIds() == Ids{65534, 65534, 65534}), 6);
        CHILD_CHECK(seteuid(0) != 0, 7);
        return 0;
    });
}

// The client asks for its IDs before every request: a process that can never change them
// is asked once, any other at each call, so that a switch is always seen.
TEST(CoUser, EffectiveIdsAreAskedOnceOnlyWhereTheyCanNeverChange) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
#if defined(VANTLE_MACOSX_BODIES)
    // The macOS body cannot tell the rights to set IDs: it asks at every call.
    static constexpr bool kFixedIsTold = false;
#else
    static constexpr bool kFixedIsTold = true;
#endif
    // Root that may set IDs: every switch shows at once.
    expectChildPasses([] {
        CHILD_CHECK(!userPlatform::identityIsFixed(), 1);
        int uid = -1, gid = -1;
        CoUser::getEffectiveIDs(uid, gid);
        CHILD_CHECK(uid == 0 && gid == 0, 2);
        CHILD_CHECK(CoUser::setGroup(0, 65534) && CoUser::setUser(0, kNobody), 3);
        CoUser::getEffectiveIDs(uid, gid);
        CHILD_CHECK(uid == kNobody && gid == 65534, 4);
        // Nobody now, but the saved ID can still take it back to root.
        CHILD_CHECK(!userPlatform::identityIsFixed(), 5);
        CHILD_CHECK(CoUser::setUser(0, 0), 6);
        CoUser::getEffectiveIDs(uid, gid);
        CHILD_CHECK(uid == 0, 7);
        return 0;
    });
    // Nobody for good: nothing can change the IDs any more.
    expectChildPasses([] {
        CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(kNobody, kNobody, kNobody) == 0,
                    1);
        CHILD_CHECK(userPlatform::identityIsFixed() == kFixedIsTold, 2);
        int uid = -1, gid = -1;
        CoUser::getEffectiveIDs(uid, gid);
        CHILD_CHECK(uid == kNobody && gid == 65534, 3);
        return 0;
    });
    // Root without the rights to set user and group IDs is as fixed; with one of them it
    // is not.
    expectChildPasses([] {
        CHILD_CHECK(dropCapability(CAP_SETUID), 1);
        CHILD_CHECK(!userPlatform::identityIsFixed(), 2);
        CHILD_CHECK(dropCapability(CAP_SETGID), 3);
        CHILD_CHECK(userPlatform::identityIsFixed() == kFixedIsTold, 4);
        return 0;
    });
}

TEST(CoUser, GroupSwitches) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        {
            CoUser::PushGroupIdGuard guard(65534);
            CHILD_CHECK(guard.switched(), 1);
            CHILD_CHECK(getgid() == 65534 && getegid() == 65534, 1);
            CHILD_CHECK((userIds() == Ids{0, 0, 0}), 1);
        }
        CHILD_CHECK((groupIds() == Ids{0, 0, 0}), 1);

        // As a set-group-ID program: the real group comes back as it was.
        CHILD_CHECK(setresgid(100, 0, 0) == 0, 1);
        CHILD_CHECK(setresuid(kNobody, 0, 0) == 0, 1);
        {
            CoUser::PushGroupIdGuard guard(65534);
            CHILD_CHECK(guard.switched(), 1);
            CHILD_CHECK((userIds() == Ids{kNobody, 0, 0}), 1);
        }
        CHILD_CHECK(getgid() == 100 && getegid() == 0, 1);
        CHILD_CHECK((userIds() == Ids{kNobody, 0, 0}), 1);

        // The effective group or -1: nothing to do.
        CHILD_CHECK(CoUser::setGroup(0) && CoUser::setGroup(-1), 1);
        // Not root any more: only groups of the user.
        CHILD_CHECK(seteuid(kNobody) == 0, 1);
        CHILD_CHECK(!CoUser::setGroup(4242), 1);
        CHILD_CHECK(getegid() == 0, 1);
        return 0;
    });
}

TEST(CoUser, HomeFollowsTheUserOnce) {
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root";
    expectChildPasses([] {
        CollectingRouter router;
        CoUser::updateHomeDir(kNobody);
        CoUser::updateHomeDir(kNobody);
        CHILD_CHECK(std::string(std::getenv("HOME")) == "/nonexistent", 1);
        auto msgs = router.msgs();
        CHILD_CHECK(msgs.size() == 1 && msgs[0].text() == "HOME is now '/nonexistent'", 1);

        CoUser::PushUserNameGuard guard("no-such-user-here");
        CHILD_CHECK(!guard.switched(), 1);
        msgs = router.msgs();
        CHILD_CHECK(msgs.back().text() == "No record for uid -1, HOME directory not changed", 1);
        return 0;
    });
}

// The passwd enumeration is one per process: look-ups in several threads must not
// restart or advance each other's.
TEST(CoUser, UsersAreListedWholeFromSeveralThreadsAtOnce) {
    std::vector<std::string> expected;
    ASSERT_TRUE(CoUser::getUsers(expected));
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> different{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::string> users;
                if (!CoUser::getUsers(users) || users != expected)
                    ++different;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(different.load(), 0);
}

TEST(CoUserDeathTest, PopWithoutPushAborts) {
    EXPECT_DEATH(CoUser::popUser(), "UIDStack.empty");
}

TEST(CoUser, InitialIdsAreRecordedAndCanBeChanged) {
    int real = -2, effective = -2;
    EXPECT_TRUE(CoUser::getInitialRealID(real));
    EXPECT_TRUE(CoUser::getInitialEffectiveID(effective));
    EXPECT_EQ(real, static_cast<int>(getuid()));
    EXPECT_EQ(effective, static_cast<int>(geteuid()));
    CoUser::setInitialRealID(77);
    CoUser::getInitialRealID(real);
    EXPECT_EQ(real, 77);
    CoUser::setInitialRealID(static_cast<int>(getuid()));
}

}  // namespace
}  // namespace Vantle
