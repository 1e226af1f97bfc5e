// The macOS part of CoUser. macOS's getgrouplist fills what fits and does not say how
// many groups there are, so the list doubles its buffer until they fit; and macOS does
// not tell the saved set-user-ID.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoUser.h"
#include "CoUserPlatform.h"
#include "UserDatabase_Posix.h"

namespace Vantle {

namespace {

#if defined(__APPLE__)
using GroupEntry = int;  // macOS's getgrouplist takes and gives ints
#else
using GroupEntry = gid_t;  // the check build on Linux
#endif

// The slots handed to the next getgrouplist: each call leaves the count it reported.
std::atomic<int> s_groupCapacity{256};
// Past this, the groups that did not fit are left out, with a warning.
constexpr size_t kMostGroups = 1048575;

}  // namespace

bool userPlatform::savedUserId(int&) {
    return false;
}

bool userPlatform::identityIsFixed() {
    return false;
}

bool CoUser::getGroupIDs(std::vector<int>& out, const std::string& user) {
    UserDatabase::UserRecord entry;
    if (UserDatabase::readUser(user.c_str(), entry) != 0)
        return false;
    int capacity = std::max(s_groupCapacity.load(), 1);
    std::vector<GroupEntry> buffer(static_cast<size_t>(capacity), static_cast<GroupEntry>(-1));
    for (;;) {
        const int rc = getgrouplist(entry.name.c_str(), static_cast<GroupEntry>(entry.gid),
                                    buffer.data(), &capacity);
        s_groupCapacity.store(capacity);
        if (rc != -1)
            break;
        // The buffer grows even when the call reports less than it was given.
        const size_t grown = std::max(static_cast<size_t>(std::max(capacity, 0)), buffer.size());
        if (grown > kMostGroups) {
            CO_MSG_WARN("Too many groups for user '%s'", entry.name.c_str());
            CO_MSG_WARN("Ignoring groups beyond #%d", capacity);
            capacity = static_cast<int>(buffer.size());
            break;
        }
        capacity = static_cast<int>(grown * 2);
        buffer.resize(grown * 2, static_cast<GroupEntry>(-1));
    }
    out = userPlatform::groupsIn(buffer, capacity);
    return true;
}

}  // namespace Vantle
