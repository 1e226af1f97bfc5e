// File-system detection and the common pieces of preallocation, the same on Linux and
// macOS but for the table of statfs type numbers.
#include <atomic>
#include <cerrno>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "FileSystemDetection.h"
#include "StringUtil.h"
#include "seams/FileSystemSeam.h"

namespace Vantle {

namespace {

// Null means the real system call. The pointers are atomic because one thread may replace them
// while others are detecting a file system.
std::atomic<fileSystemSeam::StatfsFunction> s_statfs{nullptr};
std::atomic<fileSystemSeam::FstatfsFunction> s_fstatfs{nullptr};

}  // namespace

// Passing null restores the system call. The two stores are separate, so a thread running
// meanwhile may see one replaced and the other not yet.
void fileSystemSeam::setStatfs(StatfsFunction statfsFunction, FstatfsFunction fstatfsFunction) {
    s_statfs.store(statfsFunction);
    s_fstatfs.store(fstatfsFunction);
}

int fileSystemSeam::callStatfs(const char* path, struct statfs* info) {
    // Loaded once into a local, so that the pointer tested is also the one called even if
    // setStatfs runs in between.
    StatfsFunction replacement = s_statfs.load();
    return replacement != nullptr ? replacement(path, info) : ::statfs(path, info);
}

int fileSystemSeam::callFstatfs(int fd, struct statfs* info) {
    FstatfsFunction replacement = s_fstatfs.load();
    return replacement != nullptr ? replacement(fd, info) : ::fstatfs(fd, info);
}

// A real function rather than null, so that METHOD_NONE counts as supported on every file system.
// The stream is not looked at and may be null.
bool fileSystemDetection::preallocateNothing(FILE*, uint64_t, uint64_t, std::string&) {
    return true;
}

bool fileSystemDetection::descriptorOf(FILE* file, int& fd, std::string& error) {
    // A null stream never reaches fileno; it is reported as EBADF. Otherwise -1 comes from fileno,
    // which has set errno.
    fd = file != nullptr ? fileno(file) : -1;
    if (fd == -1)
        error = StringUtil::errnoText(file != nullptr ? errno : EBADF).c_str();
    return fd != -1;
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::findFileSystem(const CoFilePath& path) {
    struct statfs info {};
    if (fileSystemSeam::callStatfs(path.c_str(), &info) == 0) {
        bool known = false;
        FileSystem kind =
            fileSystemDetection::kindOfType(static_cast<unsigned long>(info.f_type), known);
        if (!known)
            CO_MSG_DEBUG("Unknown file system type: %lx", static_cast<unsigned long>(info.f_type));
        return kind;
    }
    // Saved at once, because the calls below may change errno and the warning must name the statfs
    // failure.
    int error = errno;
    // A file about to be created has no file system of its own yet, so its directory answers: for
    // a missing "/data/new.raw" that is "/data". The directory must exist, so the search climbs
    // one level only; if "/data" is missing too, the result is FS_UNKNOWN.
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
    // Without a descriptor fstatfs is skipped and errno may be stale, which is why the message
    // then uses EBADF.
    if (fd == -1 || fileSystemSeam::callFstatfs(fd, &info) != 0) {
        CO_MSG_ERROR("Could not determine file system type: %s.",
                     StringUtil::errnoText(fd == -1 ? EBADF : errno).c_str());
        return FS_UNKNOWN;
    }
    bool known = false;
    return fileSystemDetection::kindOfType(static_cast<unsigned long>(info.f_type), known);
}

}  // namespace Vantle
