// Preallocation routines and file-system detection on Linux.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <xfs/xfs.h>

#include <cerrno>
#include <cstring>

#include "CoFileIO.h"
#include "FileSystemDetection.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// The ioctl below takes the record by bare address, so a layout of another size would go unnoticed
// at run time; this stops the build instead.
static_assert(sizeof(xfs_flock64_t) == 48, "the reservation record is 48 bytes");

// Compared with the f_type that statfs reports, after its cast to unsigned long. SMB has two
// numbers, which kindOfType folds into one kind.
constexpr unsigned long kMagicSmb = 0x517B;
constexpr unsigned long kMagicCifs = 0xFF534D42;
constexpr unsigned long kMagicNfs = 0x6969;
constexpr unsigned long kMagicXfs = 0x58465342;

using fileSystemDetection::descriptorOf;
using fileSystemDetection::preallocateNothing;

}  // namespace

CoFileIO::Preallocator::FileSystem fileSystemDetection::kindOfType(unsigned long magic,
                                                                   bool& known) {
    known = true;
    switch (magic) {
        case kMagicSmb:
        case kMagicCifs:
            return CoFileIO::Preallocator::FS_SMB_CIFS;
        case kMagicNfs:
            return CoFileIO::Preallocator::FS_NFS;
        case kMagicXfs:
            return CoFileIO::Preallocator::FS_XFS;
        // An unlisted type still counts as FS_GENERIC, so METHOD_FALLOCATE stays available on it
        // while METHOD_RESERVE is refused; `known` lets the caller log the number.
        default:
            known = false;
            return CoFileIO::Preallocator::FS_GENERIC;
    }
}

namespace {

bool preallocateFallocate(FILE* file, uint64_t offset, uint64_t length, std::string& error) {
    int fd = -1;
    if (!descriptorOf(file, fd, error))
        return false;
    // posix_fallocate returns the error number itself and does not set errno, so the text must
    // come from `result`. It also grows the file when the range passes its end: offset 0 and
    // length 4096 on an empty file leave a size of 4096.
    int result = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (result != 0)
        error = StringUtil::errnoText(result).c_str();
    return result == 0;
}

bool preallocateXfsReserve(FILE* file, uint64_t offset, uint64_t length, std::string& error) {
    int fd = -1;
    if (!descriptorOf(file, fd, error))
        return false;
    // The fields not set below stay zero. SEEK_SET makes l_start count from the start of the file,
    // and the reservation leaves the file size alone, unlike posix_fallocate.
    xfs_flock64_t record{};
    record.l_whence = SEEK_SET;
    record.l_start = static_cast<int64_t>(offset);
    record.l_len = static_cast<int64_t>(length);
    if (::ioctl(fd, XFS_IOC_RESVSP64, &record) == -1) {
        // errno is read right here, before another call can overwrite it.
        error = StringUtil::errnoText(errno).c_str();
        return false;
    }
    return true;
}

}  // namespace

CoFileIO::PreallocateFunct CoFileIO::Preallocator::getPreallocateFunct(Method method,
                                                                       FileSystem fileSystem) {
    switch (method) {
        case METHOD_NONE:
            return preallocateNothing;
        case METHOD_FALLOCATE:
            return preallocateFallocate;
        case METHOD_RESERVE:
            // The reservation ioctl belongs to XFS, so every other kind, FS_UNKNOWN included, gets
            // null and isSupported answers false for the pair.
            return fileSystem == FS_XFS ? preallocateXfsReserve : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace Vantle
