#include "OutputPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "CoUser.h"
#include "FileCreation.h"

namespace Vantle::fileCreation {

// One new file that a stop signal removes: free (0), being filled (1) or naming a file
// (2). Never freed, so that a signal handler may walk the list at any time.
struct TemporaryFileRegistration {
    std::atomic<int> state{0};
    int directory = -1;
    char name[NAME_MAX + 1] = {};
    TemporaryFileRegistration* next = nullptr;
};

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// How often a file that changes between its look-up and its opening is looked up again.
constexpr int kOpenAttempts = 8;
#ifdef __linux__
constexpr long kProcSuperMagic = 0x9fa0;
#endif

std::atomic<TemporaryFileRegistration*> s_registrations{nullptr};

TemporaryFileRegistration* registerTemporary(int directory, const std::string& name) {
    TemporaryFileRegistration* slot = s_registrations.load(std::memory_order_acquire);
    for (; slot != nullptr; slot = slot->next) {
        int free = 0;
        if (slot->state.compare_exchange_strong(free, 1))
            break;
    }
    if (slot == nullptr) {
        slot = new TemporaryFileRegistration;
        slot->state.store(1);
        slot->next = s_registrations.load();
        while (!s_registrations.compare_exchange_weak(slot->next, slot)) {
        }
    }
    slot->directory = directory;
    std::snprintf(slot->name, sizeof slot->name, "%s", name.c_str());
    slot->state.store(2, std::memory_order_release);
    return slot;
}

void unregisterTemporary(TemporaryFileRegistration*& slot) {
    if (slot != nullptr)
        slot->state.store(0, std::memory_order_release);
    slot = nullptr;
}

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

bool failWith(int error, std::string& text) {
    text = std::strerror(error);
    errno = error;
    return false;
}

// The names of a path; empty ones (repeated or trailing slashes) left out.
std::deque<std::string> namesOf(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string userText(uid_t uid) {
    std::string name;
    if (CoUser::userIdToName(static_cast<int>(uid), name))
        return "user " + name;
    return "user " + std::to_string(uid);
}

// A sticky directory that everybody may write: the kind of directory where another user
// may have put a name first.
bool isShared(const struct stat& directory) {
    return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// Whether the links of the directory are those of /proc, which lead to open files and
// other processes' directories rather than to paths.
bool isProcDirectory(int directory) {
#ifdef __linux__
    struct statfs system {};
    return ::fstatfs(directory, &system) == 0 && system.f_type == kProcSuperMagic;
#else
    (void)directory;
    return false;
#endif
}

// /dev, or a directory of the file system of /dev where /dev has one of its own: devices
// are found there, files are not made there.
bool isDeviceDirectory(int directory) {
    struct stat here {};
    struct stat devices {};
    struct stat root {};
    if (::fstat(directory, &here) != 0 || ::stat("/dev", &devices) != 0)
        return false;
    if (here.st_dev == devices.st_dev && here.st_ino == devices.st_ino)
        return true;
    return ::stat("/", &root) == 0 && devices.st_dev != root.st_dev &&
           here.st_dev == devices.st_dev;
}

std::string readLink(int directory, const std::string& name) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(directory, name.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        return std::string();
    return std::string(target, static_cast<std::size_t>(length));
}

// The text of the walked path, for messages.
std::string shownPath(const std::vector<std::string>& names, bool absolute) {
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0)
            text += '/';
        text += names[i];
    }
    return text.empty() ? "." : text;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the existing file the walk found for writing, emptying a regular one when
// `empty`; -1 with errno, EAGAIN when it is no longer the file that was found.
int openExisting(const OutputPath& target, bool empty) {
    if (target.isStandardOutput()) {
        // Standard output that cannot be written (a program started with it closed may
        // hold it open for reading only) is no output.
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    int fd = -1;
    if (target.reached() >= 0) {
        char through[64];
        std::snprintf(through, sizeof through, "/proc/self/fd/%d", target.reached());
        fd = ::open(through, O_WRONLY | O_CLOEXEC);
    } else {
        fd = ::openat(target.directory(), target.name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP)
            errno = EAGAIN;  // a link now stands where the file was
    }
    if (fd < 0)
        return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !sameFile(opened, target.status())) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    if (empty && S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool refuseDeviceDirectory(const std::string& path, std::string& error) {
    error = "no device '" + path + "' exists, and no file is made in /dev";
    errno = EACCES;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Finding the file

OutputPath::~OutputPath() {
    if (_directory >= 0)
        ::close(_directory);
    if (_reached >= 0)
        ::close(_reached);
}

bool OutputPath::isStandardOutput() const {
    struct stat output {};
    return _exists && ::fstat(STDOUT_FILENO, &output) == 0 && sameFile(output, _status);
}

bool OutputPath::find(const std::string& path, std::string& error) {
    if (path.empty())
        return failWith(ENOENT, error);
    std::deque<std::string> rest = namesOf(path);
    const bool mustBeDirectory = path.back() == '/';
    bool absolute = path.front() == '/';
    std::vector<std::string> walked;
    Fd directory(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return failWith(errno, error);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        if (name == ".")
            continue;
        struct stat status {};
        if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last || mustBeDirectory)
                return failWith(errno, error);
            _directory = directory.release();
            _name = name;
            return true;
        }
        struct stat holder {};
        if (::fstat(directory.get(), &holder) != 0)
            return failWith(errno, error);
        if (S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks)
                return failWith(ELOOP, error);
            if (isProcDirectory(directory.get())) {
                // A link of /proc names no path: it is followed by opening it.
                Fd through(::openat(directory.get(), name.c_str(), O_PATH | O_CLOEXEC));
                struct stat reached {};
                if (through.get() < 0 || ::fstat(through.get(), &reached) != 0)
                    return failWith(errno, error);
                if (!last || (mustBeDirectory && S_ISDIR(reached.st_mode))) {
                    if (!S_ISDIR(reached.st_mode))
                        return failWith(ENOTDIR, error);
                    directory.reset(through.release());
                    walked.push_back(name);
                    continue;
                }
                if (mustBeDirectory)
                    return failWith(ENOTDIR, error);
                _reached = through.release();
                _name = name;
                _exists = true;
                _status = reached;
                return true;
            }
            walked.push_back(name);
            if (isShared(holder) && status.st_uid != ::geteuid() &&
                status.st_uid != holder.st_uid) {
                const std::string link = shownPath(walked, absolute);
                walked.pop_back();
                error = "not following '" + link + "', a symbolic link of " +
                        userText(status.st_uid) + " in '" + shownPath(walked, absolute) +
                        "', a sticky directory that everybody may write";
                errno = EACCES;
                return false;
            }
            walked.pop_back();
            const std::string target = readLink(directory.get(), name);
            if (target.empty())
                return failWith(ENOENT, error);
            const std::deque<std::string> names = namesOf(target);
            rest.insert(rest.begin(), names.begin(), names.end());
            if (target.front() == '/') {
                directory.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (directory.get() < 0)
                    return failWith(errno, error);
                walked.clear();
                absolute = true;
            }
            continue;
        }
        if (last && !S_ISDIR(status.st_mode)) {
            if (mustBeDirectory)
                return failWith(ENOTDIR, error);
            const bool foreign = status.st_uid != ::geteuid() && status.st_uid != holder.st_uid;
            if (isShared(holder) && foreign &&
                (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode))) {
                walked.push_back(name);
                const std::string file = shownPath(walked, absolute);
                walked.pop_back();
                error = "not writing '" + file + "', a file of " + userText(status.st_uid) +
                        " in '" + shownPath(walked, absolute) +
                        "', a sticky directory that everybody may write";
                errno = EACCES;
                return false;
            }
            _directory = directory.release();
            _name = name;
            _exists = true;
            _status = status;
            return true;
        }
        if (!S_ISDIR(status.st_mode))
            return failWith(ENOTDIR, error);
        directory.reset(
            ::openat(directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (directory.get() < 0)
            return failWith(errno, error);
        if (name == "..") {
            if (!walked.empty())
                walked.pop_back();
        } else {
            walked.push_back(name);
        }
    }
    // Every name was a directory: there is no file to write.
    return failWith(EISDIR, error);
}

// ---------------------------------------------------------------------------------------
// Writing it

ReplacingFile::~ReplacingFile() {
    drop();
}

void ReplacingFile::drop() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    if (!_tempName.empty())
        ::unlinkat(_directory, _tempName.c_str(), 0);
    unregisterTemporary(_registration);
    _tempName.clear();
    if (_directory >= 0)
        ::close(_directory);
    _directory = -1;
    _inPlace = false;
}

bool ReplacingFile::open(const std::string& path, mode_t mode, std::string& error) {
    drop();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        OutputPath target;
        if (!target.find(path, error))
            return false;
        const struct stat& existing = target.status();
        if (target.exists() && S_ISDIR(existing.st_mode))
            return failWith(EISDIR, error);
        if (target.exists() &&
            (target.reached() >= 0 || !S_ISREG(existing.st_mode) || target.isStandardOutput())) {
            _fd = openExisting(target, true);
            if (_fd < 0 && errno == EAGAIN)
                continue;
            if (_fd < 0)
                return failWith(errno, error);
            _inPlace = true;
            return true;
        }
        if (!target.exists() && isDeviceDirectory(target.directory()))
            return refuseDeviceDirectory(path, error);
        _directory = ::fcntl(target.directory(), F_DUPFD_CLOEXEC, 0);
        if (_directory < 0)
            return failWith(errno, error);
        _name = target.name();
        // Never more open than the file it replaces, from its first byte: made with no
        // more of the permission bits than the old file has (and the umask leaves); what
        // the old file has beyond the umask is given back only once the content is
        // complete (commit).
        const mode_t created = target.exists() ? (mode & existing.st_mode & 0777) : mode;
        _fd = createTempAt(_directory, _name, created, _tempName);
        if (_fd < 0) {
            const int failure = errno;
            drop();
            return failWith(failure, error);
        }
        _registration = registerTemporary(_directory, _tempName);
        // The user's own file keeps its permission bits (not set-ID ones, which a write
        // would clear), and root's its group too; anybody else's file is replaced by the
        // user's own, as open as the umask and the old file both allow.
        // The group at once, before any byte: the bits the file has are meant for it.
        _keptMode = -1;
        if (target.exists() && existing.st_uid == ::geteuid()) {
            if (::geteuid() == 0 && ::fchown(_fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
                const int failure = errno;
                drop();
                return failWith(failure, error);
            }
            _keptMode = static_cast<int>(existing.st_mode & 01777);
        }
        return true;
    }
    error = "'" + path + "' kept changing while it was opened";
    errno = EAGAIN;
    return false;
}

int ReplacingFile::commit() {
    if (_fd < 0)
        return EBADF;
    // Complete: the old file's bits, also those beyond the umask, before it takes its name.
    int error = !_inPlace && _keptMode >= 0 && ::fchmod(_fd, static_cast<mode_t>(_keptMode)) != 0
                    ? errno
                    : 0;
    const int closed = closeChecked(_fd);
    if (error == 0)
        error = closed;
    _fd = -1;
    if (error == 0 && !_inPlace) {
        if (::renameat(_directory, _tempName.c_str(), _directory, _name.c_str()) != 0) {
            error = errno;
        } else {
            _tempName.clear();
            unregisterTemporary(_registration);
        }
    }
    drop();
    return error;
}

int openForWriting(const std::string& path, mode_t mode, std::string& error) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        OutputPath target;
        if (!target.find(path, error))
            return -1;
        if (target.exists()) {
            if (S_ISDIR(target.status().st_mode)) {
                failWith(EISDIR, error);
                return -1;
            }
            const int fd = openExisting(target, true);
            if (fd >= 0)
                return fd;
            if (errno == EAGAIN)
                continue;
            failWith(errno, error);
            return -1;
        }
        if (isDeviceDirectory(target.directory())) {
            refuseDeviceDirectory(path, error);
            return -1;
        }
        const int fd = ::openat(target.directory(), target.name().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno == EEXIST)
            continue;  // made meanwhile: looked up again, under the same rules
        failWith(errno, error);
        return -1;
    }
    error = "'" + path + "' kept changing while it was opened";
    errno = EAGAIN;
    return -1;
}

void removeTemporaryFiles() {
    for (TemporaryFileRegistration* slot = s_registrations.load(std::memory_order_acquire);
         slot != nullptr; slot = slot->next) {
        if (slot->state.load(std::memory_order_acquire) == 2)
            ::unlinkat(slot->directory, slot->name, 0);
    }
}

}  // namespace Vantle::fileCreation
