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
// Switches: the table in TestServerOptions.cpp names each with its help and default
// (`vantle_test_server --help` prints it); what each causes is told at its field in
// TestServerOptions.h and FrameOptions.h. Ports of 0 mean any free port; the ports
// actually bound are read back from the server, so tests never race on a port.
//
// Ready line: when every port is bound and the first announcement is queued the server
// prints one line on standard output, "vantle_test_server ready node=<port>
// discovery=<port> frame=<port> redirect=<port>" (redirect=-1 without --redirect-port),
// followed by " unaccepting=<port>" with --redirect-unaccepting (the port that never
// accepts); port() reads any key of the line, so that a key added to it needs no change
// here. Its messages go to standard error.
//
// Request log: one line per request received, written before the request is handled:
//   "node <connection> <request line>"   the line as received, without its line feed;
//                                        connections are numbered from 1 in accept order
//                                        (those of the redirections' daemons among them)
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
// What is held back: SIGUSR1 (sendLateReplies(), bringRedirectPortBack()) sends every
// reply that --reply-delay-ms holds back at once, so that a test may hold a client inside
// a call for as long as it looks, and brings back the redirect port that
// --redirect-away-after took away, so that a test may look at it away for as long as it
// needs.
//
// Restart: restart() stops the server and starts a new process of it with the same
// switches on the ports the first one bound, as the same server (its storage ID and
// display name kept), appending to the same request log, whose connection numbers then
// count from 1 again.
//
// One thread at a time per object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// How a server is started as another user of the host: the command that runs the
// program following it as that user (LocalUser::launcher()), and the user, who is to
// write the request log.
struct TestServerLauncher {
    explicit TestServerLauncher(std::vector<std::string> command, uid_t uid, gid_t gid)
        : command(std::move(command)), uid(uid), gid(gid) {}

    std::vector<std::string> command;
    uid_t uid;
    gid_t gid;
};

class TestServer {
public:
    // Starts the server with these switches (a request log in a temporary directory is
    // added unless they name one) and the environment changes ("NAME=value" sets, "NAME"
    // removes), and waits up to `startTimeoutMs` for its ports line.
    explicit TestServer(const std::vector<std::string>& switches = {},
                        const std::vector<std::string>& envChanges = {},
                        int startTimeoutMs = 30000);
    // The same, the server started through `launcher`.
    TestServer(const TestServerLauncher& launcher, const std::vector<std::string>& switches,
               const std::vector<std::string>& envChanges = {}, int startTimeoutMs = 30000);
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

    // Waits up to timeoutMs until a connection request to the port that never accepts
    // (--redirect-unaccepting) waits unanswered: a client of this network namespace is
    // inside its connect there, which no request log can tell. False when none came.
    bool waitForUnansweredConnect(int timeoutMs = 10000) const;

    // SIGTERM, then a wait of up to timeoutMs (SIGKILL after it). The wait status, or -1
    // when no server runs. Repeated calls give the first status.
    int stop(int timeoutMs = 10000);
    // Sends every reply held back by --reply-delay-ms now (those of requests still to come
    // are held as before); false when no server runs. The server acts on it soon after,
    // between two requests.
    bool sendLateReplies();
    // The same signal: the redirect port that --redirect-away-after took away listens
    // again soon after (waitForListener tells when), however long --redirect-away-ms is;
    // false when no server runs.
    bool bringRedirectPortBack();
    // Waits up to timeoutMs until a TCP socket of this network namespace listens on
    // `port`; false when none did.
    bool waitForListener(int port, int timeoutMs = 10000) const;
    // SIGKILL: the server stops without a word on the network. The wait status.
    int kill();
    // stop() unless it was stopped, then the server again, as told above; started() and
    // error() tell how its start went. `extraSwitches` follow the first ones (a switch
    // given twice takes its last value).
    bool restart(const std::vector<std::string>& extraSwitches = {});

    // The path of the server program.
    static std::string programPath();

private:
    void start(const std::vector<std::string>& switches);
    int waitForExit(int timeoutMs);

    std::unique_ptr<TestServerLauncher> _launcher;
    std::vector<std::string> _switches;
    std::vector<std::string> _envChanges;
    int _startTimeoutMs;
    // The first process's, which a restart keeps.
    pid_t _firstPid = -1;
    pid_t _pid = -1;
    int _status = -1;
    bool _started = false;
    std::string _error;
    std::string _logDir;
    std::string _logPath;
    std::map<std::string, int> _ports;
};

}  // namespace Vantle::test
