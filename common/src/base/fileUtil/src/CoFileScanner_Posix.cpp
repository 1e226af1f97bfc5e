// The directory walk of the scanner, the same on Linux and macOS.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "CoException.h"
#include "CoFileScanner.h"
#include "CoMsgBuilder.h"
#include "ScopeGuard.h"
#include "envVar.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

EnvVar<bool> s_scannerDebug("ZK_CO_FILE_SCANNER_DEBUG", false);
RegEnvVar<bool> s_scannerDebugReg(__FILE__, s_scannerDebug);

// What the entry itself tells, so that filters and the walk need no stat for it. A link
// (and a file system that reports nothing) is left to a stat when asked.
CoFilePath::Type typeOfEntry(const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return CoFilePath::REGULAR_FILE;
        case DT_DIR:
            return CoFilePath::DIRECTORY;
        // Links, unknown entries, FIFOs, sockets and devices end up here. getType then calls stat,
        // which follows a link, so a link to a directory counts as a directory.
        default:
            return CoFilePath::UNDETERMINED;
    }
}

}  // namespace

bool CoAbstractFileScanner::checkAbort() {
    return false;
}

// Calls itself for subdirectories, so a walk holds one open directory handle per level it is in.
void CoAbstractFileScanner::scanDir(const CoFilePath& dir, const CoFilePath& root,
                                    const CoFilePath& relative, const Options& options) {
    if (s_scannerDebug.getValue())
        CO_MSG_USER("Scanning for files in '%s'", dir.c_str());
    DIR* handle = nullptr;
    do {
        handle = ::opendir(dir.c_str());
    } while (handle == nullptr && errno == EINTR);
    if (handle == nullptr) {
        // Saved at once, because later calls may overwrite errno.
        int error = errno;
        if (error == EACCES && options.skipAccessDenied) {
            CO_MSG_DEBUG("Skipping '%s': %s", dir.c_str(), StringUtil::errnoText(error).c_str());
            return;
        }
        CO_THROW(StringUtil::errnoText(error).c_str(), "opendir %s", dir.c_str());
    }
    // Closes the handle on every way out, including exceptions thrown by scanFile or a deeper
    // level.
    ScopeGuard closeDir([handle] { ::closedir(handle); });

    if (options.includeRoot) {
        const CoFilePath& file = dir;
        ZK_TSY_ASSERT(file.isDirectory());
        // A rejected root is only left out of the report; its entries are still walked.
        if (!filterSkipFile(dir))
            scanFile(dir, root, relative);
    }
    // An abort ends this level only. The calling level asks again before its next entry, so an
    // override has to keep returning true to stop the whole walk.
    while (!checkAbort()) {
        // Work on the previous entry may have left errno set, which would make the normal end look
        // like a read failure.
        errno = 0;
        const dirent* entry = ::readdir(handle);
        if (entry == nullptr) {
            // The end of the directory leaves errno alone; a failure is no end.
            if (errno != 0)
                CO_THROW(StringUtil::errnoText(errno).c_str(), "readdir %s", dir.c_str());
            break;
        }
        const char* name = entry->d_name;
        // "." and ".." are dropped even when hidden entries are shown, or the walk would enter
        // itself or its parent.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            (name[0] == '.' && !options.showHidden))
            continue;
        CoFilePath child(dir);
        child.concatenate(name);
        CoFilePath childRelative(relative);
        childRelative.concatenate(name);
        const CoFilePath::Type type = typeOfEntry(*entry);
        child.setType(type);
        childRelative.setType(type);
        try {
            if (filterSkipFile(child))
                continue;
            // With depth 1, "root/a" is entered, while a directory "root/a/b" goes to scanFile
            // like a file.
            if (options.depth > 0 && child.isDirectory()) {
                // The other options carry over, so with includeRoot each entered subdirectory
                // reports itself.
                Options deeper = options;
                deeper.depth -= 1;
                scanDir(child, root, childRelative, deeper);
            } else {
                scanFile(child, root, childRelative);
            }
        } catch (const std::exception& e) {
            CO_MSG_ERROR("Could not scan '%s': %s", child.c_str(), e.what());
            CO_MSG_ERROR("Could not scan '%s': %s", dir.c_str(), e.what());
            throw;
        } catch (...) {
            CO_MSG_ERROR("Caught unhandled exception.");
            throw;
        }
    }
}

}  // namespace Vantle
