#include "FileCreation.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "CoFilePath.h"

namespace Vantle::fileCreation {

namespace {

// Attempts before giving up on a free name: a collision of 64 random bits is already
// rare; running out of names means someone is creating them on purpose.
constexpr int kTempNameAttempts = 64;
// Leaves room for the prefix and suffix within the 255 bytes of a name.
constexpr size_t kTempBaseLength = 200;
// An existing file vanishing between the two opens, or a new one appearing, again and
// again.
constexpr int kOpenAttempts = 8;

}  // namespace

int openOrCreate(const char* path, int flags, mode_t mode) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = ::open(path, flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path, flags | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // EEXIST: either another process created it meanwhile (open it as existing) or
        // the name is a dangling link, which the next round reports as ENOENT again.
        struct stat info {};
        if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && ::stat(path, &info) != 0) {
            errno = EEXIST;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

namespace {

// Creates a new file under random names that `named` makes from a suffix, relative to
// `directory`, until one is free.
template <class Named>
int createTempNamed(int directory, const Named& named, mode_t mode, std::string& tempPath) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        unsigned long long tag = 0;
        if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
            return -1;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", tag);
        const std::string candidate = named(suffix);
        int fd = ::openat(directory, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            tempPath = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int createTempBeside(const std::string& target, mode_t mode, std::string& tempPath) {
    CoFilePath path(target);
    std::string directory = path.directoryName();
    // Its directory is what matters: near the longest path, the target's name, which it
    // only repeats for the reader, gives way to the tag.
    const size_t fixedLength =
        CoFilePath(directory.c_str(), ".x.0123456789abcdef.tmp").path().size();
    const size_t room = fixedLength < PATH_MAX ? PATH_MAX - fixedLength : 0;
    const std::string base = path.baseName().substr(0, std::min(kTempBaseLength, room));
    return createTempNamed(
        AT_FDCWD,
        [&](const char* suffix) {
            return CoFilePath(directory.c_str(), ("." + base + suffix).c_str()).path();
        },
        mode, tempPath);
}

int createTempAt(int directory, const std::string& name, mode_t mode, std::string& tempName) {
    const std::string base = name.substr(0, kTempBaseLength);
    return createTempNamed(
        directory, [&](const char* suffix) { return "." + base + suffix; }, mode, tempName);
}

int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without the flag: a hard link refuses an existing name just as well.
    return linkThenUnlink(from, to);
}

int linkThenUnlink(const char* from, const char* to) {
    if (::link(from, to) != 0)
        return errno;
    if (::unlink(from) != 0) {
        int error = errno;
        ::unlink(to);
        return error;
    }
    return 0;
}

int syncDirectoryOf(const std::string& path) {
    int fd = ::open(CoFilePath(path).directoryName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
    ::close(fd);
    return error;
}

int closeChecked(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never close again.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

PendingFile::~PendingFile() {
    if (_fd >= 0)
        ::close(_fd);
    if (!_tempPath.empty())
        ::unlink(_tempPath.c_str());
}

bool PendingFile::createBeside(const std::string& target, mode_t mode) {
    _fd = createTempBeside(target, mode, _tempPath);
    return _fd >= 0;
}

bool PendingFile::openInPlace(const char* path, int flags, mode_t mode) {
    _fd = openOrCreate(path, flags, mode);
    return _fd >= 0;
}

int PendingFile::close() {
    if (_fd < 0)
        return 0;
    int error = closeChecked(_fd);
    _fd = -1;
    return error;
}

int PendingFile::putInPlace(const char* target, bool replace) {
    int error = close();
    if (error == 0)
        error = replace ? (::rename(_tempPath.c_str(), target) == 0 ? 0 : errno)
                        : renameNoReplace(_tempPath.c_str(), target);
    if (error == 0)
        _tempPath.clear();
    return error;
}

}  // namespace Vantle::fileCreation
