// The body of CoUser that Linux and macOS share: the passwd and group databases and the
// identity calls. The group list of a user and what the system tells of the saved
// set-user-ID are the platform's (CoUserPlatform_Linux, CoUserPlatform_MACOSX).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "CoStackTrace.h"
#include "CoUser.h"
#include "CoUserPlatform.h"
#include "StringUtil.h"
#include "UserDatabase_Posix.h"
#include "envVar.h"

namespace Vantle {

namespace {

EnvVar<int> s_suidDebug("ZK_SUID_DEBUG", 0);

// Recorded before main, as the process started.
struct InitialIds {
    InitialIds() : real(static_cast<int>(getuid())), effective(static_cast<int>(geteuid())) {}
    std::atomic<int> real;
    std::atomic<int> effective;
};
InitialIds s_initialIds;
RegEnvVar<int> s_suidDebugReg(__FILE__, s_suidDebug);

// The mutexes below are never destroyed: look-ups may come from any thread up to exit.
CoMutex& homeMutex() {
    static CoMutex& mutex = *new CoMutex;
    return mutex;
}
int s_homeUid = -1;

// The passwd enumeration (setpwent, getpwent) has one position per process.
CoMutex& userListMutex() {
    static CoMutex& mutex = *new CoMutex;
    return mutex;
}

using UserDatabase::GroupRecord;
using UserDatabase::readGroup;
using UserDatabase::readUser;
using UserEntry = UserDatabase::UserRecord;

std::string errorText(int error) {
    return StringUtil::errnoText(error);
}

bool idsAre(int real, int effective) {
    return static_cast<int>(getuid()) == real && static_cast<int>(geteuid()) == effective;
}

// Root in the effective and the real user ID. 0 or the error of the first failed call.
int regainRoot() {
    if (geteuid() != 0 && seteuid(0) != 0)
        return errno;
    if (getuid() != 0 && setreuid(0, static_cast<uid_t>(-1)) != 0)
        return errno;
    return 0;
}

// The two IDs of a reversible user switch: the real ID is changed while the effective
// one is still root, so that the saved set-user-ID stays 0. 0 or the error.
int switchUserIds(int uid) {
    if (uid < 0)
        return EINVAL;
    if (uid == 0) {
        if (int error = regainRoot())
            return error;
    } else {
        if (static_cast<int>(getuid()) != uid && setreuid(static_cast<uid_t>(uid), -1) != 0)
            return errno;
        if (static_cast<int>(geteuid()) != uid && seteuid(static_cast<uid_t>(uid)) != 0)
            return errno;
    }
    return idsAre(uid, uid) ? 0 : EPERM;
}

int switchGroupIds(int gid) {
    if (gid < 0)
        return EINVAL;
    if (gid == 0) {
        if (getegid() != 0 && setegid(0) != 0)
            return errno;
        if (getgid() != 0 && setregid(0, static_cast<gid_t>(-1)) != 0)
            return errno;
    } else {
        if (static_cast<int>(getgid()) != gid && setregid(static_cast<gid_t>(gid), -1) != 0)
            return errno;
        if (static_cast<int>(getegid()) != gid && setegid(static_cast<gid_t>(gid)) != 0)
            return errno;
    }
    bool done = static_cast<int>(getgid()) == gid && static_cast<int>(getegid()) == gid;
    return done ? 0 : EPERM;
}

// The supplementary groups held as root before the last reversible switch away from
// root, put back by a switch to root. No lock: identity switches run in one thread.
// Never destroyed, as the library's other state.
struct RootGroups {
    bool known = false;
    std::vector<gid_t> groups;
};
RootGroups& rootGroups() {
    static RootGroups& groups = *new RootGroups;
    return groups;
}

bool sameGroups(std::vector<gid_t> a, std::vector<gid_t> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Needs root, or the capability to set groups. 0 or the error.
int setGroupList(const std::vector<gid_t>& groups) {
    return setgroups(groups.size(), groups.data()) == 0 ? 0 : errno;
}

// The supplementary groups of the user `uid` with the current effective group. A uid
// without an entry keeps the effective group alone. 0 or the error.
int setSupplementaryGroups(int uid) {
    std::string name;
    if (!CoUser::userIdToName(uid, name)) {
        gid_t only = getegid();
        return setgroups(1, &only) == 0 ? 0 : errno;
    }
    return initgroups(name.c_str(), getegid()) == 0 ? 0 : errno;
}

}  // namespace

// ---- Queries ----

bool CoUser::getRealID(int& out) {
    out = static_cast<int>(getuid());
    return true;
}

bool CoUser::getEffectiveID(int& out) {
    out = static_cast<int>(geteuid());
    return true;
}

bool CoUser::getRealGroupID(int& out) {
    out = static_cast<int>(getgid());
    return true;
}

bool CoUser::getEffectiveGroupID(int& out) {
    out = static_cast<int>(getegid());
    return true;
}

void CoUser::getEffectiveIDs(int& uid, int& gid) {
    // A process cannot gain the right to set IDs without exec, which replaces it: once
    // fixed, the IDs stay as they were first seen.
    struct Fixed {
        bool fixed = userPlatform::identityIsFixed();
        int uid = static_cast<int>(geteuid());
        int gid = static_cast<int>(getegid());
    };
    static const Fixed s_fixed;
    if (s_fixed.fixed) {
        uid = s_fixed.uid;
        gid = s_fixed.gid;
        return;
    }
    uid = static_cast<int>(geteuid());
    gid = static_cast<int>(getegid());
}

bool CoUser::getInitialRealID(int& out) {
    out = s_initialIds.real.load();
    return true;
}

bool CoUser::getInitialEffectiveID(int& out) {
    out = s_initialIds.effective.load();
    return true;
}

bool CoUser::setInitialRealID(int uid) {
    s_initialIds.real.store(uid);
    return true;
}

bool CoUser::setInitialEffectiveID(int uid) {
    s_initialIds.effective.store(uid);
    return true;
}

bool CoUser::userIdToName(int uid, std::string& out) {
    UserEntry entry;
    if (readUser(uid, entry) != 0)
        return false;
    out = entry.name;
    return true;
}

bool CoUser::getPassword(std::string& out) {
    UserEntry entry;
    if (readUser(static_cast<int>(getuid()), entry) != 0)
        return false;
    out = entry.password;
    return true;
}

int CoUser::userNameToId(const std::string& name) {
    UserEntry entry;
    if (readUser(name.c_str(), entry) != 0)
        return -1;
    return entry.uid;
}

bool CoUser::getHomeDir(std::string& out) {
    int uid = static_cast<int>(getuid());
    UserEntry entry;
    int rc = readUser(uid, entry);
    if (rc == 0) {
        out = entry.dir;
        return true;
    }
    if (rc != ENOENT) {
        CO_MSG_ERROR("getpwuid(%d) failed: %s", uid, errorText(rc).c_str());
        return false;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        CO_MSG_ERROR("Failed getting HOME directory.");
        return false;
    }
    out = home;
    return true;
}

bool CoUser::getGroup(int uid, int& gid) {
    UserEntry entry;
    int rc = readUser(uid, entry);
    if (rc == ENOENT) {
        CO_MSG_WARN("getpwuid(%d) failed: user not found", uid);
        return false;
    }
    if (rc != 0) {
        CO_MSG_ERROR("getpwuid(%d) failed: %s", uid, errorText(rc).c_str());
        return false;
    }
    gid = entry.gid;
    return true;
}

bool CoUser::getGroup(const char* name, int& gid) {
    if (name == nullptr)
        return false;
    UserEntry entry;
    int rc = readUser(name, entry);
    if (rc == ENOENT) {
        CO_MSG_WARN("getpwnam(%s) failed: user not found", name);
        return false;
    }
    if (rc != 0) {
        CO_MSG_ERROR("getpwnam(%s) failed: %s", name, errorText(rc).c_str());
        return false;
    }
    gid = entry.gid;
    return true;
}

bool CoUser::groupIdToName(int gid, std::string& out) {
    GroupRecord record;
    int rc = readGroup(gid, record);
    if (rc == 0) {
        out = record.name;
        return true;
    }
    if (gid <= 0)
        return false;
    out = std::to_string(gid);
    return true;
}

int CoUser::groupNameToId(const std::string& name) {
    const char* text = name.c_str();
    GroupRecord record;
    int rc = readGroup(text, record);
    if (rc == 0)
        return record.gid;
    // Read as "%d" would, but a number beyond int names no group rather than the one its
    // low 32 bits give.
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || number < 0 || number > INT_MAX)
        return -1;
    return static_cast<int>(number);
}

bool CoUser::getUsers(std::vector<std::string>& out) {
    bool any = false;
    CoMutexGuard guard(userListMutex());
    setpwent();
    while (passwd* entry = getpwent()) {
        out.emplace_back(entry->pw_name ? entry->pw_name : "");
        any = true;
    }
    endpwent();
    return any;
}

void CoUser::printUIDs() {
    CO_MSG_DEBUG("APPLICATION CURRENT REAL USER       UID: %d, GID: %d\n",
                 static_cast<int>(getuid()), static_cast<int>(getgid()));
    CO_MSG_DEBUG("APPLICATION CURRENT EFFECTIVE USER  UID: %d, GID: %d\n",
                 static_cast<int>(geteuid()), static_cast<int>(getegid()));
}

void CoUser::updateHomeDir(int uid) {
    if (uid != -1) {
        CoMutexGuard guard(homeMutex());
        if (uid == s_homeUid)
            return;
    }
    UserEntry entry;
    int rc = readUser(uid, entry);
    if (rc == ENOENT) {
        CO_MSG_ERROR("No record for uid %d, HOME directory not changed", uid);
        return;
    }
    if (rc != 0) {
        CO_MSG_ERROR("getpwuid(%d) failed: %s", uid, errorText(rc).c_str());
        return;
    }
    if (setenv("HOME", entry.dir.c_str(), 1) != 0) {
        CO_MSG_ERROR("Failed setting HOME directory: %s", errorText(errno).c_str());
        return;
    }
    {
        CoMutexGuard guard(homeMutex());
        s_homeUid = uid;
    }
    CO_MSG_NOTICE("HOME is now '%s'", entry.dir.c_str());
}

// ---- Identity switches ----

void CoUser::reportFailedSwitch(const char* format, int first, int id, int error) {
    int level = s_suidDebug.getValue();
    if (level >= 1)
        CO_MSG_DEBUG(format, first, id, errorText(error).c_str());
    if (level >= 2)
        printUIDs();
    if (level >= 3)
        CoStackTracePrint(10, nullptr, nullptr);
}

bool CoUser::setUser(int uid) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : UserDatabase::kFirstRecordBuffer;
    UserEntry entry;
    int rc = readUser(uid, entry, size);
    const uid_t entryEffective = geteuid();
    // A process that can still become root (its real or saved user ID is root) ends that
    // for good only through the privileged calls: unprivileged, setuid would change the
    // effective ID alone and leave root within reach.
    bool privileged = entryEffective == 0 || seteuid(0) == 0;
    // Whatever fails, such a process does not go on as root.
    auto refuse = [entryEffective] {
        if (entryEffective != 0 && geteuid() != entryEffective)
            (void)seteuid(entryEffective);
        return false;
    };
    if (rc == ENOENT)
        CO_MSG_WARN("No record of user %d", uid);
    else if (rc != 0)
        CO_MSG_WARN("Failed retrieving record of user %d: %s", uid, errorText(rc).c_str());

