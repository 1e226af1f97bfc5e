/*
 * Builds a temporary unprivileged user by binding extended copies of the user databases over the
 * real ones in a private mount namespace, then runs code or programs under its IDs. The
 * constructor does the whole setup through make(), which stops at the first step that fails and
 * leaves the reason in _error. The destructor undoes what _mounted and _copies record, so a setup
 * that stopped half way is taken down too. run() changes the IDs inside a forked child, while
 * runProgram() leaves that to the setpriv command that launcher() puts in front.
 */
#include "LocalUser.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Vantle::test {

namespace {

// The IDs tried for the user: above those of people and services, below nobody's.
constexpr unsigned kFirstId = 60100;
constexpr unsigned kLastId = 64999;
// The databases that name the user: each gets a private copy with one line more.
const char* const kDatabases[] = {"/etc/passwd", "/etc/group"};

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool copyWithLine(const std::string& from, const std::string& to, const std::string& line) {
    std::ifstream in(from, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // A last line without its newline would otherwise run together with the new entry and spoil
    // both.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << text << line << '\n';
    // The flush brings out a write error, such as a full disk, while it can still be returned.
    return static_cast<bool>(out.flush());
}

}  // namespace

LocalUser::LocalUser(const std::string& name, const std::vector<std::string>& privateDirs)
    : _name(name) {
    _ok = make(privateDirs);
}

bool LocalUser::make(const std::vector<std::string>& privateDirs) {
    if (::geteuid() != 0) {
        _error = "a local user is made by root only";
        return false;
    }
    if (::getpwnam(_name.c_str()) != nullptr) {
        _error = "the host already has a user " + _name;
        return false;
    }
    // _uid doubles as the mark of success: 0 lies outside the range, so the loop ends at the first
    // number free both as user and as group. If a group alone holds 60100, 60101 is tried next.
    for (unsigned id = kFirstId; id <= kLastId && _uid == 0; ++id) {
        if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) {
            _uid = id;
            _gid = id;
        }
    }
    if (_uid == 0) {
        _error = "no free user ID";
        return false;
    }
    // What is mounted from now on is this namespace's alone, and nothing of the host's
    // reaches it either.
    if (::unshare(CLONE_NEWNS) != 0) {
        _error = systemError("unshare(CLONE_NEWNS)");
        return false;
    }
    // The new namespace starts with the old propagation: where / is shared, the mounts below would
    // reach the host without this step, so it comes before the first of them.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _error = systemError("making the mounts private");
        return false;
    }
    char pattern[] = "/tmp/vantle-local-user-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        _error = systemError("mkdtemp");
        return false;
    }
    _copies = pattern;
    const std::string id = std::to_string(_uid);
    // In the order of kDatabases, as the loop pairs them by index.
    const std::string lines[] = {
        _name + ":x:" + id + ":" + id + ":Vantle test user:/nonexistent:/usr/sbin/nologin",
        _name + ":x:" + id + ":"};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string copy = _copies + "/" + std::to_string(i);
        if (!copyWithLine(kDatabases[i], copy, lines[i])) {
            _error = "cannot copy " + std::string(kDatabases[i]);
            return false;
        }
        // A bound file keeps its own mode, so the copy must be readable by all whatever the umask,
        // or the new user could not look up names.
        if (::chmod(copy.c_str(), 0644) != 0 ||
            ::mount(copy.c_str(), kDatabases[i], nullptr, MS_BIND, nullptr) != 0) {
            _error = systemError(std::string("binding a copy over ") + kDatabases[i]);
            return false;
        }
        _mounted.push_back(kDatabases[i]);
    }
    for (const std::string& dir : privateDirs) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            _error = systemError("a file system of its own on " + dir);
            return false;
        }
        _mounted.push_back(dir);
    }
    const passwd* entry = ::getpwnam(_name.c_str());
    if (entry == nullptr || entry->pw_uid != _uid) {
        _error = "the user is not seen in the namespace's passwd";
        return false;
    }
    return true;
}

LocalUser::~LocalUser() {
    // Newest first, so that a directory mounted inside another goes before the one that holds it.
    for (auto it = _mounted.rbegin(); it != _mounted.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
    if (!_copies.empty()) {
        for (int i = 0; i < 2; ++i)
            ::unlink((_copies + "/" + std::to_string(i)).c_str());
        ::rmdir(_copies.c_str());
    }
}

bool LocalUser::become() const {
    // Once setuid has given up root, the groups could no longer be changed, so it comes last. A
    // failure leaves the earlier steps in force.
    return ::setgroups(0, nullptr) == 0 && ::setgid(_gid) == 0 && ::setuid(_uid) == 0;
}

ChildResult LocalUser::run(const std::function<int()>& body, int timeoutMs) const {
    return runInChild(
        [&] {
            if (!become()) {
                std::perror("becoming the local user");
                return 126;
            }
            return body();
        },
        timeoutMs);
}

ChildResult LocalUser::runProgram(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& envChanges, int timeoutMs) const {
    std::vector<std::string> command = launcher();
    command.insert(command.end(), argv.begin(), argv.end());
    return Vantle::test::runProgram(command, envChanges, timeoutMs);
}

std::vector<std::string> LocalUser::launcher() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(_uid),
            "--regid=" + std::to_string(_gid), "--clear-groups", "--"};
}

}  // namespace Vantle::test
