// Opening files for writing without losing or redirecting anything: existing files are
// opened as they are (never truncated), new files are created exclusively and never
// through a symbolic link, and replacement content goes to a temporary file beside the
// target that is renamed over it. Safe from several threads.
#pragma once

#include <sys/types.h>

#include <string>

namespace Vantle::fileCreation {

// Opens an existing file with `flags` (O_RDWR or O_WRONLY plus extras), following links
// as any open does; a missing file is created with O_EXCL | O_NOFOLLOW and `mode`
// (before the umask), so that a dangling link cannot place it elsewhere. The descriptor
// is close-on-exec; -1 with errno on failure.
int openOrCreate(const char* path, int flags, mode_t mode);

// Creates a new, empty, hidden file with `mode` (before the umask) in the directory of
// `target`, named after it (less of that name where the path would grow too long).
// Returns the descriptor (write-only, close-on-exec) and sets `tempPath`; -1 with errno
// on failure.
int createTempBeside(const std::string& target, mode_t mode, std::string& tempPath);

// The same in the directory `directory` (a descriptor, or AT_FDCWD), next to the file
// `name` there: `tempName` is the new file's name in that directory.
int createTempAt(int directory, const std::string& name, mode_t mode, std::string& tempName);

// Renames `from` to `to`, refusing (EEXIST) when `to` exists. 0 or an errno value.
int renameNoReplace(const char* from, const char* to);

// The same by a hard link and the removal of the old name, for files only; when the old
// name cannot be removed the new one is taken back. 0 or an errno value (EXDEV: `to` is
// on another file system).
int linkThenUnlink(const char* from, const char* to);

// fsync of the directory that holds `path`, so that a rename in it survives a crash.
// 0 or an errno value; file systems that cannot sync a directory count as success.
int syncDirectoryOf(const std::string& path);

// close that reports its error: 0 or an errno value. The descriptor is gone either way.
int closeChecked(int fd);

// A file being written. One made beside its target takes the target's name only once
// complete; until then, and whenever it is dropped, the target is untouched and the
// temporary file is removed. One thread at a time.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // As createTempBeside / openOrCreate; false with errno.
    bool createBeside(const std::string& target, mode_t mode);
    bool openInPlace(const char* path, int flags, mode_t mode);

    int fd() const { return _fd; }
    // 0 or the errno of close.
    int close();
    // Closes, then gives the temporary file the target's name, replacing an existing
    // target or refusing it (EEXIST). 0 or an errno value.
    int putInPlace(const char* target, bool replace);

private:
    int _fd = -1;
    std::string _tempPath;
};

}  // namespace Vantle::fileCreation
