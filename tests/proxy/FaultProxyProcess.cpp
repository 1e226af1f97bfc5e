/*
 * Runs the proxy program as a child and steers it through two channels: a control file in a
 * temporary directory carries settings to it, and the pipe on its standard output brings answers
 * back. The constructor spawns it and reads lines until the ready line. Later changes store the
 * new target or faults, then write the complete settings under a fresh generation number and read
 * until the line that names that number. Bytes read past a line wait in _pending for the next
 * call.
 */
#include "FaultProxyProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ChildProcess.h"

namespace Vantle::test {

namespace {

constexpr const char* kReadyPrefix = "vantle_fault_proxy ready port=";
constexpr size_t kMaxLine = 4096;

// Monotonic, so that setting the system clock during a test neither stretches nor cuts a deadline.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string FaultProxy::programPath() {
    return VANTLE_FAULT_PROXY_PROGRAM;
}

FaultProxy::FaultProxy(int targetPort, const std::vector<std::string>& faults, int startTimeoutMs)
    : FaultProxy(targetPort, faults, Start{}, startTimeoutMs) {}

// Nothing is thrown on failure: _started stays false and _error holds the reason, so callers check
// started() before using the port.
FaultProxy::FaultProxy(int targetPort, const std::vector<std::string>& faults, const Start& start,
                       int startTimeoutMs)
    : _targetPort(targetPort), _faults(faults) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantle-fault-proxy-XXXXXX";
    // mkdtemp fills in the X characters in place, so the string itself becomes the path. The
    // directory starts out open to its owner alone.
    if (mkdtemp(pattern.data()) == nullptr) {
        _error = "cannot make a directory for the control file";
        return;
    }
    _dir = pattern;
    _controlPath = _dir + "/control";
    // A proxy of another user reads the control file too.
    if (!start.launcher.empty())
        chmod(_dir.c_str(), 0755);

    std::vector<std::string> args = start.launcher;
    args.insert(args.end(), {programPath(), "--control", _controlPath, "--target-port",
                             std::to_string(targetPort)});
    for (const auto& forward : start.alsoForward) {
        args.push_back("--also-forward");
        args.push_back(std::to_string(forward.first) + ":" + std::to_string(forward.second));
    }
    args.insert(args.end(), faults.begin(), faults.end());
    _pid = spawnWithOutputPipe(args, {}, _out, _error);
    if (_pid < 0)
        return;

    const long long deadline = nowMs() + startTimeoutMs;
    std::string line;
    // Lines that are not the ready line are skipped, which lets a launcher print something first.
    while (!_started && readLine(line, deadline)) {
        if (line.compare(0, std::strlen(kReadyPrefix), kReadyPrefix) == 0) {
            _port = std::atoi(line.c_str() + std::strlen(kReadyPrefix));
            // For "ready port=4000 also=4001 also=4002" atoi stops at each space, giving _port
            // 4000 and _alsoPorts {4001, 4002}. The 6 is the length of " also=".
            for (size_t at = line.find(" also="); at != std::string::npos;
                 at = line.find(" also=", at + 1))
                _alsoPorts.push_back(std::atoi(line.c_str() + at + 6));
            _started = _port > 0 && _alsoPorts.size() == start.alsoForward.size();
        }
    }
    if (!_started) {
        if (_error.empty())
            _error = "no ready line within " + std::to_string(startTimeoutMs) + " ms";
        // With no grace period, a child still running after the first check is killed at once.
        stop(0);
    }
}

FaultProxy::~FaultProxy() {
    stop();
    if (!_dir.empty()) {
        // rmdir removes just an empty directory, so both file names go first. Either may be
        // absent, and results are ignored.
        unlink(_controlPath.c_str());
        unlink((_controlPath + ".new").c_str());
        rmdir(_dir.c_str());
    }
}

bool FaultProxy::readLine(std::string& line, long long deadlineMs) {
    for (;;) {
        // Buffered lines are served before the deadline is looked at, so one that has already
        // arrived is returned even when time is up.
        const size_t end = _pending.find('\n');
        if (end != std::string::npos) {
            line = _pending.substr(0, end);
            _pending.erase(0, end + 1);
            return true;
        }
        if (_pending.size() > kMaxLine) {
            _error = "the proxy printed a line too long";
            return false;
        }
        const long long left = deadlineMs - nowMs();
        if (left <= 0 || _out < 0)
            return false;
        pollfd pfd{_out, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        // A timeout or an interrupted poll goes round again, where the remaining time is worked
        // out afresh.
        if (ready <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = read(_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            _error = "the proxy ended";
            return false;
        }
        _pending.append(buffer, static_cast<size_t>(n));
    }
}

bool FaultProxy::setFaults(const std::vector<std::string>& faults, int timeoutMs) {
    _faults = faults;
    return apply(timeoutMs);
}

bool FaultProxy::setTarget(int targetPort, int timeoutMs) {
    _targetPort = targetPort;
    return apply(timeoutMs);
}

bool FaultProxy::apply(int timeoutMs) {
    if (!_started)
        return false;
    // The number ties an answer to this request: a late line about generation 1 does not satisfy a
    // wait for generation 2.
    const std::string generation = std::to_string(++_generation);
    {
        // Written beside it and renamed, so that the proxy never reads half a file.
        std::ofstream file(_controlPath + ".new", std::ios::trunc);
        file << generation << "\n--target-port " << _targetPort << "\n";
        for (const std::string& word : _faults)
            file << word << "\n";
        if (!file) {
            _error = "cannot write the control file";
            return false;
        }
    }
    // The stream's scope has closed the file by now, so its buffer is written out before the
    // rename.
    if (rename((_controlPath + ".new").c_str(), _controlPath.c_str()) != 0) {
        _error = std::string("rename: ") + std::strerror(errno);
        return false;
    }
    const long long deadline = nowMs() + timeoutMs;
    std::string line;
    while (readLine(line, deadline)) {
        if (line == "vantle_fault_proxy faults " + generation)
            return true;
        if (line.rfind("vantle_fault_proxy refused " + generation, 0) == 0) {
            _error = line;
            return false;
        }
    }
    if (_error.empty())
        _error = "the proxy did not apply the faults within " + std::to_string(timeoutMs) + " ms";
    return false;
}

int FaultProxy::stop(int timeoutMs) {
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        const long long deadline = nowMs() + timeoutMs;
        int status = 0;
        pid_t done = 0;
        // waitpid gives 0 while the child runs. Polling no descriptor is a 10 ms sleep between
        // checks.
        while ((done = waitpid(_pid, &status, WNOHANG)) == 0 && nowMs() < deadline) {
            pollfd none{-1, 0, 0};
            poll(&none, 1, 10);
        }
        if (done == 0) {
            ::kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
        }
        _status = status;
        // Marks the child as reaped: a second stop(), such as the destructor's, sends no signal to
        // a reused pid and returns the saved status.
        _pid = -1;
    }
    if (_out >= 0) {
        ::close(_out);
        _out = -1;
    }
    return _status;
}

}  // namespace Vantle::test
