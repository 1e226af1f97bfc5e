// Writing a file where a path that a user gave leads, safely in directories that several
// users share. The path is walked one name at a time, as the kernel walks it, with the
// rules of the kernel's fs.protected_symlinks, fs.protected_regular and fs.protected_fifos
// settings applied whatever those settings say: in a directory that is sticky and that
// everybody may write (/tmp, /var/tmp), a symbolic link is followed only when it belongs
// to this user or to the directory's owner, and an existing regular file or FIFO is
// written only when it belongs to one of them too. Elsewhere a link is followed as any
// open follows it. What is then opened is what the walk found, by its directory, never by
// the path again; no new file is made in /dev; a file made here belongs to this user, with
// the mode the umask leaves.
//
// One thread at a time per object; removeTemporaryFiles may run in a signal handler.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Vantle::fileCreation {

struct TemporaryFileRegistration;

// Where a path leads: the directory that holds the file (or is to hold it) and its name
// there; or, for a file reached through a link of /proc (/dev/stdout, /dev/fd/3), the
// file itself.
class OutputPath {
public:
    OutputPath() = default;
    ~OutputPath();
    OutputPath(const OutputPath&) = delete;
    OutputPath& operator=(const OutputPath&) = delete;

    // False with errno set and the reason in `error`: the system's text, or the rule that
    // refused a link or a file, naming them.
    bool find(const std::string& path, std::string& error);

    // Descriptors for *at calls (O_PATH); `reached` is -1 unless the file was reached
    // through /proc, `directory` -1 when it was.
    int directory() const { return _directory; }
    int reached() const { return _reached; }
    const std::string& name() const { return _name; }
    bool exists() const { return _exists; }
    const struct stat& status() const { return _status; }
    // The file is the one this process's standard output writes to.
    bool isStandardOutput() const;

private:
    int _directory = -1;
    int _reached = -1;
    std::string _name;
    bool _exists = false;
    struct stat _status {};
};

// A file being written in place of what a path names (see OutputPath for how it is
// found). A new or regular target gets a new file beside it, which takes the target's
// name at commit(): dropped before, the target is left as it was. The new file is never
// more open than the target while it is written: it is made with no more permission bits
// than the target has, and given the bits of a target that belongs to this user (beyond
// what the umask leaves) only at commit(); any other target's owner is not kept. A
// device, a FIFO, standard output or a file reached through /proc is written as it is
// (standard output through this process's own descriptor).
class ReplacingFile {
public:
    ReplacingFile() = default;
    // Without commit(): the new file is removed, the target untouched.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // `mode` before the umask, for a new file. False with errno set and the reason in
    // `error`.
    bool open(const std::string& path, mode_t mode, std::string& error);
    int fd() const { return _fd; }
    bool inPlace() const { return _inPlace; }
    // Closes the file and gives it the target's name. 0 or an errno value; the target is
    // then left as it was (a file written in place keeps what reached it).
    int commit();

private:
    void drop();

    int _fd = -1;
    bool _inPlace = false;
    int _directory = -1;
    std::string _name;
    std::string _tempName;
    TemporaryFileRegistration* _registration = nullptr;
    // The permission bits given to the new file at commit(); -1: none.
    int _keptMode = -1;
};

// Opens the file where `path` leads for writing from its start, as fopen's "w" does: an
// existing regular file is emptied, a new one is made with `mode` before the umask (see
// OutputPath for how it is found). The descriptor (close-on-exec), or -1 with errno set and
// the reason in `error`.
int openForWriting(const std::string& path, mode_t mode, std::string& error);

// Removes at once the new files of every ReplacingFile of the process not yet committed
// or dropped: for a handler of a signal that ends the process. Async-signal-safe.
void removeTemporaryFiles();

}  // namespace Vantle::fileCreation
