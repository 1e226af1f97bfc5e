#include "rcServerContext.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Vantle {

int rcServerContext::openProcessDescriptor(int pid) {
    // Through syscall: not every C library declares pidfd_open usably from C++. The
    // descriptor is close-on-exec and readable once the process has ended.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

}  // namespace Vantle
