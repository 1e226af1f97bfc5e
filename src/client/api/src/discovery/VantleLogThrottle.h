// Limits how often one kind of message about outside input is posted: a peer that keeps
// sending bad datagrams must not flood the log. Up to `burst` messages pass per window;
// the first one after a quiet spell says how many were held back. Also the escaped form
// in which bytes from the network appear in a message.
//
// Safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoMutex.h"

class VantleLogThrottle {
public:
    // `windowUs` microseconds of the library clock.
    VantleLogThrottle(unsigned burst, uint64_t windowUs);

    // True when a message may be posted now; `suppressed` is then the number of
    // messages held back since the last one that passed.
    bool allow(unsigned& suppressed);

    // Printable ASCII as it is, a backslash doubled, every other byte as \xNN; cut after
    // `max` input bytes with "..." appended. A null text counts as empty.
    static std::string escape(const char* data, std::size_t length, std::size_t max = 256);

private:
    const unsigned _burst;
    const uint64_t _windowUs;
    Vantle::CoMutex _mutex;
    uint64_t _windowStart = 0;
    unsigned _passed = 0;
    unsigned _suppressed = 0;
};
