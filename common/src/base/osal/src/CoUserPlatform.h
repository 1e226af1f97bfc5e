// What the body of CoUser shared by Linux and macOS (CoUser_Posix) takes from each
// platform's (CoUserPlatform_Linux, CoUserPlatform_MACOSX), which also defines
// CoUser::getGroupIDs. Not for users of the library.
#pragma once

#include <vector>

namespace Vantle::userPlatform {

// The saved set-user-ID of the process; false, `out` untouched, where the system does
// not tell it.
bool savedUserId(int& out);

// Whether the process can never change its user and group IDs: its real, effective and
// saved IDs are alike and it may not set IDs. False where the system does not tell.
bool identityIsFixed();

// The groups a getgrouplist buffer holds: its first `count` entries, up to the first -1.
template <class Entry>
std::vector<int> groupsIn(const std::vector<Entry>& buffer, int count) {
    std::vector<int> groups;
    for (size_t i = 0; i < buffer.size() && static_cast<int>(i) < count; ++i) {
        if (buffer[i] == static_cast<Entry>(-1))
            break;
        groups.push_back(static_cast<int>(buffer[i]));
    }
    groups.shrink_to_fit();
    return groups;
}

}  // namespace Vantle::userPlatform
