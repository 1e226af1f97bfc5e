// The switches of the test server's frame channel (FramePort): the local socket file, the
// second frame port that redirected frames are served from, and the faults of the data
// protocol. TestServerProcess.h lists them for the tests. A plain value.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Vantle::test {

struct FrameOptions {
    // Also listen on the local socket file of each frame port.
    bool socketFile = false;
    // The second frame port; below 0: none, 0: any free port.
    int redirectPort = -1;
    // Frame ID -> the address of the daemon "ReadAheadRedirect" names for it (the redirect
    // port's daemon; empty: the server's own address).
    std::map<std::string, std::string> redirects;

    // Clips of their own under "lib 1", named by their ID, whose frames hold `bytes`
    // bytes each (a pattern, frameContent) from the start: something to read at once.
    struct SeededClip {
        std::string id;
        int frames = 0;
        std::size_t bytes = 0;
    };
    std::vector<SeededClip> seededClips;

    // Faults.
    int readDelayMs = 0;  // every frame read answers this late
    bool fastAckFails = false;
    std::string fastAckError;   // every fast-acknowledge read fails with this text
    int closeAfter = -1;        // a connection is closed after this many replies
    long long stallAfter = -1;  // frame read replies stop after this many bytes

    // Takes args[i] (and its value, moving i on) when it is a switch of the frame channel:
    // 1 taken, 0 not one of them, -1 invalid with `error` set.
    int parse(const std::vector<std::string>& args, std::size_t& i, std::string& error);

private:
    bool parseSeededClip(const std::string& value);
};

// Byte `i` of frame `k` (counted from 0) of a seeded clip.
inline char frameContent(int k, std::size_t i) {
    return static_cast<char>(i * 131 + static_cast<std::size_t>(k) * 7 + 1);
}

}  // namespace Vantle::test
