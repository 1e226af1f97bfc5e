#include "CoException.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vantle {

std::atomic<bool> CoException::verbose_{false};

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

// The text is built apart and copied in at the end: the message or the details'
// arguments may be this exception's own texts (a handler adding to what it caught).
// The verbose flag is read once, so that a text never mixes both layouts.
void CoException::compose(const char* what, const char* detailsFormat, va_list* args) {
    const bool verbose = verbose_.load(std::memory_order_relaxed);
    constexpr int kLast = kWhatSize - 1;
    char text[kWhatSize];
    int offset = kLast;
    int n = std::snprintf(text, kWhatSize, "%s", what != nullptr ? what : "");
    if (n < 0) {
        text[0] = '\0';
        n = 0;
    }
    if (n < kWhatSize) {
        offset = n;
        if (verbose) {
            int added = std::snprintf(text + n, static_cast<size_t>(kWhatSize - n), " f:%s l:%d",
                                      _file, _line);
            n = (added < 0 || added >= kWhatSize - n) ? kLast : n + added;
            offset = n;
        }
        if (offset < kWhatSize - 2 && detailsFormat != nullptr && args != nullptr) {
            if (verbose)
                text[n] = ' ';
            offset = n + 1;
            text[offset] = '\0';
            std::vsnprintf(text + offset, static_cast<size_t>(kLast - n), detailsFormat, *args);
        }
    }
    text[kLast] = '\0';
    std::memcpy(_what, text, static_cast<size_t>(offset) + std::strlen(text + offset) + 1);
    _expertOffset = offset;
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
    return verbose_.exchange(enable, std::memory_order_relaxed);
}

}  // namespace Vantle
