// The Linux part of CoUser: the group list, grown to the size getgrouplist asks for, and
// the saved set-user-ID, and whether the process can change its IDs.
#include <grp.h>
#include <sys/capability.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CoUser.h"
#include "CoUserPlatform.h"
#include "UserDatabase_Posix.h"

namespace Vantle {

namespace {

// The first buffer handed to getgrouplist; each call leaves the count it needed.
std::atomic<int> s_groupCountHint{256};
// A user in more groups than this is refused rather than followed without end.
constexpr int kMaxGroups = 65536;

}  // namespace

bool userPlatform::savedUserId(int& out) {
    uid_t real = 0, effective = 0, saved = 0;
    if (getresuid(&real, &effective, &saved) != 0)
        return false;
    out = static_cast<int>(saved);
    return true;
}

bool userPlatform::identityIsFixed() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != euid || euid != suid || rgid != egid || egid != sgid)
        return false;
    std::unique_ptr<_cap_struct, int (*)(void*)> caps(cap_get_proc(), cap_free);
    if (!caps)
        return false;
    for (cap_value_t right : {CAP_SETUID, CAP_SETGID}) {
        cap_flag_value_t held = CAP_SET;
        if (cap_get_flag(caps.get(), right, CAP_PERMITTED, &held) != 0 || held == CAP_SET)
            return false;
    }
    return true;
}

bool CoUser::getGroupIDs(std::vector<int>& out, const std::string& user) {
    UserDatabase::UserRecord entry;
    if (UserDatabase::readUser(user.c_str(), entry) != 0)
        return false;
    int count = s_groupCountHint.load();
    if (count < 1)
        count = 1;
    std::vector<gid_t> buffer(static_cast<size_t>(count), static_cast<gid_t>(-1));
    for (;;) {
        int asked = count;
        int rc =
            getgrouplist(entry.name.c_str(), static_cast<gid_t>(entry.gid), buffer.data(), &count);
        s_groupCountHint.store(count);
        if (rc != -1)
            break;
        if (count <= asked || count > kMaxGroups)
            return false;
        buffer.resize(static_cast<size_t>(count), static_cast<gid_t>(-1));
    }
    out = userPlatform::groupsIn(buffer, count);
    return true;
}

}  // namespace Vantle
