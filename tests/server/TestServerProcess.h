// Starts the project's test server (the program vantle_test_server of this directory) as
// a child process for one test, waits until it has bound its ports, reads the requests it
// logged, and stops it when destroyed. Link vantle_test_server_support.
//
//     Vantle::test::TestServer server({"--database", "PELIX", "--storage-id", "S1"});
//     ASSERT_TRUE(server.started()) << server.error();
//     rcAPI client;
//     client.connect("127.0.0.1", server.nodePort(), 5000);
//     ...
//     EXPECT_EQ(server.methods(), (std::vector<std::string>{"_login", "GetDaemonInfo"}));
//
// Run it only inside the loopback namespace (scripts/netns-run); the server announces
// itself on the multicast group over lo.
//
// Switches (vantle_test_server --help lists them too). Ports of 0 mean any free port; the
// ports actually bound are read back from the server, so tests never race on a port.
//   --node-port N             the remote-call port (default 0)
//   --discovery-port N        the UDP port of discovery on the group (default 0); the
//                             client under test must use the same port ([SelfDiscovery]
//                             Port in its network.cfg)
//   --discovery-group ADDR    the multicast group (default 224.0.0.1)
//   --no-discovery            no discovery socket; the ports line says discovery=0
//   --address IP              the address the description names (default 127.0.0.1)
//   --extra-address IP        a further address the description names after it, as a
//                             metadata and a data address (repeatable; never used to send)
//   --database NAME           (default PELIX)
//   --storage-id ID           (default "vts-" and the server's process ID)
//   --display-name NAME       (default "Test server " and the process ID)
//   --host-uuid UUID          (default empty)
//   --protocol-version A.B.C.D  the version in the description (default 2023.3.0.226)
//   --described-node-port N   the node port the descriptions name instead of the bound one
//   --described-frame-port N  the same of the frame port (a server behind a forwarder,
//                             such as the fault proxy, names the forwarder's ports)
//   --frame-port N            the frame port (TCP, every IPv4 address) that the server
//                             serves and its description names (default 0)
// Faults:
//   --reply-delay-ms N        the server's own methods ("GetDaemonInfo", "GetDaemonList",
//                             later the node methods; never "_login" or "_ping") answer N
//                             ms late; the server keeps serving other connections meanwhile
//   --delay-method NAME       only NAME is delayed (repeatable)
//   --drop-after N            a connection is closed, unanswered, when its request number
//                             N+1 after "_login" arrives (0: right after the login); it
//                             is logged; requests that came in the same read with it
//                             are not answered either
//   --drop-connections K      only the first K connections that reach that limit are
//                             dropped (default: every one)
//   --wrong-storage-id ID     "GetDaemonInfo" answers with ID; discovery keeps the real one
//   --oversized-reply         "GetDaemonInfo" answers a line longer than a remote-call line
//                             may be
//   --oversized-daemon-list   "GetDaemonList" answers a line longer than a remote-call line
//                             may be
//   --daemon-count-lie N      the "Count" of "GetDaemonList" says N, whatever it holds
//   --reply-with METHOD=TEXT  the node method METHOD answers TEXT, whatever it is asked
//                             (repeatable); the node methods exist from the protocol
//                             version that brought each (NodeMethods.h)
//   --fail-request METHOD=TEXT  the node method METHOD fails with "Failed on purpose" when
//                             its parameter (as received) holds TEXT, every time when
//                             TEXT is empty (repeatable, one TEXT per method)
// Scale:
//   --simulate-servers N      N more servers on this one's address and ports, each with the
//                             storage ID "<storage-id>-<i>" and the display name
//                             "<display-name>-<i>" (i from 0, four digits at least): in
//                             the announcements, the answers to FIND and "GetDaemonList"
//   --simulate-address IP     the address the simulated servers name (default: the
//                             server's): another host's, they are not taken for servers
//                             of this host that answer on the server's port
//   --announce-every-ms N     announces again every N ms (default: once, at start)
//   --announce-burst N        datagrams sent at once before a pause (default 16)
//   --announce-gap-ms N       that pause (default 5), so that a receiver on lo keeps up
//   --silent-exit             no REMOVE_SERVER at stop (a server that died)
//   --generate-nodes N        the node tree grown to N nodes (NodeTree.h)
//   --request-log PATH        where the requests go (the launcher sets it)
// Tree:
//   --demo                    a small demo production beside the fixture (NodeTree.h), its
//                             clip's frames filled (the tour of the tools, scripts/tour)
// Frames (FramePort.h; every data method served from memory: frames written are read back,
// files pushed are streams to read and pull):
//   --frame-socket            each frame port also listens on its local socket file
//                             (/var/tmp/korb/msgq.vl.<database>.<port>, removed at stop);
//                             give such a server a database name of the test's own
//   --sink-frames             frames written are thrown away; every frame reads as zeros of
//                             the size asked (long runs that must not make the server grow)
//   --redirect-port N         a second frame port (0: any free port), of the daemon that
//                             "ReadAheadRedirect" names
//   --redirect-frame ID=ADDR  "ReadAheadRedirect" of frame ID names that daemon at ADDR
//                             (empty: --address) (repeatable); other frames: "0";
//                             ID=ADDR:PORT names a daemon at frame port PORT instead
//   --fast-ack-error TEXT     every fast-acknowledge read fails with TEXT behind the prefix
//   --frame-close-after N     a frame connection is closed after N replies
//   --frame-stall-after N     frame read replies stop after N bytes; the connection stays
//                             open until the client leaves
//   --frame-delay-ms N        every frame read answers N ms late
//   --frame-trickle-ms N      frame read replies go out one byte every N ms
//   --frame-extra-bytes N     every frame read reply is followed by N bytes 'E' more, sent
//                             late: in the one write of the connection's next reply, so
//                             that they reach the client after its next request
//   --seeded-clip ID=FRAMESxBYTES  a clip "ID" (its name too) under "lib 1" whose format's
//                             frame buffer size is BYTES, with FRAMES frames that hold
//                             BYTES bytes each from the start (FrameOptions.h,
//                             frameContent) and paths "/media/ID/f<k>.dpx" (repeatable)
//
// Ready line: when every port is bound and the first announcement is queued the server
// prints one line on standard output, "vantle_test_server ready node=<port>
// discovery=<port> frame=<port> redirect=<port>" (redirect=-1 without --redirect-port;
// later issues may add keys); its messages go to standard error.
//
// Request log: one line per request received, written before the request is handled:
//   "node <connection> <request line>"   the line as received, without its line feed;
//                                        connections are numbered from 1 in accept order
//   "discovery <ip>:<port> <datagram>"   a datagram of the discovery socket
//   "frame <n>/tcp/<ip> <fields>"        a request of the frame port ("redirect" for the
//   "frame <n>/local <fields>"           second one): connections numbered from 1, the
//                                        local address of a TCP one; the fields are the
//                                        head's (method, argument, size), then the size
//                                        texts and parameter bytes that follow it
// Bytes below 0x20, 0x7f and the backslash are written as \xNN; a line is cut after
// 64 KiB with " [cut]".
//
// Stop: SIGTERM (the destructor, stop()) makes the server send its REMOVE_SERVER
// datagrams (unless --silent-exit), close its ports and exit with 0; kill() is SIGKILL.
//
// One thread at a time per object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Vantle::test {

