/*
 * Asks getpid() at each call when the stored id is 0, so a forked child gets its own id.
 */
#include "CoProcess.h"

#include <unistd.h>

namespace Vantle {

int CoProcess::getCurrentProcessId() {
    return static_cast<int>(getpid());
}

int CoProcess::getProcessId() const {
    return _pid != 0 ? _pid : getCurrentProcessId();
}

bool CoProcess::getId(int& pid) const {
    pid = getProcessId();
    return pid != 0;
}

}  // namespace Vantle
