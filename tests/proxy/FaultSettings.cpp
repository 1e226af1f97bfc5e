/*
 * Turns a list of switch words into fault settings, checking each value against its range. Parsing
 * works on a copy of the caller's settings, which replaces the original after the last word has
 * passed, so a refused list changes nothing. Target host and port carry over from the previous
 * settings when not named, while the faults start from off each time.
 */
#include "FaultSettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace Vantle::test {

namespace {

// Accepts a whole decimal number within low and high, both included, and leaves out alone
// otherwise. Empty text needs its own check, since strtoll would give 0 with nothing left over.
// "12ms" fails because end stops at the m.
bool number(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

constexpr std::int64_t kMaxMs = 3600 * 1000;
constexpr std::int64_t kMaxBytes = std::int64_t(1) << 50;

}  // namespace

const char* FaultSettings::usage() {
    return "  --target-host IP     where connections go (default 127.0.0.1)\n"
           "  --target-port N      and on which port (0: nowhere yet, connections wait)\n"
           "  --latency-ms N       hold every chunk N ms\n"
           "  --jitter-ms N        and a random part of up to N ms more (order is kept)\n"
           "  --bandwidth N        bytes per second in each direction of a connection\n"
           "  --slice N            pass bytes on in writes of at most N, one segment each\n"
           "  --slice-gap-us N     microseconds between two slices\n"
           "  --black-hole         accept, then move nothing either way\n"
           "  --reset-after N      reset the client's side after N bytes passed on\n"
           "  --close-after N      close both sides after N bytes passed on\n";
}

bool FaultSettings::parse(const std::vector<std::string>& words, FaultSettings& out,
                          std::string& error) {
    FaultSettings s = out;
    // Faults are given whole each time: what is not named is off.
    s.latencyMs = s.jitterMs = s.slice = s.sliceGapUs = 0;
    s.bandwidth = 0;
    s.blackHole = false;
    // Zero is a valid byte count for these two, so off has to be -1. Bandwidth and slice accept no
    // less than 1, which leaves 0 free to mean off.
    s.resetAfter = s.closeAfter = -1;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--black-hole") {
            s.blackHole = true;
            continue;
        }
        static const char* const kWithValue[] = {
            "--target-host", "--target-port",  "--latency-ms",  "--jitter-ms",  "--bandwidth",
            "--slice",       "--slice-gap-us", "--reset-after", "--close-after"};
        // Checked before looking for a value, so an unknown last word is reported as unknown and
        // not as lacking a value.
        if (std::find(std::begin(kWithValue), std::end(kWithValue), word) == std::end(kWithValue)) {
            error = "unknown switch " + word;
            return false;
        }
        if (i + 1 >= words.size()) {
            error = "no value after " + word;
            return false;
        }
        // The next word is taken as the value whatever it looks like: "--slice --black-hole" fails
        // as a bad value of --slice. When a switch is repeated, the last one wins.
        const std::string& value = words[++i];
        std::int64_t n = 0;
        bool ok = true;
        if (word == "--target-host") {
            in_addr address{};
            ok = inet_pton(AF_INET, value.c_str(), &address) == 1;
            s.targetHost = value;
        } else if (word == "--target-port") {
            ok = number(value, 0, 65535, n);
            // The ranges of the fields cast to int fit in one. After a failed check n is still 0,
            // and the copy is dropped below.
            s.targetPort = static_cast<int>(n);
        } else if (word == "--latency-ms") {
            ok = number(value, 0, kMaxMs, n);
            s.latencyMs = static_cast<int>(n);
        } else if (word == "--jitter-ms") {
            ok = number(value, 0, kMaxMs, n);
            s.jitterMs = static_cast<int>(n);
        } else if (word == "--bandwidth") {
            ok = number(value, 1, kMaxBytes, n);
            s.bandwidth = n;
        } else if (word == "--slice") {
            ok = number(value, 1, 1 << 20, n);
            s.slice = static_cast<int>(n);
        } else if (word == "--slice-gap-us") {
            ok = number(value, 0, 1000000, n);
            s.sliceGapUs = static_cast<int>(n);
        } else if (word == "--reset-after") {
            ok = number(value, 0, kMaxBytes, n);
            s.resetAfter = n;
        } else {  // --close-after
            // Reached by elimination: a switch added to kWithValue without a branch of its own
            // would land here and set closeAfter.
            ok = number(value, 0, kMaxBytes, n);
            s.closeAfter = n;
        }
        if (!ok) {
            error = "bad value of " + word + ": " + value;
            return false;
        }
    }
    out = s;
    return true;
}

}  // namespace Vantle::test