    // Root's groups must not go with the process to another user: groups first, each
    // call checked, and no user switch when one of them fails.
    if (rc != 0) {
        if (privileged)
            return refuse();
    } else {
        if (initgroups(entry.name.c_str(), static_cast<gid_t>(entry.gid)) != 0) {
            CO_MSG_WARN("Unable to set supplemental groups for %s(%d): %s", entry.name.c_str(), uid,
                        errorText(errno).c_str());
            if (privileged)
                return refuse();
        }
        if (privileged && setgid(static_cast<gid_t>(entry.gid)) != 0) {
            CO_MSG_WARN("setgid(%d): %s", entry.gid, errorText(errno).c_str());
            return refuse();
        }
    }
    if (uid < 0 || setuid(static_cast<uid_t>(uid)) != 0) {
        CO_MSG_WARN("setuid(%d): %s", uid, errorText(uid < 0 ? EINVAL : errno).c_str());
        return refuse();
    }
    bool done = static_cast<int>(geteuid()) == uid;
    if (privileged) {
        // Where the system does not tell the saved set-user-ID, setuid by a privileged
        // caller has set it with the other two.
        int saved = uid;
        userPlatform::savedUserId(saved);
        done = done && static_cast<int>(getuid()) == uid && saved == uid &&
               (rc != 0 || static_cast<int>(getegid()) == entry.gid);
    }
    if (!done) {
        CO_MSG_WARN("setuid(%d): %s", uid, errorText(EPERM).c_str());
        return refuse();
    }
    return true;
}

