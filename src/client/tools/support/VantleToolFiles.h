// The local files of the tools: the files they read (metadata, request parameters,
// filters, media lists), the files they write (frames, latencies, frame IDs) and the few
// path operations they need. One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace VantleTool {

// The largest input file a tool reads whole: what it sends as metadata or request data.
constexpr std::size_t kMaxInputFileSize = 64u << 20;

// Reads the whole of the file at `path` into `text` (which may then hold NUL bytes): a
// regular file, or a pipe, a terminal or a device read to its end. A file that cannot be
// opened or read whole, a directory, or more than kMaxInputFileSize bytes give false and
// the reason in `error`.
bool readInputFile(const std::string& path, std::string& text, std::string& error);

// A file being written in place of another, which keeps its old content until the new one
// is complete. A new or regular target gets a new file beside it that takes the target's
// name at commit(); an existing target that is no regular file (a device, a pipe, the
// tool's standard output) is written as it is. Dropped without commit(), the target is
// left as it was. In a sticky directory that everybody may write (/tmp), a symbolic link
// of another user is not followed and another user's file is not written, as the kernel's
// fs.protected_symlinks and fs.protected_regular would have it; no file is made in /dev;
// a new file is the user's own, with the mode the umask gives (a file of the user's that
// it replaces keeps its permission bits). See OutputPath.h.
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with the reason (the system's text).
    bool open(const std::string& target, std::string& error);
    bool isOpen() const;
    // The whole block or false with the reason; writes go through a buffer, so a failure
    // may also show only at commit().
    bool write(const void* data, std::size_t size, std::string& error);
    // Keeps the first `size` bytes written (all of them when size is npos) and puts the
    // file in place of the target. False with the reason; the target is then left as it
    // was (a device or a pipe keeps what reached it).
    bool commit(std::string& error, std::size_t size = npos);
    // Drops what was written (a device or a pipe keeps what reached it).
    void discard();

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Imp;
    std::unique_ptr<Imp> _imp;
};

// Opens a file for writing from its start under the same rules, in place (fopen's "w"):
// the tool's log-like outputs, written as they come. Null with the reason in `error`.
FILE* openOutputStream(const std::string& path, std::string& error);

// Whether the path names a stream rather than a file to number: "-", a device, a FIFO or
// a socket, or the file that the tool's standard input or output is.
bool namesStream(const std::string& path);
// Whether the path names the file that the tool's standard output is (/dev/stdout).
bool isStandardOutput(const std::string& path);

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (unless the tool was started with them
// ignored), and an abort, first remove the new files of the OutputFiles not yet committed,
// then end the tool as they would have: a tool stopped half-way leaves nothing of its own.
void removeOwnFilesWhenStopped();

// The regular files directly in `directory` (not those of its subdirectories, nor hidden
// ones), as full paths sorted by name; false with the reason.
bool listRegularFiles(const std::string& directory, std::vector<std::string>& paths,
                      std::string& error);
bool isDirectory(const std::string& path);

// "frame.raw" and 2 give "frame_2.raw"; a path without an extension gives "frame_2.".
std::string numberedPath(const std::string& path, int number);
// The last component of a path.
std::string baseName(const std::string& path);

}  // namespace VantleTool
