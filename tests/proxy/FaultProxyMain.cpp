// vantle_fault_proxy: a TCP proxy on a loopback port that forwards to a target and causes
// faults on the way (latency with jitter, a bandwidth limit, slicing, a black hole, a
// reset or a close after N bytes). See FaultProxyProcess.h for its switches, its ready
// line and its control file. One thread, one poll loop: every wait in it is bounded, so
// that the proxy never hangs a test; it ends on SIGTERM or SIGINT, or after --max-life-sec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FaultSettings.h"

using Vantle::test::FaultSettings;

namespace {

// What one direction of one connection may hold before the proxy stops reading its source.
constexpr size_t kMaxQueued = 1 << 20;
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kMaxConnections = 256;
// The longest a pass of the loop sleeps: the control file and the clock are looked at
// this often.
constexpr int kMaxPollMs = 50;
constexpr int kConnectTimeoutMs = 2000;

volatile sig_atomic_t s_stop = 0;

void onStop(int) {
    s_stop = 1;
}

long long nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct Chunk {
    std::string bytes;
    size_t sent = 0;
    long long dueUs = 0;
};

// One direction of a connection: bytes read from `from`, waiting to go to `to`.
struct Direction {
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool sourceEnded = false;  // `from` gave its end; `to` is shut for writing once drained
    bool shut = false;
    long long nextWriteUs = 0;  // slicing gap and bandwidth
    double tokens = 0;
    long long refilledUs = 0;
};

struct Link {
    int client = -1;
    int target = -1;
    int targetPort = 0;  // of the --also-forward it came through; 0: the settings' target
    bool connecting = false;
    long long connectDeadlineUs = 0;
    Direction up;           // client to target
    Direction down;         // target to client
    long long counted = 0;  // bytes passed on since the start or the last change of faults
    bool holed = false;     // it met a black hole: nothing of it is ever passed on again
    bool dead = false;
};

// A listening socket and where its connections go (0: the settings' target port).
struct Listening {
    int fd = -1;
    int targetPort = 0;
};

class Proxy {
public:
    Proxy(std::vector<Listening> listeners, std::string controlPath, FaultSettings settings)
        : _listeners(std::move(listeners)),
          _controlPath(std::move(controlPath)),
          _settings(std::move(settings)) {}

    void run(long long endUs) {
        while (s_stop == 0 && nowUs() < endUs) {
            readControl();
            std::vector<pollfd> fds;
            for (const Listening& listener : _listeners)
                fds.push_back(
                    {listener.fd, _links.size() < kMaxConnections ? short(POLLIN) : short(0), 0});
            long long wakeUs = nowUs() + kMaxPollMs * 1000LL;
            for (const auto& link : _links)
                addPolls(*link, fds, wakeUs);
            // Microseconds: slices and bandwidth pace writes finer than a millisecond.
            const long long waitUs =
                std::clamp<long long>(wakeUs - nowUs(), 0, kMaxPollMs * 1000LL);
            const timespec wait{static_cast<time_t>(waitUs / 1000000),
                                static_cast<long>(waitUs % 1000000) * 1000};
            const int ready = ppoll(fds.data(), fds.size(), &wait, nullptr);
            if (ready < 0 && errno != EINTR)
                break;
            for (size_t i = 0; ready > 0 && i < _listeners.size(); ++i) {
                if ((fds[i].revents & POLLIN) != 0)
                    accept(_listeners[i]);
            }
            for (auto& link : _links)
                serve(*link);
            _links.erase(std::remove_if(_links.begin(), _links.end(),
                                        [](const std::unique_ptr<Link>& l) { return l->dead; }),
                         _links.end());
        }
        for (auto& link : _links)
            close(*link, false);
    }

private:
    bool frozen() const { return _settings.blackHole || _settings.targetPort == 0; }

    std::int64_t limit() const {
        if (_settings.resetAfter >= 0 && _settings.closeAfter >= 0)
            return std::min(_settings.resetAfter, _settings.closeAfter);
        return std::max(_settings.resetAfter, _settings.closeAfter);
    }

    // The control file: a generation number, then the switches. A change is applied
    // whole and acknowledged on standard output.
    void readControl() {
        if (_controlPath.empty())
            return;
        const long long now = nowUs();
        if (now < _nextControlUs)
            return;
        _nextControlUs = now + kMaxPollMs * 1000LL;
        std::ifstream in(_controlPath, std::ios::binary);
        if (!in)
            return;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text == _controlText)
            return;
        _controlText = text;
        std::istringstream words(text);
        std::string generation;
        words >> generation;
        std::vector<std::string> switches{std::istream_iterator<std::string>(words),
                                          std::istream_iterator<std::string>()};
        std::string error;
        if (!FaultSettings::parse(switches, _settings, error)) {
            std::printf("vantle_fault_proxy refused %s %s\n", generation.c_str(), error.c_str());
        } else {
            for (auto& link : _links)
                link->counted = 0;
            std::printf("vantle_fault_proxy faults %s\n", generation.c_str());
        }
        std::fflush(stdout);
    }

