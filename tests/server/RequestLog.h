// The file in which the test server writes every request it receives, one line each, so
// that tests can assert on what reached the server (format in TestServerProcess.h). Each
// line is written with one system call before the request is handled. Used by the one
// thread that runs the server's loop.
#pragma once

#include <string>

namespace Vantle::test {

class RequestLog {
public:
    // Lines are cut after this many bytes of the request.
    static constexpr size_t kMaxLoggedBytes = 64 * 1024;

    // Opens (creates, appends to) the file; an empty path logs nothing. Throws
    // CoException when the file cannot be opened.
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // "<channel> <source> <request>", escaped; `cut` adds the mark of a cut line.
    void write(const char* channel, const std::string& source, const char* request, size_t length,
               bool cut = false);

private:
    int _fd = -1;
    std::string _line;
};

}  // namespace Vantle::test
