// The switches of the test server: who it says it is, where it listens, and the faults it
// causes on purpose. TestServerProcess.h lists them for the tests. A plain value.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FrameOptions.h"

namespace Vantle::test {

struct TestServerOptions {
    // Identity.
    std::string address = "127.0.0.1";
    std::vector<std::string> extraAddresses;  // named after it, in order
    std::string hostName;                     // empty: this machine's
    std::string database = "PELIX";
    std::string storageId;    // empty: "vts-<pid>"
    std::string displayName;  // empty: "Test server <pid>"
    std::string hostUUID;
    int version[4] = {2023, 3, 0, 226};

    // Channels; 0 is any free port.
    int nodePort = 0;
    int framePort = 0;
    // The ports the descriptions name instead of the bound ones (0: the bound ones), as a
    // server behind a forwarder (the fault proxy) names the forwarder's.
    int describedNodePort = 0;
    int describedFramePort = 0;
    FrameOptions frames;
    bool discovery = true;
    int discoveryPort = 0;
    std::string discoveryGroup = "224.0.0.1";
    std::string requestLog;

    // Faults of the node port.
    int replyDelayMs = 0;
    std::set<std::string> delayedMethods;  // empty: every method of the server's own
    int dropAfter = -1;                    // below 0: never
    int dropConnections = -1;              // below 0: every connection
    std::string wrongStorageId;
    bool oversizedReply = false;
    bool oversizedDaemonList = false;
    int daemonCountLie = -1;  // below 0: the true count
    // Node method -> the reply it gives, whatever it is asked.
    std::map<std::string, std::string> replyWith;
    // Node method -> a text: the method fails when its parameter holds that text.
    std::map<std::string, std::string> failRequests;

    // Discovery at scale.
    int simulateServers = 0;
    // empty: the server's own; else the first of the addresses the simulated servers name,
    // one each, counting up, from which each announces itself
    std::string simulateAddress;
    int announceEveryMs = 0;  // 0: once, at start
    int announceBurst = 16;
    int announceGapMs = 5;
    bool silentExit = false;
    // The node tree grown to this many nodes (NodeTree::grow); 0: the fixture alone.
    int generateNodes = 0;

    // The demo tree beside the fixture (NodeTree.h), for the tour of the tools.
    bool demo = false;

    // Whether `method` answers late.
    bool isDelayed(const std::string& method) const;

    // Reads the command line; false with `error` set (the usage is the caller's).
    bool parse(const std::vector<std::string>& args, std::string& error);
    // The usage text.
    static const char* usage();
};

}  // namespace Vantle::test
