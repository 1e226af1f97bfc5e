#include "CoUser.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zkAssert.h"

namespace Vantle {

namespace {

// (real, effective) pairs of pushUser. No lock: identity switches run in one thread.
std::vector<std::pair<int, int>>& uidStack() {
    static std::vector<std::pair<int, int>> stack;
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
        return setUser(initialReal, 0);
    }
    return setUser(0, uid);
}

bool CoUser::setGroup(const std::string& name) {
    int gid = groupNameToId(name);
    if (!isValidGroupId(gid))
        return false;
    return setGroup(0, gid);
}

bool CoUser::pushUser(int first, int uid) {
    uidStack().emplace_back(static_cast<int>(getuid()), static_cast<int>(geteuid()));
    return setUser(first, uid);
}

bool CoUser::pushUser(const std::string& name) {
    uidStack().emplace_back(static_cast<int>(getuid()), static_cast<int>(geteuid()));
    return setUser(name);
}

bool CoUser::popUser() {
    auto& UIDStack = uidStack();
    ZK_ASSERT(!UIDStack.empty());
    std::pair<int, int> saved = UIDStack.back();
    UIDStack.pop_back();
    return restoreUser(saved.first, saved.second);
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
    if (first != _previousReal || uid != _previousEffective)
        _switched = setUser(first, uid);
    updateHomeDir(uid);
}

CoUser::PushUserIdGuard::~PushUserIdGuard() {
    // Both saved IDs come back: a set-user-ID program must not leave the guard with its
    // real user turned into root.
    if (_switched)
        restoreUser(_previousReal, _previousEffective);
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
