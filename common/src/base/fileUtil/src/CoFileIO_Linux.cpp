// Preallocation routines and file-system detection on Linux.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <xfs/xfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoException.h"
#include "CoFileIO.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "seams/FileSystemSeam.h"

namespace Vantle {

namespace {

static_assert(sizeof(xfs_flock64_t) == 48, "the reservation record is 48 bytes");

constexpr unsigned long kMagicSmb = 0x517B;
constexpr unsigned long kMagicCifs = 0xFF534D42;
constexpr unsigned long kMagicNfs = 0x6969;
constexpr unsigned long kMagicXfs = 0x58465342;

std::atomic<fileSystemSeam::StatfsFunction> s_statfs{nullptr};
std::atomic<fileSystemSeam::FstatfsFunction> s_fstatfs{nullptr};

int callStatfs(const char* path, struct statfs* info) {
    fileSystemSeam::StatfsFunction replacement = s_statfs.load();
    return replacement != nullptr ? replacement(path, info) : ::statfs(path, info);
}

int callFstatfs(int fd, struct statfs* info) {
    fileSystemSeam::FstatfsFunction replacement = s_fstatfs.load();
    return replacement != nullptr ? replacement(fd, info) : ::fstatfs(fd, info);
}

CoFileIO::Preallocator::FileSystem kindOf(unsigned long magic, bool& known) {
    known = true;
    switch (magic) {
        case kMagicSmb:
        case kMagicCifs:
            return CoFileIO::Preallocator::FS_SMB_CIFS;
        case kMagicNfs:
            return CoFileIO::Preallocator::FS_NFS;
        case kMagicXfs:
            return CoFileIO::Preallocator::FS_XFS;
        default:
            known = false;
            return CoFileIO::Preallocator::FS_GENERIC;
    }
}

bool preallocateNothing(FILE*, uint64_t, uint64_t, std::string&) {
    return true;
}

bool descriptorOf(FILE* file, int& fd, std::string& error) {
    fd = file != nullptr ? fileno(file) : -1;
    if (fd == -1)
        error = StringUtil::errnoText(file != nullptr ? errno : EBADF).c_str();
    return fd != -1;
}

bool preallocateFallocate(FILE* file, uint64_t offset, uint64_t length, std::string& error) {
    int fd = -1;
    if (!descriptorOf(file, fd, error))
        return false;
    int result = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (result != 0)
        error = StringUtil::errnoText(result).c_str();
    return result == 0;
}

bool preallocateXfsReserve(FILE* file, uint64_t offset, uint64_t length, std::string& error) {
    int fd = -1;
    if (!descriptorOf(file, fd, error))
        return false;
    xfs_flock64_t record{};
    record.l_whence = SEEK_SET;
    record.l_start = static_cast<int64_t>(offset);
    record.l_len = static_cast<int64_t>(length);
    if (::ioctl(fd, XFS_IOC_RESVSP64, &record) == -1) {
        error = StringUtil::errnoText(errno).c_str();
        return false;
    }
    return true;
}

}  // namespace

void fileSystemSeam::setStatfs(StatfsFunction statfsFunction, FstatfsFunction fstatfsFunction) {
    s_statfs.store(statfsFunction);
    s_fstatfs.store(fstatfsFunction);
}

CoFileIO::PreallocateFunct CoFileIO::Preallocator::getPreallocateFunct(Method method,
                                                                       FileSystem fileSystem) {
    switch (method) {
        case METHOD_NONE:
            return preallocateNothing;
        case METHOD_FALLOCATE:
            return preallocateFallocate;
        case METHOD_RESERVE:
            return fileSystem == FS_XFS ? preallocateXfsReserve : nullptr;
        default:
            return nullptr;
    }
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::findFileSystem(const CoFilePath& path) {
    struct statfs info {};
    if (callStatfs(path.c_str(), &info) == 0) {
        bool known = false;
        FileSystem kind = kindOf(static_cast<unsigned long>(info.f_type), known);
        if (!known)
            CO_MSG_DEBUG("Unknown file system type: %lx", static_cast<unsigned long>(info.f_type));
        return kind;
    }
    int error = errno;
    if (error == ENOENT && path.getType() != CoFilePath::DIRECTORY) {
        CoFilePath directory(path.directoryName());
        // A path that is its own directory ("." or "/") cannot be looked up further.
        bool directoryExists = false;
        try {
            directoryExists = directory.path() != path.path() && directory.exists();
        } catch (const CoException&) {
            // Detection never throws: an unusable directory leaves the kind unknown.
        }
        if (directoryExists)
            return findFileSystem(directory);
    }
    CO_MSG_WARN("Could not determine file system type for '%s': %s.", path.c_str(),
                StringUtil::errnoText(error).c_str());
    return FS_UNKNOWN;
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::findFileSystem(FILE* file) {
    struct statfs info {};
    int fd = file != nullptr ? fileno(file) : -1;
    if (fd == -1 || callFstatfs(fd, &info) != 0) {
        CO_MSG_ERROR("Could not determine file system type: %s.",
                     StringUtil::errnoText(fd == -1 ? EBADF : errno).c_str());
        return FS_UNKNOWN;
    }
    bool known = false;
    return kindOf(static_cast<unsigned long>(info.f_type), known);
}

}  // namespace Vantle
