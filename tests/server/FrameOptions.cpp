/*
 * Reads the switches of the frame channel into FrameOptions. A caller hands parse one position in
 * the argument list; it answers 1 for a switch it took, 0 for a name it does not know and -1 with
 * a text in `error`. A switch with a value moves the position onto that value. Numbers pass one
 * shared range check, and the clip switch has a small parser of its own.
 */
#include "FrameOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Vantle::test {

namespace {

// The whole text must be one number: "12x" fails because strtoll stops at the x. `out` is written
// on success alone.
bool toNumber(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports an overflow through errno but does not clear it, so an older error would
    // reject a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

}  // namespace

// ID=FRAMESxBYTES, within what the tree and the frame port allow.
bool FrameOptions::parseSeededClip(const std::string& value) {
    // Searching from the end lets an ID hold both characters: "a=x=24x4096" is the clip "a=x" with
    // 24 frames of 4096 bytes.
    const std::size_t equal = value.rfind('=');
    const std::size_t times = value.rfind('x');
    if (equal == 0 || equal == std::string::npos || times == std::string::npos || times < equal)
        return false;
    long long frames = 0;
    long long bytes = 0;
    if (!toNumber(value.substr(equal + 1, times - equal - 1), 1, 100000, frames) ||
        !toNumber(value.substr(times + 1), 1, 1LL << 30, bytes))
        return false;
    seededClips.push_back(
        {value.substr(0, equal), static_cast<int>(frames), static_cast<std::size_t>(bytes)});
    return true;
}

int FrameOptions::parse(const std::vector<std::string>& args, std::size_t& i, std::string& error) {
    const std::string& name = args[i];
    if (name == "--frame-socket") {
        socketFile = true;
        return 1;
    }
    if (name == "--sink-frames") {
        sinkFrames = true;
        return 1;
    }
    const bool known =
        name == "--redirect-port" || name == "--redirect-frame" || name == "--fast-ack-error" ||
        name == "--frame-close-after" || name == "--frame-stall-after" || name == "--seeded-clip" ||
        name == "--frame-delay-ms" || name == "--frame-trickle-ms" || name == "--frame-extra-bytes";
    if (!known)
        return 0;
    if (i + 1 == args.size()) {
        error = name + " needs a value";
        return -1;
    }
    const std::string& value = args[++i];
    long long number = 0;
    bool valid = true;
    if (name == "--redirect-port") {
        valid = toNumber(value, 0, 65535, number);
        redirectPort = static_cast<int>(number);
    } else if (name == "--redirect-frame") {
        // The first '=' splits, so an address may hold another one. "f1=" stores an empty address,
        // "=host" is refused.
        const std::size_t equal = value.find('=');
        valid = equal != 0 && equal != std::string::npos;
        if (valid)
            redirects[value.substr(0, equal)] = value.substr(equal + 1);
    } else if (name == "--fast-ack-error") {
        fastAckFails = true;
        fastAckError = value;
    } else if (name == "--seeded-clip") {
        valid = parseSeededClip(value);
    } else if (name == "--frame-delay-ms") {
        valid = toNumber(value, 0, 3600 * 1000, number);
        readDelayMs = static_cast<int>(number);
    } else if (name == "--frame-trickle-ms") {
        valid = toNumber(value, 1, 60 * 1000, number);
        trickleMs = static_cast<int>(number);
    } else if (name == "--frame-extra-bytes") {
        valid = toNumber(value, 1, 1 << 20, number);
        extraBytes = static_cast<std::size_t>(number);
    } else if (name == "--frame-close-after") {
        valid = toNumber(value, 1, INT_MAX, number);
        closeAfter = static_cast<int>(number);
    } else {
        // Left for --frame-stall-after. 0 is allowed: the reply then stops before its first byte.
        valid = toNumber(value, 0, LLONG_MAX, number);
        stallAfter = number;
    }
    if (!valid) {
        error = "invalid value for " + name + ": " + value;
        return -1;
    }
    return 1;
}

}  // namespace Vantle::test
