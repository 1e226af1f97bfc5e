/*
 * Scans the process's own memory map line by line, lets locationInMapLine judge each line, and
 * stops at the first match. With no match, or a map that cannot be opened, location keeps the
 * caller's value.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "CoMsgBuilder.h"
#include "zkDsoMgr.h"

namespace Vantle {

bool ZkDsoMgr::getDsoLocation(const char* pattern, std::string& location) const {
    char path[255];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(getpid()));
    std::ifstream maps(path);
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);)
        found = locationInMapLine(line, pattern, location);
    CO_MSG_DEBUG("getDsoLocation(%s): found=%d, location=%s\n", pattern != nullptr ? pattern : "",
                 found ? 1 : 0, location.c_str());
    return found;
}

}  // namespace Vantle
