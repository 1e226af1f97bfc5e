#include "discovery/VantleLogThrottle.h"

#include <cstdio>

#include "CoTime.h"

VantleLogThrottle::VantleLogThrottle(unsigned burst, uint64_t windowUs)
    : _burst(burst), _windowUs(windowUs) {}

bool VantleLogThrottle::allow(unsigned& suppressed) {
    // The time is read under the lock: read before it, a thread that waited for the lock
    // would bring an older time than the window's start and be taken for a clock set
    // back, which starts a new window and lets a second burst through.
    Vantle::CoMutexGuard guard(_mutex);
    const uint64_t now = Vantle::CoTime::getTime();
    // A clock set back starts a new window too.
    if (now < _windowStart || now - _windowStart >= _windowUs) {
        _windowStart = now;
        _passed = 0;
    }
    if (_passed >= _burst) {
        ++_suppressed;
        return false;
    }
    ++_passed;
    suppressed = _suppressed;
    _suppressed = 0;
    return true;
}

std::string VantleLogThrottle::escape(const char* data, std::size_t length, std::size_t max) {
    std::string out;
    if (data == nullptr)
        return out;
    const std::size_t shown = length < max ? length : max;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (shown < length)
        out += "...";
    return out;
}
