// The user switch of a set-user-ID program on macOS, which has no capabilities to keep
// across it or to raise.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CoCapability.h"
#include "CoMsgBuilder.h"
#include "CoProcess.h"
#include "StringUtil.h"

namespace Vantle {

void CoProcess::dropRootAllowCaps(const CoCapability&) {
    const uid_t realUser = getuid();
    if (geteuid() != 0 || realUser == 0)
        return;
    // Setting the real user ID as well moves the saved set-user-ID off root for good.
    if (setreuid(realUser, realUser) != 0) {
        CO_MSG_ERROR("Cannot drop root user: %s", StringUtil::errnoText(errno).c_str());
        std::exit(1);
    }
}

bool CoProcess::setCaps(const CoCapability&) {
    return true;
}

bool CoProcess::clearCaps(const CoCapability&) {
    return true;
}

bool CoProcess::dropAllCaps() {
    return true;
}

}  // namespace Vantle