// One line of the request log.
struct LoggedRequest {
    std::string channel;  // "node" or "discovery"
    std::string source;   // the connection number, or the sender's "ip:port"
    std::string line;     // the request line or datagram, escaped as in the log

    // Node requests: the method (the third field of the line); discovery: empty.
    std::string method() const;
};

class TestServer {
public:
    // Starts the server with these switches (a request log in a temporary directory is
    // added unless they name one) and the environment changes ("NAME=value" sets, "NAME"
    // removes), and waits up to `startTimeoutMs` for its ports line.
    explicit TestServer(const std::vector<std::string>& switches = {},
                        const std::vector<std::string>& envChanges = {},
                        int startTimeoutMs = 30000);
    // stop().
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The ports line came; otherwise error() says why and the child is gone.
    bool started() const { return _started; }
    const std::string& error() const { return _error; }

    int nodePort() const { return port("node"); }
    int discoveryPort() const { return port("discovery"); }
    // A port of the ports line by its key, -1 when the line has none.
    int port(const std::string& key) const;
    pid_t pid() const { return _pid; }
    const std::string& requestLogPath() const { return _logPath; }

    // Every complete line of the request log so far.
    std::vector<LoggedRequest> requests() const;
    // The methods of the node requests, in order.
    std::vector<std::string> methods() const;
    // Waits up to timeoutMs until `done` holds for the log; false when it never did.
    bool waitForRequests(const std::function<bool(const std::vector<LoggedRequest>&)>& done,
                         int timeoutMs = 10000) const;

    // SIGTERM, then a wait of up to timeoutMs (SIGKILL after it). The wait status, or -1
    // when no server runs. Repeated calls give the first status.
    int stop(int timeoutMs = 10000);
    // SIGKILL: the server stops without a word on the network. The wait status.
    int kill();

    // The path of the server program.
    static std::string programPath();

private:
    int waitForExit(int timeoutMs);

    pid_t _pid = -1;
    int _status = -1;
    bool _started = false;
    std::string _error;
    std::string _logDir;
    std::string _logPath;
    std::map<std::string, int> _ports;
};

}  // namespace Vantle::test
