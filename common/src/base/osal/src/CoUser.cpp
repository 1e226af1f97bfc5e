/*
 * Builds name-based look-ups and temporary identity changes on the ID-based calls of CoUser.
 * Queries turn the process's IDs into names through the passwd and group databases. The push and
 * pop calls record both user IDs and the supplementary groups on a process-wide stack, so they
 * must be paired in last-in, first-out order. The guards keep the same kind of record in
 * themselves, leave that stack alone, and undo a switch on destruction only if it succeeded.
 */
#include "CoUser.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "zkAssert.h"

namespace Vantle {

namespace {

struct SavedIdentity {
    int real;
    int effective;
    std::vector<gid_t> groups;
};

// The identities pushUser saved. No lock: identity switches run in one thread. Never
// destroyed, as the library's other state.
std::vector<SavedIdentity>& uidStack() {
    static std::vector<SavedIdentity>& stack = *new std::vector<SavedIdentity>;
    return stack;
}

}  // namespace

bool CoUser::getRealUser(std::string& out) {
    return userIdToName(static_cast<int>(getuid()), out);
}

bool CoUser::getEffectiveUser(std::string& out) {
    return userIdToName(static_cast<int>(geteuid()), out);
}

bool CoUser::getGroup(std::string& out) {
    return groupIdToName(static_cast<int>(getegid()), out);
}

// Works from the databases, not from the groups the process holds. A failed look-up of the user
// leaves `out` as it was, since it is cleared only afterwards.
bool CoUser::getGroups(std::vector<std::string>& out, const std::string& user) {
    std::vector<int> ids;
    if (!getGroupIDs(ids, user))
        return false;
    out.clear();
    for (int gid : ids) {
        std::string name;
        // A gid without an entry has no name to list; groupIdToName would make one up.
        if (groupIdToName(gid, name) && name != std::to_string(gid))
            out.push_back(name);
    }
    return true;
}

bool CoUser::getGroups(std::vector<std::string>& out) {
    std::string user;
    if (!getEffectiveUser(user))
        return false;
    return getGroups(out, user);
}

// A uid without a passwd entry is a member of nothing, whatever groups a process under that uid
// holds.
bool CoUser::isMember(int uid, int gid) {
    std::string name;
    if (!userIdToName(uid, name))
        return false;
    std::vector<int> ids;
    if (!getGroupIDs(ids, name))
        return false;
    return std::find(ids.begin(), ids.end(), gid) != ids.end();
}

bool CoUser::setUser(const std::string& name) {
    int uid = userNameToId(name);
    if (!isValidUserId(uid))
        return false;
    if (uid == 0) {
        int initialReal = -1;
        getInitialRealID(initialReal);
        // The first argument only labels a failure report; the second decides the identity.
        return setUser(initialReal, 0);
    }
    return setUser(0, uid);
}

bool CoUser::setGroup(const std::string& name) {
    int gid = groupNameToId(name);
    if (!isValidGroupId(gid))
        return false;
    // The name may also be a number: "2000" with no group of that name gives gid 2000.
    return setGroup(0, gid);
}

std::vector<gid_t> CoUser::heldGroups() {
    std::vector<gid_t> groups;
    for (;;) {
        const int count = getgroups(0, nullptr);
        groups.resize(static_cast<size_t>(std::max(count, 0)));
        // EINVAL: the list grew between the two calls.
        const int got = getgroups(count, groups.data());
        if (got >= 0) {
            // The list may also have shrunk: with 5 slots sized and 3 filled, the 2 unused ones
            // are cut off here.
            groups.resize(static_cast<size_t>(got));
            return groups;
        }
        if (errno != EINVAL)
            return {};
    }
}

// The identity is saved before the switch and stays on the stack even when this returns false, so
// a failed push still needs its popUser.
bool CoUser::pushUser(int first, int uid) {
    uidStack().push_back({static_cast<int>(getuid()), static_cast<int>(geteuid()), heldGroups()});
    return setUser(first, uid);
}

bool CoUser::pushUser(const std::string& name) {
    uidStack().push_back({static_cast<int>(getuid()), static_cast<int>(geteuid()), heldGroups()});
    return setUser(name);
}

bool CoUser::popUser() {
    auto& UIDStack = uidStack();
    ZK_ASSERT(!UIDStack.empty());
    // Taken off the stack before the restore, so a failed restore uses up the entry too.
    SavedIdentity saved = std::move(UIDStack.back());
    UIDStack.pop_back();
    return restoreUser(saved.real, saved.effective, &saved.groups);
}

// ---- Guards ----

CoUser::PushUserIdGuard::PushUserIdGuard(int uid) {
    proceed(static_cast<int>(geteuid()), uid);
}

CoUser::PushUserIdGuard::PushUserIdGuard(int first, int uid) {
    proceed(first, uid);
}

void CoUser::PushUserIdGuard::proceed(int first, int uid) {
    _switched = false;
    _previousReal = static_cast<int>(getuid());
    _previousEffective = static_cast<int>(geteuid());
    _previousGroups = heldGroups();
    // Both IDs count: with real 1000 and effective 0, a guard for uid 0 still switches, because
    // `first` is 0 and the real ID is not.
    if (first != _previousReal || uid != _previousEffective)
        _switched = setUser(first, uid);
    updateHomeDir(uid);
}

CoUser::PushUserIdGuard::~PushUserIdGuard() {
    // Both saved IDs come back: a set-user-ID program must not leave the guard with its
    // real user turned into root.
    if (_switched)
        restoreUser(_previousReal, _previousEffective, &_previousGroups);
    // Runs without a switch too, and follows the effective user's passwd entry rather than the
    // earlier text of HOME.
    updateHomeDir(_previousEffective);
}

CoUser::PushUserNameGuard::PushUserNameGuard(const std::string& name)
    : PushUserIdGuard(userNameToId(name)) {}

CoUser::PushGroupIdGuard::PushGroupIdGuard(int gid) {
    proceed(static_cast<int>(getegid()), gid);
}

CoUser::PushGroupIdGuard::PushGroupIdGuard(int first, int gid) {
    proceed(first, gid);
}

void CoUser::PushGroupIdGuard::proceed(int first, int gid) {
    _switched = false;
    _previousReal = static_cast<int>(getgid());
    _previousEffective = static_cast<int>(getegid());
    if (first != _previousReal || gid != _previousEffective)
        _switched = setGroup(first, gid);
}

CoUser::PushGroupIdGuard::~PushGroupIdGuard() {
    if (_switched)
        restoreGroup(_previousReal, _previousEffective);
}

}  // namespace Vantle
