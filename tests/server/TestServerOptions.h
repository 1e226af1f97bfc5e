// What the test server is told on its command line: who it says it is, where it listens,
// and the faults it causes on purpose. A plain value, filled by parse() from the one table
// of switches (testServerSwitches(), in TestServerOptions.cpp), which alone names each
// switch, its argument, its help and its default; `vantle_test_server --help` prints it.
//
// A new switch is one row of that table and its effect: a field here (or in FrameOptions)
// read by the channel that causes it.
#pragma once

#include <functional>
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
    // The one data address (where frames go) the description names instead of those
    // above, which stay its metadata addresses; empty: the same as those.
    std::string dataAddress;
    // Every discovery datagram goes from each address the description names, that one
    // first in it, and "GetDaemonInfo" names the address it was asked at first: a server
    // with an interface on each of several networks.
    bool announceEachAddress = false;
    // Every discovery datagram goes from this address of the host, whatever addresses it
    // names (empty: from those it names): a forger on the server's host.
    std::string announceFrom;
    std::string hostName;  // empty: this machine's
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
    // The node and frame ports' listeners take a connection only once its first byte has
    // come (TCP_DEFER_ACCEPT): until then the server's end of it is half-open.
    bool deferAccept = false;
    // How long such a listener waits for the first byte before it takes the connection.
    static constexpr int kDeferAcceptSec = 30;
    // The node and frame ports listen on [::] with IPV6_V6ONLY off, one socket for IPv6
    // and IPv4 alike; the server does not start where that cannot be.
    bool dualStack = false;
    FrameOptions frames;
    bool discovery = true;
    // A client under test must use the same port ([SelfDiscovery] Port of its network.cfg);
    // 0 binds a port no other socket holds.
    int discoveryPort = 0;
    std::string discoveryGroup = "224.0.0.1";
    std::string requestLog;  // empty: none

    // Faults of the node port.
    // The server's own methods ("GetDaemonInfo", "GetDaemonList", the node methods; never
    // "_login" or "_ping") answer this late, while the server keeps serving others.
    int replyDelayMs = 0;
    std::set<std::string> delayedMethods;  // empty: every method of the server's own
    // A connection is closed unanswered when its request number dropAfter + 1 after
    // "_login" arrives (0: right after the login); the request is logged, and requests
    // that came in the same read with it are not answered either. Below 0: never.
    int dropAfter = -1;
    int dropConnections = -1;    // only the first this many are dropped; below 0: every one
    std::string wrongStorageId;  // "GetDaemonInfo" names it; discovery keeps the real one
    // "GetDaemonInfo" / "GetDaemonList" answer a line longer than a remote-call line may be.
    bool oversizedReply = false;
    bool oversizedDaemonList = false;
    int daemonCountLie = -1;  // the "Count" of "GetDaemonList"; below 0: the true count
    // Node method -> the reply it gives, whatever it is asked (each node method exists from
    // the protocol version that brought it, NodeMethods.h).
    std::map<std::string, std::string> replyWith;
    // Node method -> a text it answers that many times over, after its replyWith text if it
    // has one: a reply of many MiB that no command line could carry.
    struct RepeatedReply {
        long long count = 0;
        std::string text;
    };
    std::map<std::string, RepeatedReply> replyRepeat;
    // Node method -> a text: the method fails with "Failed on purpose" when its parameter
    // (as received) holds that text; every time when the text is empty.
    std::map<std::string, std::string> failRequests;

    // Servers "GetDaemonList" names besides the announced ones: storage ID -> address, a
    // server of this one's ports that is never announced nor answers a FIND (the list's
    // word about another host).
    std::map<std::string, std::string> listedServers;
    // The path of a network namespace (/proc/PID/ns/net) the server runs in, entered
    // before any socket is made: a host of its own on a test's virtual network.
    std::string networkNamespace;

    // Discovery at scale.
    // More servers on this one's address and ports, named "<storage-id>-<i>" and
    // "<display-name>-<i>" (i from 0, four digits at least) in the announcements, the
    // answers to FIND and "GetDaemonList".
    int simulateServers = 0;
    // The first of the addresses the simulated servers name, one each, counting up, from
    // which each announces itself as a host of its own (empty: all the server's own):
    // other hosts', so that they are not taken for servers of this host on this one's port.
    std::string simulateAddress;
    int announceEveryMs = 0;  // 0: once, at start
    // Datagrams sent at once, then a pause, so that a receiver on lo keeps up.
    int announceBurst = 16;
    int announceGapMs = 5;
    bool silentExit = false;  // no REMOVE_SERVER at stop (a server that died)
    // The node tree grown to this many nodes (NodeTree::grow); 0: the fixture alone.
    int generateNodes = 0;
    // A chain of this many folders under "reel", each the parent of the next
    // (NodeTree::addChain); 0: none.
    int chainDepth = 0;

    // The demo tree beside the fixture (NodeTree.h), for the tour of the tools.
    bool demo = false;

    // The usage text was asked for.
    bool help = false;

    // The reply `method` is made to give whatever it is asked (replyWith, replyRepeat);
    // false when it answers as the server would.
    bool cannedReply(const std::string& method, std::string& reply) const;

    // Whether `method` answers late.
    bool isDelayed(const std::string& method) const;

    // Reads the command line by the table of switches; false with `error` set, naming the
    // switch (the usage is the caller's).
    bool parse(const std::vector<std::string>& args, std::string& error);
    // The usage text, made from the table: every switch with its help and default.
    static std::string usage();
};

// One switch of the test server.
struct TestServerSwitch {
    const char* name;       // "--node-port"
    const char* argument;   // what follows it in the usage ("N"); nullptr: a flag
    const char* help;       // what it does, in one line
    const char* byDefault;  // the behaviour without it; nullptr: none to say (flags)
    // Applies the argument (empty for a flag); false when the argument is not valid.
    std::function<bool(TestServerOptions&, const std::string&)> apply;
};

// A titled group of switches, in the order the usage lists them.
struct TestServerSwitchGroup {
    const char* title;
    std::vector<TestServerSwitch> switches;
};

// The one table of the test server's switches.
const std::vector<TestServerSwitchGroup>& testServerSwitches();

}  // namespace Vantle::test
