// Where a loaded module lies on macOS: the dyld image list, read as the Linux body reads
// the lines of the process's memory map.
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

#include "CoMsgBuilder.h"
#include "zkDsoMgr.h"

namespace Vantle {

bool ZkDsoMgr::getDsoLocation(const char* pattern, std::string& location) const {
    bool found = false;
    const uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; !found && i < count; ++i) {
        const char* image = _dyld_get_image_name(i);
        if (image != nullptr)
            found = locationInMapLine(image, pattern, location);
    }
    CO_MSG_DEBUG("getDsoLocation(%s): found=%d, location=%s\n", pattern != nullptr ? pattern : "",
                 found ? 1 : 0, location.c_str());
    return found;
}

}  // namespace Vantle
