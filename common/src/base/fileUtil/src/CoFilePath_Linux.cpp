// The members of CoFilePath whose system interface differs on Linux.
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "CoException.h"
#include "CoFilePath.h"

namespace Vantle {

uint64_t CoFilePath::getAvailSpaceMB() const {
    struct statfs info {};
    if (::statfs(directoryName().c_str(), &info) != 0)
        CO_THROW(errnoString().c_str());
    return (static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize)) >> 20;
}

}  // namespace Vantle
