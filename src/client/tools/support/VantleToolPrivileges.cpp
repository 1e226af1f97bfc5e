#include "VantleToolPrivileges.h"

#include "CoCapability.h"
#include "CoProcess.h"
#include "CoUser.h"
#include "VantleToolOutput.h"

using Vantle::CoCapability;
using Vantle::CoProcess;
using Vantle::CoUser;

namespace VantleTool {

int effectiveGroup() {
    int group = -1;
    CoUser::getEffectiveGroupID(group);
    return group;
}

int groupId(const std::string& nameOrNumber) {
    return CoUser::groupNameToId(nameOrNumber.c_str());
}

bool becomeRealUser(int startGroup, int group) {
    int real = -1;
    int effective = -1;
    CoUser::getRealID(real);
    CoUser::getEffectiveID(effective);
    const bool otherGroup = group != startGroup;
    if (otherGroup && (effective != 0 || real == 0)) {
        writeError("Effective group unchanged: set-user-id (root) bit not set\n");
        return false;
    }
    // Root running the tool itself, or a user running it without the set-user-ID bit:
    // there is nothing to give up.
    if (effective != 0 || real == 0)
        return true;

    CoCapability setGroupId;
    if (otherGroup)
        setGroupId.addSetGroupId();
    // Ends the program when root cannot be given up.
    CoProcess::dropRootAllowCaps(setGroupId);
    if (otherGroup && (!CoProcess::setCaps(setGroupId) || !CoUser::setGroup(group))) {
        writeError("Effective group unchanged\n");
        return false;
    }
    int nowReal = -1;
    int nowEffective = -1;
    CoUser::getRealID(nowReal);
    CoUser::getEffectiveID(nowEffective);
    if (!CoProcess::dropAllCaps() || nowReal != real || nowEffective != real) {
        writeError("Unable to give up the privileges of the set-user-id bit\n");
        return false;
    }
    return true;
}

}  // namespace VantleTool
