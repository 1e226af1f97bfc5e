// What the system figures of Linux and macOS share.
#include <unistd.h>

#include "CoSystem.h"
#include "SystemFigures.h"

namespace Vantle {

unsigned long CoSystem::getPageSize() {
    static const unsigned long pageSize = static_cast<unsigned long>(getpagesize());
    return pageSize;
}

void systemFigures::store(unsigned long* target, unsigned long value) {
    if (target != nullptr)
        *target = value;
}

}  // namespace Vantle