    void accept(const Listening& listener) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        setNonBlocking(fd);
        auto link = std::make_unique<Link>();
        link->client = fd;
        link->targetPort = listener.targetPort;
        _links.push_back(std::move(link));
    }

    // Starts the connection to the target (a loopback connect completes at once or soon).
    void connectTarget(Link& link) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            close(link, true);
            return;
        }
        setNonBlocking(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        const int port = link.targetPort != 0 ? link.targetPort : _settings.targetPort;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, _settings.targetHost.c_str(), &address.sin_addr);
        link.target = fd;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return;
        if (errno != EINPROGRESS) {
            close(link, true);
            return;
        }
        link.connecting = true;
        link.connectDeadlineUs = nowUs() + kConnectTimeoutMs * 1000LL;
    }

    static bool due(const Direction& d, long long now) {
        return !d.queue.empty() && d.queue.front().dueUs <= now && d.nextWriteUs <= now;
    }

    void addPolls(Link& link, std::vector<pollfd>& fds, long long& wakeUs) {
        const long long now = nowUs();
        const bool moving = !frozen() && !link.connecting && link.target >= 0;
        const bool budget = limit() < 0 || link.counted < limit();
        auto want = [&](int fd, const Direction& in, const Direction& out) {
            short events = 0;
            if (moving && budget && !in.sourceEnded && in.queued < kMaxQueued)
                events |= POLLIN;
            if (moving && due(out, now))
                events |= POLLOUT;
            fds.push_back({fd, events, 0});
            if (moving && !out.queue.empty())
                wakeUs = std::min(wakeUs, std::max(out.queue.front().dueUs, out.nextWriteUs));
        };
        want(link.client, link.up, link.down);
        if (link.target >= 0)
            want(link.target, link.down, link.up);
        if (link.connecting)
            fds.push_back({link.target, POLLOUT, 0});
    }

    void serve(Link& link) {
        if (link.dead)
            return;
        if (_settings.blackHole)
            link.holed = true;
        if (link.holed && !_settings.blackHole) {
            // What went into the black hole stays there: a request held back must never
            // reach the server late, after the client gave up on it.
            close(link, true);
            return;
        }
        if (frozen()) {
            // Nothing moves, but a client that left is let go.
            pollfd p{link.client, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0)
                close(link, false);
            return;
        }
        if (link.target < 0) {
            connectTarget(link);
            if (link.dead)
                return;
        }
        if (link.connecting) {
            pollfd p{link.target, POLLOUT, 0};
            if (poll(&p, 1, 0) > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(link.target, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    close(link, true);
                    return;
                }
                link.connecting = false;
            } else if (nowUs() > link.connectDeadlineUs) {
                close(link, true);
                return;
            } else {
                return;
            }
        }
        if (!pump(link, link.client, link.up) || !pump(link, link.target, link.down) ||
            !drain(link, link.target, link.up) || !drain(link, link.client, link.down)) {
            close(link, false);
            return;
        }
        const bool drained = link.up.queue.empty() && link.down.queue.empty();
        if (limit() >= 0 && link.counted >= limit() && drained) {
            const bool reset = _settings.resetAfter >= 0 && link.counted >= _settings.resetAfter;
            close(link, reset);
            return;
        }
        if (link.up.shut && link.down.shut)
            close(link, false);
    }

    // Reads what `fd` has into the direction's queue, within the byte budget. False when
    // the connection failed.
    bool pump(Link& link, int fd, Direction& d) {
        if (d.sourceEnded || d.queued >= kMaxQueued)
            return true;
        size_t want = kReadSize;
        if (limit() >= 0) {
            if (link.counted >= limit())
                return true;
            want = std::min<size_t>(want, static_cast<size_t>(limit() - link.counted));
        }
        char buffer[kReadSize];
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n == 0) {
            d.sourceEnded = true;
            return true;
        }
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        link.counted += n;
        const long long now = nowUs();
        long long dueUs = now + _settings.latencyMs * 1000LL;
        if (_settings.jitterMs > 0)
            dueUs +=
                std::uniform_int_distribution<long long>(0, _settings.jitterMs * 1000LL)(_random);
        if (!d.queue.empty())
            dueUs = std::max(dueUs, d.queue.back().dueUs);
        d.queue.push_back({std::string(buffer, static_cast<size_t>(n)), 0, dueUs});
        d.queued += static_cast<size_t>(n);
        return true;
    }

    // Passes due bytes on to `fd`: one write per pass, cut to the slice and the bandwidth.
    bool drain(Link& link, int fd, Direction& d) {
        (void)link;
        const long long now = nowUs();
        if (due(d, now)) {
            Chunk& chunk = d.queue.front();
            size_t size = chunk.bytes.size() - chunk.sent;
            if (_settings.slice > 0)
                size = std::min(size, static_cast<size_t>(_settings.slice));
            if (_settings.bandwidth > 0) {
                const double burst = std::max<double>(1.0, double(_settings.bandwidth) / 20);
                d.tokens = std::min(burst, d.tokens + double(now - d.refilledUs) *
                                                          double(_settings.bandwidth) / 1e6);
                d.refilledUs = now;
                if (d.tokens < 1) {
                    d.nextWriteUs =
                        now +
                        static_cast<long long>((1 - d.tokens) * 1e6 / double(_settings.bandwidth)) +
                        1;
                    return true;
                }
                size = std::min(size, static_cast<size_t>(d.tokens));
            }
            const ssize_t n = ::send(fd, chunk.bytes.data() + chunk.sent, size, MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            chunk.sent += static_cast<size_t>(n);
            d.queued -= static_cast<size_t>(n);
            if (_settings.bandwidth > 0)
                d.tokens -= double(n);
            if (_settings.slice > 0)
                d.nextWriteUs = now + _settings.sliceGapUs;
            if (chunk.sent == chunk.bytes.size())
                d.queue.pop_front();
        }
        if (d.sourceEnded && d.queue.empty() && !d.shut) {
            ::shutdown(fd, SHUT_WR);
            d.shut = true;
        }
        return true;
    }

    // `reset`: the client's side is aborted (SO_LINGER 0), so that it reads a reset;
    // otherwise what it sent and was not passed on is read first, since closing a socket
    // with unread bytes resets it too.
    static void close(Link& link, bool reset) {
        if (link.client >= 0) {
            if (reset) {
                const linger hard{1, 0};
                setsockopt(link.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else {
                char sink[4096];
                for (int i = 0; i < 256 && ::recv(link.client, sink, sizeof sink, 0) > 0; ++i) {
                }
            }
            ::close(link.client);
        }
        if (link.target >= 0)
            ::close(link.target);
        link.client = link.target = -1;
        link.dead = true;
    }

    std::vector<Listening> _listeners;
    std::string _controlPath;
    std::string _controlText;
    long long _nextControlUs = 0;
    FaultSettings _settings;
    std::vector<std::unique_ptr<Link>> _links;
    std::mt19937_64 _random{std::random_device{}()};
};

int usage(const char* error) {
    std::fprintf(stderr,
                 "vantle_fault_proxy: %s\n"
                 "usage: vantle_fault_proxy [--listen-port N] [--also-forward N:M] "
                 "[--control PATH] [--max-life-sec N] [faults]\n"
                 "  --listen-port N      the loopback port to listen on (default 0: any)\n"
                 "  --also-forward N:M   the loopback port N (0: any) forwards to the target\n"
                 "                       host's port M as well, with the same faults\n"
                 "  --control PATH       a file of a generation number and fault switches,\n"
                 "                       applied whole whenever it changes\n"
                 "  --max-life-sec N     ends after N seconds (default 7200)\n"
                 "%s",
                 error, FaultSettings::usage());
    return 2;
}

// A socket listening on the loopback port (0: any); -1 with errno.
int listenOn(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        const int error = errno;
        if (listener >= 0)
            ::close(listener);
        errno = error;
        return -1;
    }
    return listener;
}

int boundPort(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    int listenPort = 0;
    // --also-forward: listen port, target port.
    std::vector<std::pair<int, int>> also;
    long long maxLifeSec = 7200;
    std::string controlPath;
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--listen-port" || word == "--also-forward" || word == "--control" ||
             word == "--max-life-sec") &&
            i + 1 >= argc)
            return usage(("no value after " + word).c_str());
        if (word == "--listen-port") {
            listenPort = std::atoi(argv[++i]);
            if (listenPort < 0 || listenPort > 65535)
                return usage("bad --listen-port");
        } else if (word == "--also-forward") {
            int from = -1;
            int to = -1;
            char end = 0;
            if (std::sscanf(argv[++i], "%d:%d%c", &from, &to, &end) != 2 || from < 0 ||
                from > 65535 || to < 1 || to > 65535)
                return usage("bad --also-forward");
            also.emplace_back(from, to);
        } else if (word == "--control") {
            controlPath = argv[++i];
        } else if (word == "--max-life-sec") {
            maxLifeSec = std::atoll(argv[++i]);
            if (maxLifeSec <= 0)
                return usage("bad --max-life-sec");
        } else if (word == "--help") {
            usage("a fault-injecting TCP proxy");
            return 0;
        } else {
            faults.push_back(word);
        }
    }
    FaultSettings settings;
    std::string error;
    if (!FaultSettings::parse(faults, settings, error))
        return usage(error.c_str());

    struct sigaction action {};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Listening> listeners{{listenOn(listenPort), 0}};
    for (const auto& forward : also)
        listeners.push_back({listenOn(forward.first), forward.second});
    std::string ports;
    for (const Listening& listener : listeners) {
        if (listener.fd < 0) {
            std::fprintf(stderr, "vantle_fault_proxy: cannot listen: %s\n", std::strerror(errno));
            return 1;
        }
        ports += (ports.empty() ? "port=" : " also=") + std::to_string(boundPort(listener.fd));
    }
    std::printf("vantle_fault_proxy ready %s\n", ports.c_str());
    std::fflush(stdout);

    Proxy proxy(listeners, controlPath, settings);
    proxy.run(nowUs() + maxLifeSec * 1000000LL);
    for (const Listening& listener : listeners)
        ::close(listener.fd);
    return 0;
}
