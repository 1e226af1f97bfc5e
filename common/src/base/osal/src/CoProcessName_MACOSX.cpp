// The name of a process on macOS: the kernel's short name of its executable, from sysctl.
#include <sys/sysctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CoMsgBuilder.h"
#include "CoProcess.h"
#include "StringUtil.h"

namespace Vantle {

bool CoProcess::getName(std::string& out) const {
    const int pid = getProcessId();
    kinfo_proc record{};
    size_t size = sizeof record;
    int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    if (sysctl(name, 4, &record, &size, nullptr, 0) != 0) {
        CO_MSG_ERROR("Could not retrieve process info for '%d': %s.", pid,
                     StringUtil::errnoText(errno).c_str());
        return false;
    }
    // No such process: the call succeeds and leaves the record as it was.
    if (record.kp_proc.p_pid != pid) {
        CO_MSG_ERROR("Could not retrieve process info for '%d'.", pid);
        return false;
    }
    out.assign(record.kp_proc.p_comm, strnlen(record.kp_proc.p_comm, sizeof record.kp_proc.p_comm));
    return true;
}

}  // namespace Vantle
