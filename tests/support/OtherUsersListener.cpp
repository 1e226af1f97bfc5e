/*
 * Holds a TCP port from a forked child that has become another user, and counts the connections
 * and bytes that reach it there. The child answers on the report pipe with 'r' once it is set up,
 * then stays in Loop, where the Shape decides when it opens, accepts and reads. A Command on the
 * control pipe makes it take what is queued, stop listening, read its connections to their end,
 * write a Report and exit. collect() therefore works once and reaps the child; the destructor
 * kills and reaps one that was not collected.
 */
#include "OtherUsersListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vantle::test {

namespace {

using Shape = OtherUsersListener::Shape;

// What the parent asks: collect, and how long the process may take to.
struct Command {
    // The child acts on any whole Command without looking at this letter. Both structs cross the
    // pipes as raw memory, which works because the two ends are one program, forked.
    char what;
    int timeoutMs;
};

// What the process tells at the end.
struct Report {
    long long bytes;
    int connections;
    int unended;  // connections still open at the end of the collect's time
};

long long monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // In microseconds: 2 s and 500000 ns give 2000500.
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A listening socket on every IPv4 address at `port`, non-blocking; -1 with errno.
int openListener(int port) {
    // Non-blocking, so that acceptAll() can go on until the queue is empty without getting stuck
    // there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, which a
    // listener that reopens the same port needs.
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        // close() may overwrite errno, and the callers report the first failure.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The user's process: system calls on memory of its own only, as the child of a threaded
// program may make.
class Loop {
public:
    Loop(int listener, int port, Shape shape, int control, int report)
        : _listener(listener), _port(port), _shape(shape), _control(control), _report(report) {}

    [[noreturn]] void run() {
        const long long start = monotonicUs();
        long long lastOpened = -1;  // the millisecond the flapping listener last opened in
        long long openedAt = 0;     // and when, since the start
        long long deadline = 0;
        for (;;) {
            long long timeoutUs = -1;  // none
            if (_collecting) {
                const long long now = monotonicUs();
                // finish() does not return, so past this point the deadline is still ahead and the
                // timeout is above zero.
                if (_open == 0 || now >= deadline)
                    finish();
                timeoutUs = deadline - now;
            } else if (_shape == Shape::Flapping) {
                // Up once in each millisecond, from the first wake-up in it: a process that
                // the scheduler wakes late still comes up, for kFlapUs from then.
                const long long elapsed = monotonicUs() - start;
                // Opened at 5300 us, the period is 5; if it is closed again by 5800, the period is
                // still 5, so it stays down and sleeps the 200 us left until 6000.
                const long long period = elapsed / 1000;
                if (_listener < 0 && period != lastOpened) {
                    _listener = openListener(_port);  // taken by another now: next time
                    // Noted even when the port could not be opened, so that the next try waits for
                    // the next millisecond.
                    lastOpened = period;
                    openedAt = elapsed;
                }
                if (_listener >= 0 && elapsed - openedAt >= OtherUsersListener::kFlapUs)
                    closeListener();
                timeoutUs = _listener >= 0 ? OtherUsersListener::kFlapUs - (elapsed - openedAt)
                                           : 1000 - elapsed % 1000;
            }
            pollfd fds[2 + OtherUsersListener::kMaxConnections];
            int count = 0;
            // Collecting overrides the shape: connections left unread until now are read as well.
            const bool accepts = _collecting || acceptsAtOnce();
            const bool reads = _collecting || readsAtOnce();
            if (!_collecting)
                fds[count++] = {_control, POLLIN, 0};
            // Positions shift with what is polled in this pass, so they are noted here; -1 means
            // the listener is not in the set.
            const int listenerAt = accepts && _listener >= 0 ? count : -1;
            if (listenerAt >= 0)
                fds[count++] = {_listener, POLLIN, 0};
            const int connectionsAt = count;
            // Unread connections stay out of the set, since poll reports waiting bytes again on
            // each call and the loop would spin.
            if (reads) {
                for (int i = 0; i < _open; ++i)
                    fds[count++] = {_connections[i], POLLIN, 0};
            }
            const timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                                   static_cast<long>(timeoutUs % 1000000) * 1000};
            if (::ppoll(fds, static_cast<nfds_t>(count), timeoutUs < 0 ? nullptr : &timeout,
                        nullptr) < 0 &&
                errno != EINTR)
                ::_exit(3);
            // Until collecting starts, entry 0 is the control pipe. It also wakes when the
            // parent's end closes, and the short read then ends the process.
            if (!_collecting && fds[0].revents != 0) {
                Command command{};
                if (::read(_control, &command, sizeof command) != sizeof command)
                    ::_exit(0);  // the parent is gone
                // Set before acceptAll(), which would otherwise stop after one connection in the
                // flapping shape.
                _collecting = true;
                deadline = monotonicUs() + static_cast<long long>(command.timeoutMs) * 1000;
                // What still waits in the queue is taken now; later ones are refused.
                if (_listener >= 0)
                    acceptAll();
                closeListener();
                // The polled set no longer fits, so the next pass builds a new one.
                continue;
            }
            if (listenerAt >= 0 && fds[listenerAt].revents != 0) {
                // New connections are added behind the polled ones, so the indexes used below
                // still fit; they are first polled in the next pass.
                acceptAll();
                if (_shape == Shape::Flapping)
                    closeListener();
            }
            // From the last down, as a drained connection takes the place of the last one.
            for (int i = count - 1; i >= connectionsAt; --i) {
                // Hang-ups and errors count too: recv() in drain() meets them and the connection
                // is closed.
                if (fds[i].revents != 0)
                    drain(i - connectionsAt);
            }
        }
    }

private:
    // The late shapes leave clients in the kernel's queue, where their connect() has succeeded
    // although no process has accepted them.
    bool acceptsAtOnce() const {
        return _shape != Shape::AcceptLate && _shape != Shape::HandOffLate;
    }
    // A shape named neither here nor in acceptsAtOnce() is accepted at once but left unread until
    // collecting.
    bool readsAtOnce() const {
        return _shape == Shape::AcceptAtOnce || _shape == Shape::HandOffAtOnce ||
               _shape == Shape::Flapping;
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // A client that gave up while queued is skipped; other errors, such as EAGAIN on
                // an empty queue, end the loop.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            // Counted even when the table is full and the connection is closed unread.
            ++_taken;
            if (_open < OtherUsersListener::kMaxConnections)
                _connections[_open++] = fd;
            else
                ::close(fd);
            if (_shape == Shape::Flapping && !_collecting)
                return;  // one connection each time it is up
        }
    }

