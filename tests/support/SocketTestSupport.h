// Small fixtures of the socket tests and benchmarks: connected loopback TCP and local
// socket pairs, listeners, and a thread-safe stopwatch.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CoIoDescriptor.h"
#include "StringUtil.h"

namespace Vantle::test {

// The text a descriptor keeps as its last error for an errno value.
inline std::string textOf(int error) {
    return StringUtil::errnoText(error);
}

// The resolver's own text for a host name that does not resolve, as a connect asks it
// (in the loopback namespace no name server can be reached).
inline std::string resolverText(const char* host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &list);
    if (list != nullptr)
        ::freeaddrinfo(list);
    if (rc == EAI_SYSTEM)
        return textOf(errno);
    return rc != 0 ? ::gai_strerror(rc) : "resolves";
}

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : _fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd = -1) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd = -1;
};

// Limits this process to `limit` descriptors and takes every one left, so that the next
// that the code under test asks for fails with EMFILE; they are free again when the
// vector goes. Only in a child process of the test's own. In the sanitizer build, run the
// code under test once before: the first check of each polymorphic type that the
// undefined-behaviour sanitizer makes writes the type's table into a pipe, and with no
// descriptor left it reports a sound object as having an "invalid vptr" and ends the
// process.
inline std::vector<Fd> useUpDescriptors(rlim_t limit) {
    const rlimit lowered{limit, limit};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    std::vector<Fd> taken;
    for (rlim_t i = 0; i < 2 * limit; ++i) {
        Fd fd(::dup(0));
        if (fd.get() < 0) {
            break;
        }
        taken.push_back(std::move(fd));
    }
    return taken;
}

// A listening TCP socket on 127.0.0.1 at a port the system chooses, or at `at`, which it
// shares with the connections still closing of a process that listened there.
inline Fd listenLoopback(int backlog = 16, int* port = nullptr, int at = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(at));
    const int on = 1;
    if (at != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Fd();
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return Fd();
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    if (port != nullptr) {
        *port = ntohs(address.sin_port);
    }
    return fd;
}

// Why this machine has no IPv6 loopback (no IPv6 socket, or no ::1 to bind), "" when it
// has one: for a test of IPv6 to skip.
inline std::string whyNoIPv6Loopback() {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return "no IPv6 socket: " + textOf(errno);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "no IPv6 loopback address (::1): " + textOf(errno);
    return "";
}

// Two connected TCP sockets over loopback (blocking, TCP_NODELAY).
inline std::pair<Fd, Fd> tcpPair() {
    int port = 0;
    Fd listener = listenLoopback(4, &port);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return {};
    }
    Fd server(::accept(listener.get(), nullptr, nullptr));
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return {std::move(client), std::move(server)};
}

// Two connected local stream sockets.
inline std::pair<Fd, Fd> localPair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return {};
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// A listening local socket at `path`.
inline Fd listenLocal(const std::string& path, int backlog = 4) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return Fd();
    }
    return fd;
}

// True when `fd` becomes readable within `ms`.
inline bool readableWithin(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// A connection to 127.0.0.1 at `port`, made within `ms`: once made it is in the queue of
// the listener there, accepted or not. An invalid Fd when it is refused, fails or is not
// made in time (a listener with no room in its queue drops the request unanswered), with
// the reason in `why`.
inline Fd connectWithin(int port, int ms, std::string& why) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        why = "cannot make a socket to connect to " + target + ": " + textOf(errno);
        return Fd();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        why = "cannot connect to " + target + ": " + textOf(errno);
        return Fd();
    }
    // Made once writable with no error pending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        why = ready == 0 ? "no connection to " + target + " within " + std::to_string(ms) + " ms"
                         : "cannot wait for the connection to " + target + ": " + textOf(errno);
        return Fd();
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        why = "cannot connect to " + target + ": " + textOf(error);
        return Fd();
    }
    return fd;
}

// connectWithin to `listener`, which listens on 127.0.0.1 at `port`, and then until the
// connection is in its queue (the listener reads as readable), each within `ms`: a
// connection made at the client's end may not be queued yet when the next one comes.
inline Fd queueWithin(int listener, int port, int ms, std::string& why) {
    Fd fd = connectWithin(port, ms, why);
    if (fd.get() >= 0 && !readableWithin(listener, ms)) {
        why = "the connection to 127.0.0.1:" + std::to_string(port) +
              " is not in its listener's queue within " + std::to_string(ms) + " ms";
        return Fd();
    }
    return fd;
}

// A listener on 127.0.0.1 whose accept queue is full: the system drops every further
// connection request, so a connect to `port` never completes and waits for its own
// time-out. `queued` is the connection that fills the queue.
struct FullListener {
    Fd listener;
    Fd queued;
    int port = 0;
};

inline FullListener fullListener() {
    FullListener full;
    // A backlog of 0 holds one connection.
    full.listener = listenLoopback(0, &full.port);
    std::string why;
    full.queued = queueWithin(full.listener.get(), full.port, 10000, why);
    if (full.listener.get() < 0 || full.queued.get() < 0)
        return {};
    return full;
}

inline bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes every byte of the pieces, which move on as they go; signals do not end it.
inline bool writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        size_t moved = static_cast<size_t>(n);
        while (count > 0 && moved >= pieces->iov_len) {
            moved -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + moved;
            pieces->iov_len -= moved;
        }
    }
    return true;
}

inline bool readAll(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::read(fd, p, length);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// CPU time the calling thread has used, in milliseconds: a wait that spins shows here.
inline double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace Vantle::test
