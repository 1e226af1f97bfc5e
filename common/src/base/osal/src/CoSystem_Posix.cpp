// What the system figures of Linux and macOS share.
#include <unistd.h>

#include "CoSystem.h"
#include "SystemFigures.h"

namespace Vantle {

unsigned long CoSystem::getPageSize() {
    static const unsigned long pageSize = static_cast<unsigned long>(getpagesize());
    return pageSize;
}

// Skipping null here lets callers store each figure without checking which ones were asked for.
void systemFigures::store(unsigned long* target, unsigned long value) {
    if (target != nullptr)
        *target = value;
}

bool systemFigures::anyWanted(const MemoryOutputs& outputs) {
    for (unsigned long* target : outputs) {
        if (target != nullptr)
            return true;
    }
    return false;
}

// Goes through store, so outputs that are not wanted may stay null in the array.
void systemFigures::zero(const MemoryOutputs& outputs) {
    for (unsigned long* target : outputs)
        store(target, 0);
}

}  // namespace Vantle
