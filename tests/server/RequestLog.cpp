/*
 * Appends requests to the log file, escaping them so that one with line breaks or binary bytes
 * still takes a single line. The constructor opens the descriptor or, for an empty path, leaves it
 * at -1, which turns writing and closing into no-ops. The line buffer is a member, so its room is
 * reused from call to call.
 */
#include "RequestLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "CoException.h"
#include "StringUtil.h"

namespace Vantle::test {

RequestLog::RequestLog(const std::string& path) {
    if (path.empty())
        return;
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (_fd < 0)
        CO_THROW(StringUtil::errnoText(errno).c_str(), "Cannot open the request log %s",
                 path.c_str());
}

RequestLog::~RequestLog() {
    if (_fd >= 0)
        ::close(_fd);
}

void RequestLog::write(const char* channel, const std::string& source, const char* request,
                       size_t length, bool cut) {
    if (_fd < 0)
        return;
    _line.assign(channel);
    _line += ' ';
    _line += source;
    _line += ' ';
    if (length > kMaxLoggedBytes) {
        length = kMaxLoggedBytes;
        cut = true;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(request[i]);
        // The backslash is escaped too, so that a logged \x0a can only mean the byte 0x0a. Bytes
        // from 0x80 up pass unchanged, which keeps UTF-8 readable.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            _line += escaped;
        } else {
            _line += static_cast<char>(c);
        }
    }
    if (cut)
        _line += " [cut]";
    _line += '\n';
    // One write per line: a reader never sees half a line followed by another's.
    size_t written = 0;
    while (written < _line.size()) {
        const ssize_t n = ::write(_fd, _line.data() + written, _line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other failure gives up on the rest of this line; the caller is not told.
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // A line that grew with a huge request does not keep its room.
    if (_line.capacity() > 2 * kMaxLoggedBytes)
        std::string().swap(_line);
}

}  // namespace Vantle::test
