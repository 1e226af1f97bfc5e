// A TCP listener held by another process, for the tests of who took a connection: made in
// a forked child as root or as another user, listening on an address of either family
// (IPv6 only, or dual-stack), deferring its accept until data comes or not, and taking the
// connections in its queue never, at once, or one each time it is told. It may be handed
// over: made as root and then held by a process of another user (as a service manager
// hands a service its listener), with this process, its maker, keeping a copy too (as
// that manager does). Lives, with its connections, until the object goes. Make it as root
// where it runs as another user. One thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace Vantle::test {

class ListenerProcess {
public:
    enum class Accepts {
        Never,     // connections wait in its queue until it goes
        AtOnce,    // each is taken as it comes, and held
        WhenTold,  // one is taken each time accept() asks, and held
    };
    struct Options {
        const char* address = "127.0.0.1";  // numeric, IPv4 or IPv6 ("::" dual-stack)
        int port = 0;                       // 0: any
        bool v6Only = false;
        bool deferAccept = false;    // TCP_DEFER_ACCEPT: half-open until a byte comes
        uid_t maker = ::geteuid();   // who makes the socket
        uid_t holder = ::geteuid();  // who holds it from then on (accepting included)
        Accepts accepts = Accepts::Never;
        bool keptHere = false;  // this process makes it (it must be `maker`) and holds it too
        // The network namespace (/proc/PID/ns/net) it listens in: another host of a
        // VirtualNetwork, say. Null: this process's.
        const char* networkNamespace = nullptr;
    };

    explicit ListenerProcess(const Options& options) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!addressOf(options.address, options.port, address, length))
            return;
        // The copy this process keeps is this process's to make (it is its maker, in its
        // own namespace); the child inherits it.
        int made = -1;
        if (options.keptHere &&
            (options.maker != ::geteuid() || options.networkNamespace != nullptr ||
             (made = makeListener(options, address, length)) < 0))
            return;
        _kept = made;
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            // Async-signal-safe calls only: the test is threaded. The test's own sockets are
            // not this process's to hold.
            keepOnly({ready[1], go[0], made});
            if (options.networkNamespace != nullptr) {
                const int ns = ::open(options.networkNamespace, O_RDONLY | O_CLOEXEC);
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                    ::_exit(9);
            }
            int fd = made;
            if (fd < 0) {
                const bool asMaker = options.maker != ::geteuid();
                if (asMaker && ::setresuid(options.maker, options.maker, 0) != 0)
                    ::_exit(1);
                fd = makeListener(options, address, length);
                if (fd < 0)
                    ::_exit(2);
                if (asMaker && ::setresuid(0, 0, 0) != 0)
                    ::_exit(4);
            }
            if (options.holder != ::geteuid() &&
                ::setresuid(options.holder, options.holder, options.holder) != 0)
                ::_exit(5);
            const uint16_t port = portOf(address);
            if (::write(ready[1], &port, sizeof port) != sizeof port)
                ::_exit(6);
            char byte = 0;
            for (;;) {
                if (options.accepts == Accepts::Never) {
                    ::pause();
                    continue;
                }
                if (options.accepts == Accepts::WhenTold && ::read(go[0], &byte, 1) != 1)
                    ::_exit(0);
                const int taken = ::accept(fd, nullptr, nullptr);
                if (taken < 0)
                    ::_exit(7);
                if (options.accepts == Accepts::WhenTold &&
                    ::write(ready[1], &port, sizeof port) != sizeof port)
                    ::_exit(8);
            }
        }
        ::close(ready[1]);
        ::close(go[0]);
        _ready = ready[0];
        _go = go[1];
        uint16_t port = 0;
        _port = _pid > 0 && ::read(_ready, &port, sizeof port) == sizeof port ? port : 0;
    }
    ~ListenerProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        for (int fd : {_ready, _go, _kept}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;

    // Listening, as asked.
    bool ok() const { return _port != 0; }
    int port() const { return _port; }
    pid_t pid() const { return _pid; }
    // The copy this process holds (keptHere), -1 without one.
    int kept() const { return _kept; }
    // Takes one connection waiting in its queue (Accepts::WhenTold); true once it has.
    bool accept() const {
        uint16_t port = 0;
        return ::write(_go, "a", 1) == 1 && ::read(_ready, &port, sizeof port) == sizeof port;
    }

    // Closes every descriptor above standard error but those given (-1: none), as a child
    // just forked does that must hold only its own. Async-signal-safe.
    static void keepOnly(std::initializer_list<int> keep) {
        int kept[8];
        int count = 0;
        for (int fd : keep) {
            if (fd <= 2 || count == 8)
                continue;
            int i = count++;
            for (; i > 0 && kept[i - 1] > fd; --i)
                kept[i] = kept[i - 1];
            kept[i] = fd;
        }
        unsigned from = 3;
        for (int i = 0; i < count; ++i) {
            if (static_cast<unsigned>(kept[i]) > from)
                ::close_range(from, static_cast<unsigned>(kept[i]) - 1, 0);
            from = static_cast<unsigned>(kept[i]) + 1;
        }
        ::close_range(from, ~0u, 0);
    }

    // The socket address of a numeric address and port.
    static bool addressOf(const char* text, int port, sockaddr_storage& out, socklen_t& length) {
        out = {};
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof in;
            return true;
        }
        if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof in6;
            return true;
        }
        return false;
    }

private:
    static uint16_t portOf(const sockaddr_storage& address) {
        return ntohs(address.ss_family == AF_INET
                         ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                         : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    // A listening socket as the options ask, bound to `address` (its port then in it);
    // -1 when one cannot be made. System calls only.
    static int makeListener(const Options& options, sockaddr_storage& address, socklen_t& length) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        const int only = options.v6Only ? 1 : 0;
        const int deferSeconds = 30;
        if (fd < 0 ||
            (address.ss_family == AF_INET6 &&
             ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (options.deferAccept && ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                                                 sizeof deferSeconds) != 0) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    pid_t _pid = -1;
    int _ready = -1;
    int _go = -1;
    int _kept = -1;
    int _port = 0;
};

}  // namespace Vantle::test