bool CoUser::setUser(int first, int uid) {
    const int entryReal = static_cast<int>(getuid());
    const int entryEffective = static_cast<int>(geteuid());
    const std::vector<gid_t> entryGroups = heldGroups();
    if (entryEffective == 0 && uid > 0)
        rootGroups() = {true, entryGroups};

    if (uid > 0 && uid != entryEffective) {
        int error = regainRoot();
        if (error != 0)
            CO_MSG_WARN("ERROR setting UID to 0: %s", errorText(error).c_str());
    }

    // While root, the target's groups replace root's before the user changes; when that
    // fails the switch is given up rather than carried on with root's groups.
    int error = 0;
    bool groupsSet = false;
    if (uid > 0 && geteuid() == 0) {
        error = setSupplementaryGroups(uid);
        if (error != 0)
            CO_MSG_WARN("Unable to set supplemental group to effective user: %s",
                        errorText(error).c_str());
        groupsSet = true;
    }
    if (error == 0)
        error = switchUserIds(uid);

    // Back to root: root's groups come back with it, not those of the user it was.
    if (error == 0 && uid == 0 && entryEffective != 0 && rootGroups().known &&
        !sameGroups(heldGroups(), rootGroups().groups)) {
        int groupError = setGroupList(rootGroups().groups);
        if (groupError != 0)
            CO_MSG_WARN("Unable to restore supplemental groups of root: %s",
                        errorText(groupError).c_str());
    }

    if (error == 0 && uid > 0 && !groupsSet) {
        // Not root: this works only where the process may set groups, and it carries no
        // root group along when it does not.
        int groupError = setSupplementaryGroups(uid);
        if (groupError != 0)
            CO_MSG_DEBUG("Unable to set supplemental group to effective user: %s",
                         errorText(groupError).c_str());
    }

    if (error != 0) {
        reportFailedSwitch("ERROR setting UID (%d, %d): %s", first, uid, error);
        restoreUser(entryReal, entryEffective, &entryGroups);
        return false;
    }
    return true;
}

