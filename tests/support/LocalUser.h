// A second local user, for tests of what one user of a host can do to another's files,
// sockets and servers: a real, unprivileged user of the passwd and group databases, made
// by the test and removed after, while the host's databases never change. It lives in a
// private mount namespace that the calling thread enters, with every process it starts
// from then on: there /etc/passwd and /etc/group are private copies that name the user,
// and each directory asked for (/var/tmp, say) is an empty file system of its own, sticky
// and open to all as /tmp is. Make it as root, in a process of its own that ends with the
// test (a test that runs itself again through runThisTest), since the namespace stays with
// the thread:
//
//     TEST(Sockets, AnotherUsersSocketIsRefused) {
//         if (!isTestChild()) {
//             const ChildResult child = runThisTest("Sockets.AnotherUsersSocketIsRefused");
//             EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
//             return;
//         }
//         LocalUser other("vtsother", {"/var/tmp"});
//         ASSERT_TRUE(other.ok()) << other.error();
//         const ChildResult planted = other.run([] { ...as that user...; return 0; });
//     }
//
// One thread at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace Vantle::test {

class LocalUser {
public:
    // Enters the private namespace and makes the user `name` (a name the host does not
    // know) with a free user and group ID of its own.
    explicit LocalUser(const std::string& name, const std::vector<std::string>& privateDirs = {});
    // Removes the user (the copies of the databases) and the private directories.
    ~LocalUser();
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;

    // Whether the user was made; otherwise error() says why.
    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }

    const std::string& name() const { return _name; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }

    // Makes the calling process this user for good (no supplementary groups, the user's
    // group, the user): for a child just forked. False with errno.
    bool become() const;
    // Runs `body` in a forked child as this user; its result is the child's exit status.
    ChildResult run(const std::function<int()>& body, int timeoutMs = 30000) const;
    // Runs a program as this user (argv and environment changes as runProgram takes them).
    ChildResult runProgram(const std::vector<std::string>& argv,
                           const std::vector<std::string>& envChanges = {},
                           int timeoutMs = 30000) const;
    // The command that starts the program that follows it as this user, for launchers
    // that take a program and its arguments.
    std::vector<std::string> launcher() const;

private:
    bool make(const std::vector<std::string>& privateDirs);

    std::string _name;
    uid_t _uid = 0;
    gid_t _gid = 0;
    bool _ok = false;
    std::string _error;
    std::string _copies;                // the directory of the databases' copies
    std::vector<std::string> _mounted;  // in the order mounted
};

}  // namespace Vantle::test
