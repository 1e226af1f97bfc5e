/*
 * Runs the test server as a child process and follows it through its output pipe, its request log
 * and the kernel's socket tables. Both constructors and restart() launch through start(), which
 * settles the log path, spawns the program and reads its output until the ports line fills
 * `_ports`. `_pid` is positive just while a child is unreaped: waitForExit() reaps it and resets
 * `_pid`, and whatever sends a signal checks it first. Waits poll against a monotonic deadline, so
 * a failing test ends in bounded time.
 */
#include "TestServerProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"

namespace Vantle::test {

namespace {

constexpr const char* kReadyPrefix = "vantle_test_server ready ";
// A ports line longer than this is not the server's.
constexpr size_t kMaxReadyLine = 4096;

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep() writes the time left back into `ts`, so after a signal the sleep resumes instead
    // of ending early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool hasSwitch(const std::vector<std::string>& switches, const char* name) {
    return std::find(switches.begin(), switches.end(), name) != switches.end();
}

// "key=value" pairs after the prefix.
std::map<std::string, int> parsePorts(const std::string& line) {
    std::map<std::string, int> ports;
    // The caller has matched the prefix already; substr() would throw on a line shorter than it.
    // "node=4000 redirect=-1" gives 4000 for "node" and -1 for "redirect".
    std::istringstream in(line.substr(std::strlen(kReadyPrefix)));
    std::string pair;
    while (in >> pair) {
        const size_t equal = pair.find('=');
        if (equal == std::string::npos)
            continue;
        ports[pair.substr(0, equal)] = std::atoi(pair.c_str() + equal + 1);
    }
    return ports;
}

}  // namespace

std::string LoggedRequest::method() const {
    if (channel != "node")
        return std::string();
    std::istringstream in(line);
    std::string type, object, name;
    in >> type >> object >> name;
    return name;
}

std::string TestServer::programPath() {
    return VANTLE_TEST_SERVER_PROGRAM;
}

TestServer::TestServer(const std::vector<std::string>& switches,
                       const std::vector<std::string>& envChanges, int startTimeoutMs)
    : _switches(switches), _envChanges(envChanges), _startTimeoutMs(startTimeoutMs) {
    start(switches);
    _firstPid = _pid;
}

TestServer::TestServer(const TestServerLauncher& launcher, const std::vector<std::string>& switches,
                       const std::vector<std::string>& envChanges, int startTimeoutMs)
    : _launcher(std::make_unique<TestServerLauncher>(launcher)),
      _switches(switches),
      _envChanges(envChanges),
      _startTimeoutMs(startTimeoutMs) {
    start(switches);
    _firstPid = _pid;
}

bool TestServer::restart(const std::vector<std::string>& extraSwitches) {
    stop();
    // A copy: the extra switches count for this restart and are not carried to the next.
    std::vector<std::string> switches = _switches;
    switches.insert(switches.end(), extraSwitches.begin(), extraSwitches.end());
    // The same server: its identity, which defaults to the first process's ID, and its
    // ports (a switch given again takes the last value).
    const std::string pid = std::to_string(_firstPid);
    // These are the texts TestServerState makes from its own process ID. A new process has another
    // ID, so without the two switches it would come up as a different server.
    if (!hasSwitch(switches, "--storage-id"))
        switches.insert(switches.end(), {"--storage-id", "vts-" + pid});
    if (!hasSwitch(switches, "--display-name"))
        switches.insert(switches.end(), {"--display-name", "Test server " + pid});
    const std::pair<const char*, const char*> bound[] = {{"node", "--node-port"},
                                                         {"frame", "--frame-port"},
                                                         {"discovery", "--discovery-port"},
                                                         {"redirect", "--redirect-port"}};
    for (const auto& [key, name] : bound) {
        // A port of -1 (no such key) or 0 adds no switch. Coming last in the list, these switches
        // also win over a port given in `extraSwitches`.
        if (port(key) > 0)
            switches.insert(switches.end(), {name, std::to_string(port(key))});
    }
    // Naming the old log keeps start() from making a second directory, which would overwrite
    // `_logDir` and leave the first one behind.
    if (!_logPath.empty() && !hasSwitch(switches, "--request-log"))
        switches.insert(switches.end(), {"--request-log", _logPath});
    // start() reads output only while `_started` is false, so a value left from the last process
    // would make it skip the wait and keep the old ports.
    _started = false;
    _error.clear();
    _status = -1;
    start(switches);
    return _started;
}

