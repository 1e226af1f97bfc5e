#include "CoException.h"

#include <cstdio>
#include <cstdlib>

namespace Vantle {

bool CoException::verbose_ = false;

namespace {

struct VerboseExceptionsInit {
    VerboseExceptionsInit() {
        CoException::enableVerboseExceptions(std::getenv("ZK_VERBOSE_EXCEPTIONS") != nullptr);
    }
};
const VerboseExceptionsInit g_verboseExceptionsInit;

}  // namespace

CoException::CoException(int line, const char* file) : CoException(nullptr, line, file) {}

CoException::CoException(const char* what, int line, const char* file)
    : _line(line), _expertOffset(0) {
    std::snprintf(_file, sizeof _file, "%s", file != nullptr ? file : "");
    _what[0] = '\0';
    setWhat(what);
}

void CoException::setWhat(const char* what) {
    compose(what, nullptr, nullptr);
}

void CoException::setWhat(const char* what, const char* detailsFormat, ...) {
    va_list args;
    va_start(args, detailsFormat);
    setWhat(what, detailsFormat, args);
    va_end(args);
}

// Layout of the what text: the message; with verbose exceptions " f:<file> l:<line>"
// behind it; then, after one separator byte, the details. The separator is a NUL unless
// verbose, so that what() shows the message alone, and a blank when verbose, so that it
// shows everything on one line. Everything is cut to fit the fixed array.
void CoException::setWhat(const char* what, const char* detailsFormat, va_list args) {
    va_list copy;
    va_copy(copy, args);
    compose(what, detailsFormat, &copy);
    va_end(copy);
}

void CoException::compose(const char* what, const char* detailsFormat, va_list* args) {
    constexpr int kLast = kWhatSize - 1;
    int n = std::snprintf(_what, kWhatSize, "%s", what != nullptr ? what : "");
    if (n < 0 || n >= kWhatSize) {
        _expertOffset = kLast;
        return;
    }
    if (verbose_) {
        int added = std::snprintf(_what + n, static_cast<size_t>(kWhatSize - n), " f:%s l:%d",
                                  _file, _line);
        if (added < 0 || added >= kWhatSize - n) {
            _expertOffset = kLast;
            return;
        }
        n += added;
    }
    if (detailsFormat == nullptr || args == nullptr || n >= kWhatSize - 2) {
        _expertOffset = n;
        return;
    }
    if (verbose_)
        _what[n] = ' ';
    _expertOffset = n + 1;
    std::vsnprintf(_what + _expertOffset, static_cast<size_t>(kLast - n), detailsFormat, *args);
}

void CoException::fire(const char* what) {
    setWhat(what);
    throw CoException(*this);
}

void CoException::fire(const char* what, const char* detailsFormat, ...) {
    va_list args;
    va_start(args, detailsFormat);
    setWhat(what, detailsFormat, args);
    va_end(args);
    throw CoException(*this);
}

const char* CoException::what() const {
    return _what;
}

const char* CoException::expertData() const {
    return _what + _expertOffset;
}

bool CoException::enableVerboseExceptions(bool enable) {
    bool previous = verbose_;
    verbose_ = enable;
    return previous;
}

}  // namespace Vantle