bool CoUser::restoreUser(int real, int effective, const std::vector<gid_t>* groups) {
    const bool groupsHeld = groups == nullptr || sameGroups(heldGroups(), *groups);
    if (idsAre(real, effective) && groupsHeld)
        return true;
    int error = 0;
    int groupError = 0;
    if (real < 0 || effective < 0) {
        error = EINVAL;
    } else {
        // Unprivileged processes can still move among their own IDs.
        if (geteuid() != 0)
            (void)seteuid(0);
        // While root: the groups cannot be changed once the user has been given back.
        if (!groupsHeld)
            groupError = setGroupList(*groups);
        if (static_cast<int>(getuid()) != real &&
            setreuid(static_cast<uid_t>(real), static_cast<uid_t>(-1)) != 0)
            error = errno;
        else if (static_cast<int>(geteuid()) != effective &&
                 seteuid(static_cast<uid_t>(effective)) != 0)
            error = errno;
        else if (!idsAre(real, effective))
            error = EPERM;
    }
    if (error != 0) {
        CO_MSG_WARN("Could not restore user IDs (%d, %d): %s", real, effective,
                    errorText(error).c_str());
        return false;
    }
    if (groupError != 0) {
        CO_MSG_WARN("Could not restore supplemental groups: %s", errorText(groupError).c_str());
        return false;
    }
    return true;
}

