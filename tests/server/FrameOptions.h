// What the test server's frame channel (FramePort) is told: the local socket file, the
// second frame port that redirected frames are served from, and the faults of the data
// protocol. A plain value, part of TestServerOptions and filled from its table of switches.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Vantle::test {

struct FrameOptions {
    // Also listen on the local socket file of each frame port
    // (/var/tmp/korb/msgq.vl.<database>.<port>, removed at stop); such a server wants a
    // database name of the test's own.
    bool socketFile = false;
    // The second frame port; below 0: none, 0: any free port.
    int redirectPort = -1;
    // Frame ID -> the address of the daemon "ReadAheadRedirect" names for it (the redirect
    // port's daemon; empty: the server's own address), with ":PORT" a daemon at that frame
    // port instead (any service the test chooses). Other frames: "0".
    std::map<std::string, std::string> redirects;
    // Frame ID -> which port of the daemon "ReadAheadRedirect" names for it never accepts a
    // connection: "node" (a daemon discovery is not told of, so that a client asks it
    // there) or "frame" (an announced daemon). Both are one port of this server whose queue
    // of connections is full, so that further connection requests are dropped unanswered.
    std::map<std::string, std::string> unaccepting;
    // The second frame port goes away once, as a daemon that stops for a while: its request
    // number redirectAwayAfter + 1 (counted over all its connections) is not answered, every
    // connection of the port is closed and the port stops listening, so that connection
    // requests are refused, for redirectAwayMs (or until SIGUSR1); then it listens on the
    // same port again.
    // Below 0: never.
    long long redirectAwayAfter = -1;
    int redirectAwayMs = 2000;
    // The daemons of `redirects` name this server's node port as theirs, where it answers
    // as itself, instead of a node port of their own: daemons that cannot confirm
    // themselves when asked.
    bool redirectNodeIsServers = false;

    // Clips of their own under "lib 1", named by their ID, whose format's frame buffer size
    // is `bytes` and whose frames hold `bytes` bytes each (a pattern, frameContent) from
    // the start, with the paths "/media/<id>/f<k>.dpx": something to read at once.
    struct SeededClip {
        std::string id;
        int frames = 0;
        std::size_t bytes = 0;
    };
    std::vector<SeededClip> seededClips;
    // Frames written are taken and thrown away, and every frame reads as zeros of the size
    // asked: long runs read frames without writing them first, and what they write never
    // makes the server grow.
    bool sinkFrames = false;

    // Faults.
    // Above 0: the TCP frame port is a listener that comes and goes, listening only this
    // many microseconds of every millisecond and closing as soon as it took a connection
    // (the connections it took are served on); its other listeners are not opened.
    int blinkUs = 0;
    int readDelayMs = 0;  // every frame read answers this late
    bool fastAckFails = false;
    std::string fastAckError;  // every fast-acknowledge read fails with this text
    int closeAfter = -1;       // a connection is closed after this many replies
    // Frame read replies stop after this many bytes; the connection stays open until the
    // client leaves.
    long long stallAfter = -1;
    // Above 0: the frame read of this number (counted from 1 over every connection) is not
    // answered at all, and its connection stays open until the client leaves; the reads
    // before and after it are answered. A client that reads in turn is then known to wait
    // in that very read.
    long long stallRead = -1;
    int trickleMs = 0;  // frame read replies go out one byte every this many ms
    // Every frame read reply is followed by this many bytes ('E') more, sent late: in the
    // same write as the connection's next reply, so that they reach the client after
    // its next request.
    std::size_t extraBytes = 0;
};

// Byte `i` of frame `k` (counted from 0) of a seeded clip.
inline char frameContent(int k, std::size_t i) {
    return static_cast<char>(i * 131 + static_cast<std::size_t>(k) * 7 + 1);
}

}  // namespace Vantle::test
