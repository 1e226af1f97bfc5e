/*
 * Collects the text with repeated read calls, since one call may return only part of it.
 */
#include "ProcFile_Linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Vantle::detail {

namespace {
constexpr int kMaxReadRetries = 100;
}  // namespace

bool readProcFile(const char* path, char* buffer, size_t size) {
    if (size == 0)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t length = 0;
    bool failed = false;
    // One byte stays reserved for the NUL: with size 8 at most 7 bytes are read, and a longer file
    // is cut yet still returns true.
    for (int retries = 0; length < size - 1;) {
        const ssize_t got = read(fd, buffer + length, size - 1 - length);
        if (got > 0) {
            length += static_cast<size_t>(got);
        } else if (got == 0) {
            break;
        } else if ((errno != EINTR && errno != EAGAIN) || ++retries > kMaxReadRetries) {
            failed = true;
            break;
        }
    }
    close(fd);
    buffer[length] = '\0';
    return !failed;
}

}  // namespace Vantle::detail
