// The library's path value: a text with its extension and file type cached, the parts of
// a path, joining and normalising, and the file-system operations the rest of the
// library performs on a path. Failed system calls throw CoException with the errno text.
// No lock: one object is used by one thread at a time; different objects freely in
// parallel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "EnumBits.h"

namespace Vantle {

class CoFilePath {
public:
    enum Type : int32_t { REGULAR_FILE = 0, DIRECTORY = 1, UNDETERMINED = 2 };

    // Three bit sets of READ, WRITE and EXECUTE, mapped to the nine POSIX mode bits.
    struct Permissions {
        enum Bits : uint32_t { NONE = 0, READ = 1, WRITE = 2, EXECUTE = 4 };

        Permissions() = default;
        Permissions(uint32_t u, uint32_t g, uint32_t o) : user(u), group(g), other(o) {}

        mode_t toMode() const;
        static Permissions fromMode(mode_t mode);
        bool operator==(const Permissions& o) const {
            return user == o.user && group == o.group && other == o.other;
        }

        uint32_t user = NONE;
        uint32_t group = NONE;
        uint32_t other = NONE;
    };

    enum CreateDirOption { CREATE_PARENTS = 0, IGNORE_EXISTING = 1 };
    enum RemoveFileOption { IGNORE_MISSING = 0 };

    CoFilePath() = default;
    // The first non-empty part as it is, each later non-empty part joined with
    // concatenate; null and empty parts are skipped.
    CoFilePath(const char* a, const char* b = nullptr, const char* c = nullptr);
    CoFilePath(const std::string& path) : path_(path) {}        // NOLINT: a path is a text
    CoFilePath(std::string&& path) : path_(std::move(path)) {}  // NOLINT
    CoFilePath(const CoFilePath& other) : path_(other.path_), type_(other.type_) {}
    CoFilePath(CoFilePath&& other) noexcept : path_(std::move(other.path_)), type_(other.type_) {}
    CoFilePath& operator=(const CoFilePath& other);
    CoFilePath& operator=(CoFilePath&& other) noexcept;
    virtual ~CoFilePath() = default;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    bool empty() const { return path_.empty(); }
    bool operator==(const CoFilePath& o) const { return path_ == o.path_; }
    bool operator!=(const CoFilePath& o) const { return path_ != o.path_; }
    bool operator<(const CoFilePath& o) const { return path_ < o.path_; }

    void setPath(const std::string& path);
    void setPath(std::string&& path);
    // Appends the text as it is, with no separator handling.
    CoFilePath& operator+=(const char* text);
    // Joins a component with one separator at the seam; `len` (0: strlen) only sizes
    // the reservation, the whole NUL-terminated text is joined.
    CoFilePath& concatenate(const char* text, size_t len = 0);

    // The extension without its dot, "" when none; "pxz" counts together with the
    // extension before it ("a.tar.pxz" has "tar.pxz").
    const char* extension() const;
    CoFilePath& pruneExtension();
    CoFilePath& appendExtension(const char* ext);
    // Inserts the text before the extension's dot ("a/b.txt" + "_1" is "a/b_1.txt").
    CoFilePath& appendToBase(const char* text);

    std::string directoryName() const;
    std::string baseName() const;
    // baseName without its extension.
    std::string name() const;
    // The path with backslashes written as '/' when the first separator-like character
    // is a backslash; fills `out` and returns its text.
    const char* genericPath(std::string& out) const;
    // This path becomes the other's text with every backslash written as '/'.
    void setGenericPath(const CoFilePath& other);
    bool isAbsolute() const;
    bool pathContainsInvalidChars() const;
    // Removes doubled separators and "." components between separators, in place.
    CoFilePath& clean();

    static std::string errnoString();
    static char pathSeparator() { return '/'; }
    static bool isPathSeparator(char c) { return c == '/'; }
    static const char* rootDir() { return "/"; }
    static const char* tempDir() { return "/var/tmp"; }
    // $HOME, or tempDir when it is unset or empty.
    static std::string homeDir();
    static const char* invalidChars() { return "*?,;<>"; }

    // File-system operations. All follow symbolic links except isSymLink, createFile,
    // chown by IDs and changeToRealOwner.
    CoFilePath& currentWorkingDir();
    void createDir(const Permissions& perms, EnumBits<CreateDirOption> options = {}) const;
    void removeDir(EnumBits<RemoveFileOption> options = {}) const;
    void chmod(const Permissions& perms) const;
    void chown(const char* user, const char* group) const;
    void chown(int uid, int gid) const;
    bool isSymLink() const;
    // Tested for the real user ID. Missing or not allowed gives false (read-only file
    // system too when write access was asked); any other failure throws.
    bool access(int perms) const;
    bool exists() const { return access(Permissions::NONE); }
    // True when this path exists under some form of its components that differs only in
    // case ("/Data/A.RAW" found as "/data/a.raw"); `found` receives that form. Hidden
    // entries are matched only as written. Throws only what the plain existence tests of
    // the path and its directories throw.
    bool exists(CoFilePath& found) const;
    Permissions getPermissions() const;
    // Creates the file or truncates an existing one; `exclusive` refuses an existing one
    // (EEXIST). A symbolic link at the path is refused, never followed: in a shared
    // directory it could point at another user's file.
    void createFile(const Permissions& perms, bool exclusive) const;
    // This path becomes a new link to `target`.
    void createLink(const CoFilePath& target, bool symbolicLink) const;
    void removeFile(EnumBits<RemoveFileOption> options = {}) const;
    // Moves the file to `to`, which must not exist; afterwards this path is `to`. Across
    // file systems the content is copied to a temporary file beside `to` (permission bits
    // kept), put in place and only then is the source removed. On failure the source
    // stays, `to` is not created and this path is unchanged.
    void moveFile(const CoFilePath& to);
    CoFilePath& renameTo(const CoFilePath& to);
    // Never throws; caches only regular files and directories.
    Type getType() const;
    // Caches a type learnt without a stat (from a directory entry). Only REGULAR_FILE and
    // DIRECTORY are answers; UNDETERMINED makes getType ask again.
    void setType(Type type) { type_ = type; }
    bool isDirectory() const { return getType() == DIRECTORY; }
    CoFilePath realPath() const;
    // '~' or '~user' at the start and $NAME anywhere, then clean.
    CoFilePath& expand();
    // For a process running as root on behalf of another real user: gives the file (or
    // a symbolic link itself, never its target) to the real user, retrying a refusal
    // ZK_CHOWN_NUM_RETRIES times a second apart. True when done or nothing is to be done;
    // reports through the message router and never throws.
    bool changeToRealOwner();
    // Whole MiB available to unprivileged users on the file system of directoryName.
    uint64_t getAvailSpaceMB() const;
    uint64_t size() const;
    time_t lastModified() const;

private:
    void resetCache() {
        type_ = UNDETERMINED;
        extension_ = nullptr;
    }

    std::string path_;
    mutable const char* extension_ = nullptr;
    mutable Type type_ = UNDETERMINED;
};

}  // namespace Vantle
