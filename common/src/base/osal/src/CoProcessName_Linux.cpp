// The name of the current process on Linux, from its command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoMsgBuilder.h"
#include "CoProcess.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

std::string readProcessName() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        CO_MSG_ERROR("Could not open '%s': %s.", path, StringUtil::errnoText(errno).c_str());
        return std::string();
    }
    char* item = nullptr;
    size_t capacity = 0;
    std::string name;
    ssize_t length = getdelim(&item, &capacity, '\0', file);
    if (length < 0) {
        CO_MSG_ERROR("Could not read '%s': %s.", path, StringUtil::errnoText(errno).c_str());
        std::fclose(file);
    } else {
        const char* slash = std::strrchr(item, '/');
        name = slash != nullptr ? slash + 1 : item;
        if (std::fclose(file) != 0)
            CO_MSG_WARN("Could not close '%s': %s.", path, StringUtil::errnoText(errno).c_str());
    }
    std::free(item);
    return name;
}

}  // namespace

bool CoProcess::getName(std::string& out) const {
    // Never destroyed: a login record is made on whatever thread connects, up to exit.
    static const std::string& name = *new std::string(readProcessName());
    if (name.empty())
        return false;
    out = name;
    return true;
}

}  // namespace Vantle
