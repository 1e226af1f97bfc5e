#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "CoDirectIO.h"
#include "CoException.h"
#include "CoFilePathServices.h"
#include "CoFileScanner.h"
#include "CoMsgBuilder.h"
#include "CoTime.h"

namespace Vantle {

namespace {

constexpr int kDefaultChownRetries = 10;
constexpr int kChownRetryDelayMs = 1000;

// The effective and real user IDs. POSIX reads them without failure; CoUser's readers
// report a failure, which is why the caller still checks.
bool readUserIds(int& effective, int& real) {
    effective = static_cast<int>(::geteuid());
    real = static_cast<int>(::getuid());
    return true;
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

bool existsIgnoringCase(const CoFilePath& path, CoFilePath& found) {
    if (path.exists()) {
        found = path;
        return true;
    }
    CoFilePath directory(path.directoryName());
    // "." and "/" are their own directories: nothing above them to correct.
    if (directory.path() == path.path())
        return false;
    CoFilePath foundDirectory;
    if (!existsIgnoringCase(directory, foundDirectory))
        return false;
    try {
        return findIgnoringCase(foundDirectory, path.baseName(), found) && found.exists();
    } catch (const CoException&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void moveFile(CoFilePath& path, const CoFilePath& to) {
    if (::link(path.c_str(), to.c_str()) == 0) {
        if (::unlink(path.c_str()) != 0) {
            int error = errno;
            ::unlink(to.c_str());
            CO_THROW(strerror(error));
        }
        path = to;
        return;
    }
    int error = errno;
    if (error != EXDEV)
        CO_THROW(strerror(error));
    error = CoDirectIO::copyFile(path.c_str(), to.c_str());
    if (error != 0)
        CO_THROW(strerror(error));
    // Two copies are no move: take back the one made here and report.
    if (::unlink(path.c_str()) != 0) {
        error = errno;
        ::unlink(to.c_str());
        CO_THROW(strerror(error));
    }
    path = to;
}

bool changeToRealOwner(const CoFilePath& path) {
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
        if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(real), static_cast<gid_t>(-1),
                       AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        int error = errno;
        if (error != EPERM || retriesLeft <= 0) {
            CO_MSG_WARN("Unable to set the ownership from user %d to user %d for %s : %s.",
                        effective, real, path.c_str(), strerror(error));
            return false;
        }
        CO_MSG_WARN(
            "Unable to set the ownership from user %d to user %d for link %s: Permission "
            "denied. Retrying.",
            effective, real, path.c_str());
        --retriesLeft;
        CoTime::sleepMs(kChownRetryDelayMs);
    }
}

}  // namespace Vantle
