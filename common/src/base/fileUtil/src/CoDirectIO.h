// Whole-file and ranged reads and writes that bypass the page cache whenever the
// buffer, size, offset and file system allow it, and fall back to buffered I/O when the
// system refuses. Transfers are cut into chunks; every failure is posted and returned
// as an errno value, nothing throws. Static members only; safe from several threads on
// different files.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "CoBuffer.h"
#include "CoFilePath.h"

namespace Vantle {

class CoDirectIO {
public:
    enum EnableFlag { DIO_DISABLE = 0, DIO_ENABLE = 1, DIO_AUTO = 2 };

    static int getDirectIORequiredTransferSizeMultiple() { return kAlignment; }
    static int getDirectIORequiredUserBufferAlignment() { return kAlignment; }
    static int getDirectIORequiredFileOffsetMultiple() { return kAlignment; }

    // May this transfer bypass the page cache: not disabled by the environment, buffer,
    // size and offset aligned, and the file not on a network file system.
    static bool canDoDirectIO(const CoFilePath& path, const char* buffer, size_t size,
                              off_t offset);

    // Up to `size` bytes from `offset` (below 0: from the start) into `buffer`; reaching
    // the end of the file early is success. 0 or an errno value.
    static int read(const char* path, char* buffer, size_t size, size_t& bytesRead, off_t offset);
    // The file from `offset` (below 0: from the start) to its end into `buffer`, which
    // is resized to a multiple of 512 bytes with 512-byte alignment; `bytesRead` tells
    // how many bytes are valid. An empty remainder reads nothing and succeeds.
    static int read(const char* path, CoBuffer& buffer, size_t& bytesRead, off_t offset);
    // Writes `size` bytes at `offset`, creating the file when missing. Without
    // `replace` the rest of an existing file stays; with it the new content is written
    // to a temporary file that replaces the old one only once complete, so a failed
    // write never costs the old content. `sync` makes the data durable before success.
    static int write(const char* path, const char* data, size_t size, bool replace,
                     EnableFlag directIO, bool sync, off_t offset);

    // Copies the file `from` to the new file `to` (refused with EEXIST when `to`
    // exists), chunk by chunk, keeping the permission bits, durable on success. On
    // failure `to` is not created. 0 or an errno value.
    static int copyFile(const char* from, const char* to);

private:
    static constexpr int kAlignment = 512;

    // Sets or clears O_DIRECT on an open descriptor: 0 or an errno value.
    static int switchDirectIO(int fd, bool on);
    static int readChunks(int fd, const char* path, char* buffer, size_t size, off_t offset,
                          size_t& bytesRead);
    // readChunks; when a direct attempt is refused, direct I/O is switched off and the
    // range read again, buffered, from the same offset.
    static int readWithFallback(int fd, const char* path, char* buffer, size_t size, off_t offset,
                                size_t& bytesRead, bool& direct);
    // readWithFallback, direct when canDoDirectIO allows it.
    static int readOpen(int fd, const char* path, char* buffer, size_t size, off_t offset,
                        size_t& bytesRead);
    // Writes at the current position in chunks with retries; `direct` tells whether
    // O_DIRECT is on and is cleared when the fallback turns it off.
    static int writeChunks(int fd, const char* path, const char* data, size_t size, bool& direct);
    static int copyOpen(int fromFd, const char* from, int toFd, const char* to, size_t size);
};

}  // namespace Vantle