    void closeListener() {
        if (_listener < 0)
            return;
        // _closes starts at 0, so the second, fourth and later even closes of the flapping shape
        // set a zero linger time, and the others close plainly.
        if (_shape == Shape::Flapping && (_closes++ % 2) == 1) {
            const linger reset{1, 0};
            ::setsockopt(_listener, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(_listener);
        _listener = -1;
    }

    // Reads what connection `i` holds; at its end it is closed, the last taking its place.
    void drain(int i) {
        static char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(_connections[i], buffer, sizeof buffer, 0);
            if (n > 0) {
                _bytes += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Nothing more for now, so the connection stays. What falls through, the end of the
            // stream or a real error, closes it.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            ::close(_connections[i]);
            // With three open and i = 0, the count drops to 2 and entry 2 moves to entry 0. When i
            // is the last, only the count changes.
            _connections[i] = _connections[--_open];
            return;
        }
    }

    // _exit() leaves alone the exit handlers and unwritten stdio buffers that the fork copied from
    // the test program.
    [[noreturn]] void finish() {
        const Report report{_bytes, _taken, _open};
        const bool told = ::write(_report, &report, sizeof report) == sizeof report;
        ::_exit(told ? 0 : 4);
    }

    int _listener;
    const int _port;
    const Shape _shape;
    const int _control;
    const int _report;
    bool _collecting = false;
    // Only the first _open entries are live.
    int _connections[OtherUsersListener::kMaxConnections] = {};
    int _open = 0;
    int _taken = 0;
    int _closes = 0;
    long long _bytes = 0;
};

// Reads exactly `size` bytes from `fd` within timeoutMs; false otherwise.
bool readWithin(int fd, void* data, size_t size, int timeoutMs) {
    // One deadline for the whole read, so data that trickles in does not extend it.
    const long long deadline = monotonicUs() + static_cast<long long>(timeoutMs) * 1000;
    char* to = static_cast<char*>(data);
    while (size > 0) {
        const long long left = deadline - monotonicUs();
        pollfd entry{fd, POLLIN, 0};
        // Rounded up: with 300 us left the division gives 0, and poll would give up at once.
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left / 1000) + 1) == 0)
            return false;
        const ssize_t n = ::read(fd, to, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

OtherUsersListener::OtherUsersListener(const LocalUser& user, int port, Shape shape) {
    const bool handOff = shape == Shape::HandOffAtOnce || shape == Shape::HandOffLate;
    int handed = -1;
    // Opened before the fork, still as root: the child inherits a listening socket that it did not
    // open itself.
    if (handOff && (handed = openListener(port)) < 0) {
        _error = systemError("root cannot listen on port " + std::to_string(port), errno);
        return;
    }
    int control[2];
    int report[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        _error = systemError("pipe2", errno);
        if (handed >= 0)
            ::close(handed);
        return;
    }
    const pid_t parent = ::getpid();
    _pid = ::fork();
    if (_pid == 0) {
        ::close(control[1]);
        ::close(report[0]);
        // What failed, then errno: 'u' taking the user, 'l' listening; 'r' when it listens.
        const auto tell = [&report](char what) {
            const int error = errno;
            const bool told = ::write(report[1], &what, 1) == 1 &&
                              (what == 'r' || ::write(report[1], &error, sizeof error) ==
                                                  static_cast<ssize_t>(sizeof error));
            if (what != 'r' || !told)
                ::_exit(1);
        };
        // The death signal goes with a change of user: asked for once the user is taken.
        if (!user.become() || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            tell('u');
        // A parent that died before the death signal was asked for would never set it off; a
        // changed parent ID shows that case.
        if (::getppid() != parent)
            ::_exit(1);
        int listener = handed;
        // The flapping shape starts without a listener and opens it inside Loop, so its 'r' says
        // only that the process is running as the user.
        if (shape != Shape::Flapping && listener < 0 && (listener = openListener(port)) < 0)
            tell('l');
        tell('r');
        // Does not return, so the child never reaches the parent's code below.
        Loop(listener, port, shape, control[0], report[1]).run();
    }
    // Saved before the closes, which may change it.
    const int forkError = errno;
    ::close(control[0]);
    ::close(report[1]);
    // The user's process alone holds a handed socket from now on.
    if (handed >= 0)
        ::close(handed);
    // The parent has closed its copy of the report pipe's write end, so a child that dies early
    // shows as end of file and not as a full 10 s wait.
    _control = control[1];
    _report = report[0];
    if (_pid < 0) {
        _error = systemError("fork", forkError);
        return;
    }
    char ready = 0;
    if (!readWithin(_report, &ready, 1, 10000)) {
        _error = "the listener of " + user.name() + " did not start within 10 s, or ended";
        return;
    }
    int error = 0;
    if (ready != 'r') {
        const std::string what =
            ready == 'u' ? "cannot become " + user.name()
                         : user.name() + " cannot listen on port " + std::to_string(port);
        // If the number does not arrive, the message goes without its cause.
        _error = readWithin(_report, &error, sizeof error, 1000) ? systemError(what, error) : what;
    }
}

OtherUsersListener::~OtherUsersListener() {
    // The test also keeps -1, set by a failed fork or by collect(), from kill(), where it would
    // mean every process that may be signalled.
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    for (int fd : {_control, _report}) {
        if (fd >= 0)
            ::close(fd);
    }
}

OtherUsersListener::Taken OtherUsersListener::collect(int timeoutMs) {
    Taken taken;
    // After a failed start or an earlier collect, the default Taken is returned.
    if (_pid <= 0 || !_error.empty())
        return taken;
    const Command command{'c', timeoutMs};
    Report report{};
    if (::write(_control, &command, sizeof command) != sizeof command) {
        _error = systemError("cannot tell the listener to collect", errno);
    } else if (!readWithin(_report, &report, sizeof report, timeoutMs + 5000)) {
        _error = "the listener told nothing within " + std::to_string(timeoutMs + 5000) + " ms";
    } else {
        taken.bytes = report.bytes;
        taken.connections = report.connections;
        // The counts are still returned in this case, holding what was read up to the deadline.
        if (report.unended > 0)
            _error = std::to_string(report.unended) + " of its connections did not end within " +
                     std::to_string(timeoutMs) + " ms";
    }
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    // The number may be reused once the child is reaped, so the destructor must not signal it
    // again.
    _pid = -1;
    return taken;
}

}  // namespace Vantle::test
