// The identity of a tool installed set-user-ID root (vantle_create_node): the groups it
// may switch to and the drop to the user who started it. Single-threaded: call before any
// other thread exists.
#pragma once

#include <string>

namespace VantleTool {

// The effective group ID of the process.
int effectiveGroup();
// The ID of a group given by name or number; -1 when there is no such group.
int groupId(const std::string& nameOrNumber);

// Leaves the process as the user who started it, in `group` when that is not
// `startGroup`, with no capability left. False after the failure was written on standard
// error; the tool then exits with 1. A process not set-user-ID root has nothing to give
// up, but cannot switch its group either.
bool becomeRealUser(int startGroup, int group);

}  // namespace VantleTool
