// The frame channel of the test server: the frame port over TCP (and its local socket
// file with --frame-socket) serving every method of the data protocol from a FrameStore,
// the second frame port of the daemon that "ReadAheadRedirect" names (--redirect-port),
// and the faults of FrameOptions. Every request is written to the request log before it
// is handled, as
//   "frame <n>/tcp/<local address> <method> <argument> <size> [<more fields>]"
// ("redirect" for the second port, "<n>/local" over a socket file); the more fields are
// the size texts that follow the head and the parameter bytes.
//
// Threads of its own: one accepts on every listener (with --frame-port-blinks it also
// opens and closes the frame port's, and with --redirect-away-after it takes the second port
// away and back), one serves each connection with blocking I/O. Made and destroyed by the
// thread of the server's loop; the destructor closes the listeners and the connections and
// joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameStore.h"
#include "NodePort.h"
#include "RequestLog.h"
#include "TestServerOptions.h"
#include "TestServerState.h"

namespace Vantle::test {

class FramePort {
public:
    // Binds the ports (0: any free port), puts the frame port into the server's
    // descriptions, gives each daemon a redirection names a node port of its own in the
    // loop of `node`, and starts accepting; check isValid.
    FramePort(const TestServerOptions& options, TestServerState& state, NodePort& node);
    ~FramePort();
    FramePort(const FramePort&) = delete;
    FramePort& operator=(const FramePort&) = delete;

    bool isValid() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    int port() const { return _port; }
    // -1 without --redirect-port.
    int redirectPort() const { return _redirectPort; }
    // The port that never accepts; -1 without --redirect-unaccepting.
    int unacceptingPort() const { return _unacceptingPort; }
    // The second port, when --redirect-away-after took it away, listens again now rather
    // than when --redirect-away-ms is over (SIGUSR1); otherwise nothing changes.
    void bringBack();

private:
    struct Listener {
        int fd = -1;  // -1 while the port is away
        bool redirect = false;
        std::string path;  // a socket file's, empty for TCP
    };
    struct Connection {
        int fd = -1;  // -1 once its thread closed it
        bool redirect = false;
        std::thread thread;
    };
    // Where --redirect-away-after has brought the second port.
    enum class Away { Never, Asked, Away, Back };
    class Session;

    // The frames of the seeded clips, into the store.
    void seed(const TestServerOptions& options, TestServerState& state);
    // A listening TCP socket of the frame port's shape (openTcpListener); the bound port in
    // `port`.
    bool listenTcp(int& port, bool redirect);
    // Whether the second port answers the request it has just read; the one that makes it
    // go away is not answered, and returns once the port no longer listens and its
    // connections are closed.
    bool redirectAnswers();
    // Counts a frame read just received: false for the one --frame-stall-read leaves
    // unanswered.
    bool frameReadAnswered();
    // The accepting thread's part of going away and coming back (under _mutex): the wait
    // until the port listens again, -1 when it is not away.
    int followAwayNoLock();
    // Wakes the accepting thread, which looks at its listeners again.
    void wakeAcceptor();
    // A TCP port on every IPv4 address that never accepts a connection: its queue holds one
    // connection of its own, never accepted, so that the kernel drops every further
    // connection request unanswered, as a filtered port does. The bound port in `port`.
    bool listenUnaccepting(int& port);
    // A listening socket file at the path, replacing only a stale one.
    bool listenLocal(const std::string& path, bool redirect);
    void acceptLoop();
    // The accept loop of --frame-port-blinks: the frame port's listener comes and goes.
    void blinkLoop();
    // Accepts a connection of the listener and serves it on a thread of its own;
    // `thenClose` closes the listener right after the accept.
    void take(Listener& listener, bool thenClose);
    void serve(Connection* connection, bool redirect, std::string source);
    void log(bool redirect, const std::string& source, const std::string& line);

    const TestServerOptions& _options;
    FrameStore _store;
    // The description "ReadAheadRedirect" sends for each redirected frame.
    std::vector<std::pair<std::string, std::string>> _redirectRecords;
    std::string _error;
    int _port = -1;
    int _redirectPort = -1;
    int _unacceptingPort = -1;
    // The port that never accepts and the connection that fills its queue.
    int _unaccepting[2] = {-1, -1};
    std::vector<Listener> _listeners;
    int _stopPipe[2] = {-1, -1};
    std::thread _acceptor;
    std::mutex _mutex;  // the connections, the numbering and the listeners' going away
    std::list<Connection> _connections;
    unsigned _accepted = 0;
    std::atomic<long long> _redirectRequests{0};
    // The frame reads received, over every connection (--frame-stall-read).
    std::atomic<long long> _frameReads{0};
    Away _away = Away::Never;
    std::chrono::steady_clock::time_point _backAt;
    std::condition_variable _awayChanged;
    std::mutex _logMutex;
    std::unique_ptr<RequestLog> _log;
};

}  // namespace Vantle::test
