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

    // Frames written are taken and thrown away, and every frame reads as zeros of the size
    // asked: long runs read frames without writing them first, and what they write never
    // makes the server grow.
    bool sinkFrames = false;

    // Faults.
    bool fastAckFails = false;
    std::string fastAckError;   // every fast-acknowledge read fails with this text
    int closeAfter = -1;        // a connection is closed after this many replies
    long long stallAfter = -1;  // frame read replies stop after this many bytes

    // Takes args[i] (and its value, moving i on) when it is a switch of the frame channel:
    // 1 taken, 0 not one of them, -1 invalid with `error` set.
    int parse(const std::vector<std::string>& args, std::size_t& i, std::string& error);
};

}  // namespace Vantle::test
