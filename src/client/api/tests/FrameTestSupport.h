// Fixtures of the data-path tests and benchmark: a description manager and descriptions
// of daemons, a scripted peer that answers the client with exact bytes and records what
// it was sent, and readers of the test server's frame request log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoException.h"
#include "SocketTestSupport.h"
#include "TestServerProcess.h"
#include "connection/VantleDaemonInfoMgr.h"
#include "discovery/VantleDaemonInfo.h"

namespace Vantle::test {

// The text of the CoException that `action` throws, or "no exception".
template <class Action>
std::string failure(Action action) {
    try {
        action();
    } catch (const CoException& e) {
        return e.what();
    }
    return "no exception";
}

// A manager holding one description; counts the times it was told it may be stale.
class TestDaemon : public VantleDaemonInfoMgr {
public:
    TestDaemon() = default;
    explicit TestDaemon(const VantleDaemonInfo& info) : info(info) {}

    void invalidate() override { ++invalidated; }
    const VantleDaemonInfo* getDaemonInfo() override { return missing ? nullptr : &info; }
    const char* lastError() const override { return error.c_str(); }

    VantleDaemonInfo info;
    bool missing = false;
    std::string error;
    std::atomic<int> invalidated{0};
};

// A node port this process listens on for its whole life, as a server's remote calls
// would have reached it: frames go to a port of this host only when its listener's user
// listens on the daemon's node port too.
inline int nodePortOfThisProcess() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// A daemon reached by TCP at `address` and `port`: its metadata address is no address of
// this host, so it never counts as local; its node port is this process's.
inline VantleDaemonInfo remoteDaemon(const char* address, int port,
                                     const char* database = "PELIX") {
    VantleDaemonInfo info;
    info.setNodePort(nodePortOfThisProcess());
    info.setMetadataIP(0, "192.0.2.1");
    info.setDataIP(0, address);
    info.setFramePort(port);
    info.setDatabase(database);
    info.setDisplayName("test daemon");
    info.setStorageId("test-storage");
    return info;
}

// A daemon of this host: its frame socket file is looked for first, and used when the
// process behind it serves `nodePort` on this host.
inline VantleDaemonInfo localDaemon(int port, const std::string& database,
                                    int nodePort = VantleDaemonInfo::kDefaultNodePort) {
    VantleDaemonInfo info;
    info.setNodePort(nodePort);
    info.setMetadataIP(0, "127.0.0.1");
    info.setDataIP(0, "127.0.0.1");
    info.setFramePort(port);
    info.setDatabase(database.c_str());
    info.setDisplayName("local test daemon");
    info.setStorageId("local-storage");
    return info;
}

// A database name of this process alone, so that socket files of parallel tests (in other
// namespaces, on the same file system) never meet.
inline std::string uniqueDatabase(const char* stem) {
    static std::atomic<int> counter{0};
    return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// A TCP socket bound to a loopback address but not listening: connections to it are
// refused until listen() is called on it, and the port stays the test's meanwhile.
inline Fd boundNotListening(const char* address, int& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    socklen_t length = sizeof in;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0)
        return Fd();
    port = ntohs(in.sin_port);
    return fd;
}

// The bytes of a text with its NUL, as the data protocol writes texts.
inline std::string field(const std::string& text) {
    return text + '\0';
}

// A peer on a loopback port that plays a script: for each step it reads exactly as many
// bytes as the step expects (recording them), then sends the step's reply, and closes the
// connection after the steps that say so (the next step then waits for a new connection).
// A step may also take a new connection while the old one stays open. Every wait is
// bounded.
class ScriptedPeer {
public:
    struct Step {
        std::string expect;  // what the client sends (its length is what is read)
        std::string reply;   // sent after the request
        bool close = false;  // close the connection after the reply
        bool fresh = false;  // read from a new connection, keeping the old one open
    };