void TestServer::start(const std::vector<std::string>& switches) {
    std::vector<std::string> args;
    if (_launcher != nullptr)
        args = _launcher->command;
    args.push_back(programPath());
    args.insert(args.end(), switches.begin(), switches.end());
    if (!hasSwitch(switches, "--request-log")) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/vantle-test-server-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            _error = "cannot make a directory for the request log";
            return;
        }
        _logDir = pattern;
        _logPath = _logDir + "/requests.log";
        // mkdtemp() makes the directory for its owner alone (mode 0700), so a server running as
        // another user could not create its log there without this.
        if (_launcher != nullptr && chown(_logDir.c_str(), _launcher->uid, _launcher->gid) != 0) {
            _error = "cannot give the request log's directory to the server's user";
            return;
        }
        args.push_back("--request-log");
        args.push_back(_logPath);
    } else {
        // The path is the word after the switch. `_logDir` stays as it was: empty for a log the
        // caller named, which the destructor then leaves alone, or the first start's directory
        // after a restart.
        const auto it = std::find(args.begin(), args.end(), "--request-log");
        if (it + 1 != args.end())
            _logPath = *(it + 1);
    }

    int outFd = -1;
    _pid = spawnWithOutputPipe(args, _envChanges, outFd, _error);
    if (_pid < 0)
        return;

    // Bounded wait for the ports line; anything else the server prints is passed on.
    std::string pending;
    const long long deadline = nowMs() + _startTimeoutMs;
    while (!_started) {
        // Recomputed each round, so interrupted polls and other output use up one budget instead
        // of starting it again.
        const long long left = deadline - nowMs();
        if (left <= 0) {
            _error = "no ports line within " + std::to_string(_startTimeoutMs) + " ms";
            break;
        }
        pollfd pfd{outFd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = read(outFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            _error = "the server ended before its ports line";
            break;
        }
        // A read may end in the middle of a line or bring several, so the text is gathered here
        // and cut at line feeds.
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while (!_started && (end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.compare(0, std::strlen(kReadyPrefix), kReadyPrefix) == 0) {
                _ports = parsePorts(line);
                _started = true;
            } else {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
        if (pending.size() > kMaxReadyLine) {
            _error = "the server printed a line that is no ports line";
            break;
        }
    }
    close(outFd);
    if (!_started)
        kill();
}

TestServer::~TestServer() {
    stop();
    // Set only when start() made the directory. The file goes first because rmdir() removes only
    // empty directories, and stop() comes before both so that the server does not write there
    // again.
    if (!_logDir.empty()) {
        unlink(_logPath.c_str());
        rmdir(_logDir.c_str());
    }
}

int TestServer::port(const std::string& key) const {
    const auto it = _ports.find(key);
    return it == _ports.end() ? -1 : it->second;
}

std::vector<LoggedRequest> TestServer::requests() const {
    std::vector<LoggedRequest> result;
    std::ifstream in(_logPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    size_t end;
    // Only complete lines: the server may be writing the next one.
    while ((end = text.find('\n', start)) != std::string::npos) {
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find(' ');
        // Only the first two spaces split the line, so the rest keeps its own, a trailing one too:
        // "node 1 sync 0 _ping " becomes "node", "1" and "sync 0 _ping ". Lines with fewer spaces
        // are skipped.
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        result.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                          line.substr(second + 1)});
    }
    return result;
}

std::vector<std::string> TestServer::methods() const {
    std::vector<std::string> names;
    for (const LoggedRequest& request : requests()) {
        if (request.channel == "node")
            names.push_back(request.method());
    }
    return names;
}

bool TestServer::waitForRequests(const std::function<bool(const std::vector<LoggedRequest>&)>& done,
                                 int timeoutMs) const {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        if (done(requests()))
            return true;
        if (nowMs() >= deadline)
            return false;
        sleepMs(5);
    }
}

bool TestServer::waitForUnansweredConnect(int timeoutMs) const {
    const unsigned port = static_cast<unsigned>(this->port("unaccepting"));
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // The namespace's TCP sockets, "sl: local_address:port rem_address:port st ...", in
        // hexadecimal; state 02 is SYN_SENT.
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            unsigned remotePort = 0;
            unsigned state = 0;
            // The socket looked for is the client's, so the remote port counts: "0: 0100007F:C350
            // 0100007F:1F90 02" gives port 8080 and state 2. The table's heading fails at the
            // first number and is passed over.
            if (std::sscanf(line.c_str(), " %*u: %*x:%*x %*x:%x %x", &remotePort, &state) == 2 &&
                state == 0x02 && remotePort == port)
                return true;
        }
        if (nowMs() >= deadline)
            return false;
        sleepMs(5);
    }
}

// Returns the wait status, -1 when waitpid() fails, or -2 when the child still runs at the
// deadline. The status is waitpid()'s, not the exit code: exit code 3 gives 768, death by SIGKILL
// gives 9.
int TestServer::waitForExit(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(_pid, &status, WNOHANG);
        if (done == _pid || (done < 0 && errno != EINTR)) {
            _status = done == _pid ? status : -1;
            // Once reaped, the ID may be given to another process, so it must not be signalled
            // again.
            _pid = -1;
            return _status;
        }
        if (nowMs() >= deadline)
            return -2;
        sleepMs(5);
    }
}

int TestServer::stop(int timeoutMs) {
    // Also guards the signal: ::kill() with -1 would reach every process this user may signal.
    if (_pid <= 0)
        return _status;
    ::kill(_pid, SIGTERM);
    if (waitForExit(timeoutMs) != -2)
        return _status;
    std::fprintf(stderr, "the test server did not stop within %d ms: killed\n", timeoutMs);
    return kill();
}

bool TestServer::sendLateReplies() {
    return _pid > 0 && ::kill(_pid, SIGUSR1) == 0;
}

bool TestServer::bringRedirectPortBack() {
    return sendLateReplies();
}

bool TestServer::waitForListener(int port, int timeoutMs) const {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // "sl: local_address:port rem_address:port st ...", in hexadecimal; state 0A is
        // LISTEN.
        for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(path);
            std::string line;
            while (std::getline(table, line)) {
                unsigned localPort = 0;
                unsigned state = 0;
                // The addresses in tcp6 have 32 digits, too many for an int, so they are skipped
                // as text. Both tables are searched because a dual-stack listener appears in tcp6
                // alone.
                if (std::sscanf(line.c_str(), " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x",
                                &localPort, &state) == 2 &&
                    state == 0x0A && localPort == static_cast<unsigned>(port))
                    return true;
            }
        }
        if (nowMs() >= deadline)
            return false;
        sleepMs(5);
    }
}

int TestServer::kill() {
    if (_pid <= 0)
        return _status;
    ::kill(_pid, SIGKILL);
    waitForExit(60000);
    return _status;
}

}  // namespace Vantle::test
