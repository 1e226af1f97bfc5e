// The members of CoFilePath that call the operating system, shared by Linux and macOS.
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(VANTLE_MACOSX_BODIES)
#include <sys/mount.h>  // statfs, where macOS declares it
#else
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "CoDirectIO.h"
#include "CoException.h"
#include "CoFilePath.h"
#include "CoFileScanner.h"
#include "CoMsgBuilder.h"
#include "CoTime.h"
#include "CoUser.h"
#include "FileCreation.h"
#include "StringUtil.h"
#include "UserDatabase_Posix.h"

namespace Vantle {

namespace {

// Longest user or variable name that expand looks up.
constexpr size_t kMaxExpandName = 1023;
constexpr size_t kWorkingDirSize = 1024;
constexpr int kDefaultChownRetries = 10;
constexpr int kChownRetryDelayMs = 1000;

std::string errorText(int error) {
    return StringUtil::errnoText(error);
}

[[noreturn]] void throwErrno(int error) {
    CO_THROW(errorText(error).c_str());
}

// The owner of the path itself, never of what a symbolic link points at, in one call, so
// that nothing can swap the name between a test and the change. 0 or an errno value.
int chownNoFollow(const char* path, uid_t uid, gid_t gid) {
    // A trailing slash resolves a final link before the flag applies: "link/" would
    // change the directory behind it. Without the slashes the link itself changes; what
    // is neither a directory nor a link stays refused as the slash asks.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (name.size() != std::strlen(path)) {
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0)
            return errno;
        if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
            return ENOTDIR;
    }
    return ::fchownat(AT_FDCWD, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool readUserIds(int& effective, int& real) {
    return CoUser::getEffectiveID(effective) && CoUser::getRealID(real);
}

int chownRetries() {
    static const int retries = [] {
        const char* text = std::getenv("ZK_CHOWN_NUM_RETRIES");
        if (text == nullptr || *text == '\0')
            return kDefaultChownRetries;
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        // A negative count makes no attempt count; nonsense keeps the default.
        if (*end != '\0' || value < 0 || value > 1000)
            return kDefaultChownRetries;
        return static_cast<int>(value);
    }();
    return retries;
}

// A new symbolic link at `to` with the text of the link at `from`. 0 or an errno value.
int copyLink(const char* from, const char* to) {
    char text[PATH_MAX];
    const ssize_t length = ::readlink(from, text, sizeof text);
    if (length < 0)
        return errno;
    if (static_cast<size_t>(length) >= sizeof text)
        return ENAMETOOLONG;
    text[length] = '\0';
    return ::symlink(text, to) == 0 ? 0 : errno;
}

// The entry of `directory` whose base name equals `base` in any case, or false.
bool findIgnoringCase(const CoFilePath& directory, const std::string& base, CoFilePath& found) {
    CoFileScanner scanner;
    scanner.scan(directory, CoAbstractFileScanner::Options());
    for (const CoFilePath& entry : scanner.getResults()) {
        if (strcasecmp(entry.baseName().c_str(), base.c_str()) == 0) {
            found = CoFilePath(entry.path());
            return true;
        }
    }
    return false;
}

}  // namespace

std::string CoFilePath::errnoString() {
    return errorText(errno);
}

CoFilePath& CoFilePath::currentWorkingDir() {
    char buffer[kWorkingDirSize];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        throwErrno(errno);
    setPath(std::string(buffer));
    return *this;
}

void CoFilePath::createDir(const Permissions& perms, EnumBits<CreateDirOption> options) const {
    if (options.test(CREATE_PARENTS)) {
        CoFilePath parent(directoryName());
        if (parent.path_ != path_ && !parent.exists())
            parent.createDir(perms, options);
    }
    if (::mkdir(path_.c_str(), perms.toMode()) == 0)
        return;
    int error = errno;
    if (error == EEXIST && options.test(IGNORE_EXISTING))
        return;
    CO_THROW(errorText(error).c_str(), "mkdir %s", path_.c_str());
}

void CoFilePath::removeDir(EnumBits<RemoveFileOption> options) const {
    if (::rmdir(path_.c_str()) == 0)
        return;
    int error = errno;
    if (error == ENOENT && options.test(IGNORE_MISSING))
        return;
    CO_THROW(errorText(error).c_str(), "rmdir %s", path_.c_str());
}

void CoFilePath::chmod(const Permissions& perms) const {
    if (::chmod(path_.c_str(), perms.toMode()) != 0)
        CO_THROW(errorText(errno).c_str(), "chmod %s", path_.c_str());
}

void CoFilePath::chown(const char* user, const char* group) const {
    UserDatabase::UserRecord entry;
    int error = user != nullptr ? UserDatabase::readUser(user, entry) : EINVAL;
    if (error != 0)
        CO_THROW(errorText(error).c_str(), "Error while retrieve user '%s' information.",
                 user != nullptr ? user : "");
    gid_t gid = static_cast<gid_t>(-1);
    if (group != nullptr) {
        UserDatabase::GroupRecord record;
        if ((error = UserDatabase::readGroup(group, record)) != 0)
            CO_THROW(errorText(error).c_str(), "Error while retrieve group '%s' information.",
                     group);
        gid = static_cast<gid_t>(record.gid);
    }
    if (::chown(path_.c_str(), static_cast<uid_t>(entry.uid), gid) != 0)
        CO_THROW(errorText(errno).c_str(), "Error while changing ownership of '%s'", path_.c_str());
}

void CoFilePath::chown(int uid, int gid) const {
    if (int error = chownNoFollow(path_.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
        CO_THROW(errorText(error).c_str(), "Error while changing ownership of '%s'", path_.c_str());
}

bool CoFilePath::isSymLink() const {
    struct stat info {};
    return ::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool CoFilePath::access(int perms) const {
    int mode = F_OK;
    if (perms & Permissions::READ)
        mode |= R_OK;
    if (perms & Permissions::WRITE)
        mode |= W_OK;
    if (perms & Permissions::EXECUTE)
        mode |= X_OK;
    if (::access(path_.c_str(), mode) == 0)
        return true;
    int error = errno;
    // An I/O error or a time-out says nothing about whether the file is there: report
    // it rather than answer "missing".
    if (error == ENOENT || error == EACCES)
        return false;
    if (error == EROFS && (perms & Permissions::WRITE))
        return false;
    CO_THROW(errorText(error).c_str(), "%s", path_.c_str());
}

CoFilePath::Permissions CoFilePath::getPermissions() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        throwErrno(errno);
    return Permissions::fromMode(info.st_mode);
}

bool CoFilePath::exists(CoFilePath& found) const {
    if (exists()) {
        found = *this;
        return true;
    }
    CoFilePath directory(directoryName());
    // "." and "/" are their own directories: nothing above them to correct.
    if (directory.path_ == path_)
        return false;
    CoFilePath foundDirectory;
    if (!directory.exists(foundDirectory))
        return false;
    try {
        return findIgnoringCase(foundDirectory, baseName(), found) && found.exists();
    } catch (const CoException&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void CoFilePath::createFile(const Permissions& perms, bool exclusive) const {
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    int fd = ::open(path_.c_str(), flags, perms.toMode());
    if (fd < 0)
        throwErrno(errno);
    if (::close(fd) != 0)
        throwErrno(errno);
}

void CoFilePath::createLink(const CoFilePath& target, bool symbolicLink) const {
    int result = symbolicLink ? ::symlink(target.c_str(), path_.c_str())
                              : ::link(target.c_str(), path_.c_str());
    if (result != 0)
        throwErrno(errno);
}

void CoFilePath::removeFile(EnumBits<RemoveFileOption> options) const {
    if (::unlink(path_.c_str()) == 0)
        return;
    int error = errno;
    if (error == ENOENT && options.test(IGNORE_MISSING))
        return;
    CO_THROW(errorText(error).c_str(), "unlink %s", path_.c_str());
}

void CoFilePath::moveFile(const CoFilePath& to) {
    int error = fileCreation::linkThenUnlink(path_.c_str(), to.c_str());
    if (error == 0) {
        setPath(to.path_);
        return;
    }
    if (error != EXDEV)
        throwErrno(error);
    // Another file system: only a file's bytes can be copied there. A link is made
    // again as a link, as the hard link keeps it on the same file system; anything else
    // (a FIFO would block the copy for good, a device could be read without end) stays.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0)
        throwErrno(errno);
    if (S_ISLNK(info.st_mode))
        error = copyLink(path_.c_str(), to.c_str());
    else if (S_ISREG(info.st_mode))
        error = CoDirectIO::copyFile(path_.c_str(), to.c_str());
    else
        error = EXDEV;
    if (error != 0)
        throwErrno(error);
    // Two copies are no move: take back the one made here and report.
    if (::unlink(path_.c_str()) != 0) {
        error = errno;
        ::unlink(to.c_str());
        throwErrno(error);
    }
    setPath(to.path_);
}

CoFilePath& CoFilePath::renameTo(const CoFilePath& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) {
        int error = errno;
        if (error != ESTALE)
            throwErrno(error);
        // A stale NFS handle: reading the target's attributes refreshes the client's
        // cache, after which one more attempt usually goes through.
        struct stat info {};
        ::lstat(to.c_str(), &info);
        if (::rename(path_.c_str(), to.c_str()) != 0)
            throwErrno(errno);
    }
    setPath(to.path_);
    return *this;
}

CoFilePath::Type CoFilePath::getType() const {
    if (type_ == REGULAR_FILE || type_ == DIRECTORY)
        return type_;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        return UNDETERMINED;
    if (S_ISREG(info.st_mode))
        type_ = REGULAR_FILE;
    else if (S_ISDIR(info.st_mode))
        type_ = DIRECTORY;
    return type_;
}

CoFilePath CoFilePath::realPath() const {
    char buffer[PATH_MAX];
    if (::realpath(path_.c_str(), buffer) == nullptr)
        throwErrno(errno);
    CoFilePath result;
    result.concatenate(buffer);
    return result;
}

CoFilePath& CoFilePath::expand() {
    std::string out;
    out.reserve(path_.size());
    const size_t n = path_.size();
    // The name after '~' or '$', up to the next separator or the end.
    auto nameAt = [&](size_t start) {
        size_t end = start;
        while (end < n && !isPathSeparator(path_[end]))
            ++end;
        if (end - start > kMaxExpandName)
            throwErrno(ENAMETOOLONG);
        return path_.substr(start, end - start);
    };
    size_t i = 0;
    // Only a leading '~' names a home directory: "take~" is a plain file name.
    if (n > 0 && path_[0] == '~') {
        std::string user = nameAt(1);
        if (user.empty()) {
            out = homeDir();
        } else {
            UserDatabase::UserRecord entry;
            if (int error = UserDatabase::readUser(user.c_str(), entry))
                throwErrno(error);
            out = entry.dir;
        }
        i = 1 + user.size();
    }
    while (i < n) {
        char c = path_[i];
        char next = i + 1 < n ? path_[i + 1] : '\0';
        // A '$' that starts no variable name ("a$", "$/", "$1") is an ordinary character.
        bool startsName =
            next == '_' || (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
        if (c != '$' || !startsName) {
            out += c;
            ++i;
            continue;
        }
        std::string variable = nameAt(i + 1);
        const char* value = std::getenv(variable.c_str());
        if (value == nullptr)
            throwErrno(ENOENT);
        out += value;
        i += 1 + variable.size();
    }
    path_ = std::move(out);
    clean();
    return *this;
}

bool CoFilePath::changeToRealOwner() {
    int effective = -1;
    int real = -1;
    if (!readUserIds(effective, real)) {
        CO_MSG_WARN("Unable to retrieve effective and real user ID");
        return false;
    }
    if (effective == real || effective != 0)
        return true;
    int retriesLeft = chownRetries();
    for (;;) {
        // Never through a link: a link planted in a shared directory must not hand its
        // target to the user.
        int error = chownNoFollow(path_.c_str(), static_cast<uid_t>(real), static_cast<gid_t>(-1));
        if (error == 0)
            return true;
        if (error != EPERM || retriesLeft <= 0) {
            CO_MSG_WARN("Unable to set the ownership from user %d to user %d for %s : %s.",
                        effective, real, path_.c_str(), errorText(error).c_str());
            return false;
        }
        CO_MSG_WARN(
            "Unable to set the ownership from user %d to user %d for link %s: Permission "
            "denied. Retrying.",
            effective, real, path_.c_str());
        --retriesLeft;
        CoTime::sleepMs(kChownRetryDelayMs);
    }
}

uint64_t CoFilePath::size() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        throwErrno(errno);
    return static_cast<uint64_t>(info.st_size);
}

time_t CoFilePath::lastModified() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        throwErrno(errno);
    return info.st_mtime;
}

uint64_t CoFilePath::getAvailSpaceMB() const {
    struct statfs info {};
    if (::statfs(directoryName().c_str(), &info) != 0)
        CO_THROW(errnoString().c_str());
    return (static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize)) >> 20;
}

}  // namespace Vantle