    // `port` 0: any free port.
    explicit ScriptedPeer(std::initializer_list<Step> steps, const char* address = "127.0.0.1",
                          int port = 0)
        : _steps(steps) {
        _listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        const int on = 1;
        ::setsockopt(_listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t length = sizeof in;
        if (::bind(_listener.get(), reinterpret_cast<sockaddr*>(&in), length) != 0 ||
            ::listen(_listener.get(), 8) != 0 ||
            ::getsockname(_listener.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) {
            return;
        }
        _port = ntohs(in.sin_port);
        _thread = std::thread([this] { run(); });
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ~ScriptedPeer() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

    int port() const { return _port; }
    // What each step received, as far as the script got.
    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _received;
    }
    int connections() const { return _connections; }
    // Waits up to 10 s until the peer has accepted `count` connections.
    bool waitForConnections(int count) const {
        for (int i = 0; i < 2000 && _connections < count; ++i)
            sleepMs(5);
        return _connections >= count;
    }
    // Waits up to 10 s until the script has played every step.
    bool finished() const {
        for (int i = 0; i < 2000 && !_done; ++i)
            sleepMs(5);
        return _done;
    }

private:
    static void sleepMs(int ms) {
        timespec ts{0, ms * 1000000L};
        nanosleep(&ts, nullptr);
    }

    // poll in slices so that the destructor ends a wait; false after 10 s or on stop.
    bool waitFor(int fd, short events) const {
        for (int slice = 0; slice < 200 && !_stop; ++slice) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    void run() {
        Fd connection;
        std::vector<Fd> kept;
        for (const Step& step : _steps) {
            if (step.fresh && connection.get() >= 0)
                kept.push_back(std::move(connection));
            if (connection.get() < 0) {
                if (!waitFor(_listener.get(), POLLIN))
                    return;
                connection = Fd(::accept(_listener.get(), nullptr, nullptr));
                ++_connections;
            }
            std::string got;
            while (got.size() < step.expect.size()) {
                if (!waitFor(connection.get(), POLLIN))
                    break;
                char buffer[65536];
                const ssize_t n =
                    ::recv(connection.get(), buffer,
                           std::min(sizeof buffer, step.expect.size() - got.size()), 0);
                if (n <= 0)
                    break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(_mutex);
                _received.push_back(got);
            }
            if (got.size() != step.expect.size())
                return;
            if (!writeAll(connection.get(), step.reply.data(), step.reply.size()))
                return;
            if (step.close)
                connection.reset();
        }
        _done = true;
        // Holds the last connection open until the test ends.
        while (!_stop)
            sleepMs(5);
    }

    std::vector<Step> _steps;
    Fd _listener;
    int _port = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    std::vector<std::string> _received;
};

// One request of the frame channel as the test server logged it.
struct FrameRequest {
    std::string channel;    // "frame" or "redirect"
    std::string transport;  // "tcp" or "local"
    std::string address;    // the local address of a TCP connection
    std::string connection;
    std::string line;  // the request's fields

    std::string method() const { return line.substr(0, line.find(' ')); }
};

inline std::vector<FrameRequest> frameRequests(const TestServer& server) {
    std::vector<FrameRequest> result;
    for (const LoggedRequest& logged : server.requests()) {
        if (logged.channel != "frame" && logged.channel != "redirect")
            continue;
        FrameRequest request;
        request.channel = logged.channel;
        std::istringstream source(logged.source);
        std::getline(source, request.connection, '/');
        std::getline(source, request.transport, '/');
        std::getline(source, request.address, '/');
        request.line = logged.line;
        result.push_back(request);
    }
    return result;
}

inline std::vector<std::string> frameLines(const TestServer& server) {
    std::vector<std::string> lines;
    for (const FrameRequest& request : frameRequests(server))
        lines.push_back(request.line);
    return lines;
}

// "<channel> <fields>" of each frame request: which port of the server it came to.
inline std::vector<std::string> channelLines(const TestServer& server) {
    std::vector<std::string> lines;
    for (const FrameRequest& request : frameRequests(server))
        lines.push_back(request.channel + " " + request.line);
    return lines;
}

}  // namespace Vantle::test