bool CoUser::restoreGroup(int real, int effective) {
    if (static_cast<int>(getgid()) == real && static_cast<int>(getegid()) == effective)
        return true;
    const int userReal = static_cast<int>(getuid());
    const int userEffective = static_cast<int>(geteuid());
    int error = 0;
    if (real < 0 || effective < 0) {
        error = EINVAL;
    } else {
        if (userEffective != 0)
            (void)seteuid(0);
        if (setregid(static_cast<gid_t>(real), static_cast<gid_t>(effective)) != 0)
            error = errno;
        if (!restoreUser(userReal, userEffective) && error == 0)
            error = EPERM;
        if (error == 0 &&
            (static_cast<int>(getgid()) != real || static_cast<int>(getegid()) != effective))
            error = EPERM;
    }
    if (error != 0) {
        CO_MSG_WARN("Could not restore group IDs (%d, %d): %s", real, effective,
                    errorText(error).c_str());
        return false;
    }
    return true;
}

bool CoUser::setGroup(int gid) {
    if (gid < 0 || gid == static_cast<int>(getegid()))
        return true;
    int effectiveUser = static_cast<int>(geteuid());
    if (effectiveUser != 0) {
        std::string name;
        std::vector<int> ids;
        bool member = userIdToName(effectiveUser, name) && getGroupIDs(ids, name);
        member = member && std::find(ids.begin(), ids.end(), gid) != ids.end();
        if (!member) {
            CO_MSG_WARN("Cannot change group: user %d is not a member of group %d", effectiveUser,
                        gid);
            return false;
        }
    }
    if (setgid(static_cast<gid_t>(gid)) != 0) {
        CO_MSG_WARN("setgid(%d): %s", gid, errorText(errno).c_str());
        return false;
    }
    if (static_cast<int>(getegid()) != gid) {
        CO_MSG_WARN("setgid(%d): %s", gid, errorText(EPERM).c_str());
        return false;
    }
    return true;
}

bool CoUser::setGroup(int first, int gid) {
    int error = 0;
    if (gid <= 0 || gid == static_cast<int>(getegid())) {
        error = switchGroupIds(gid);
    } else {
        const int userReal = static_cast<int>(getuid());
        const int userEffective = static_cast<int>(geteuid());
        int rootError = regainRoot();
        if (rootError == 0)
            rootError = switchGroupIds(0);
        if (rootError != 0)
            CO_MSG_WARN("ERROR setting UID or GID to 0: %s", errorText(rootError).c_str());
        error = switchGroupIds(gid);
        // The user the caller had comes back, both IDs of it: a failure here would leave
        // the process root, so it fails the switch.
        if (!idsAre(userReal, userEffective)) {
            int backError = restoreUser(userReal, userEffective) ? 0 : EPERM;
            if (backError != 0) {
                CO_MSG_WARN("ERROR setting UID to %d: %s", userEffective,
                            errorText(backError).c_str());
                if (error == 0)
                    error = backError;
            }
        }
    }
    if (error != 0) {
        reportFailedSwitch("ERROR setting GID (%d, %d): %s", first, gid, error);
        return false;
    }
    return true;
}

}  // namespace Vantle
