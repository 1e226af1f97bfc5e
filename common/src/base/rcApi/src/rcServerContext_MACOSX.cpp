#include "rcServerContext.h"

#include <errno.h>

namespace Vantle {

// macOS has no process descriptor: every housekeeping reaps the children instead.
int rcServerContext::openProcessDescriptor(int) {
    errno = ENOSYS;
    return -1;
}

}  // namespace Vantle
