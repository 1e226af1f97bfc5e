// A tool started in the background, for the tests of the tools that run until they are
// interrupted: the test waits (bounded) for what it prints, makes the server do things,
// sends a signal and collects the rest.
//
//     RunningTool listener(toolPath("vantle_listen_node_events"), {"-n", "clip 1"}, env);
//     ASSERT_TRUE(listener.waitForOutput("Listening for events...\n"));
//     ...
//     const ToolRun run = listener.stop(SIGTERM);
//
// One test thread uses an object; a thread of its own reads the tool's output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ToolTestSupport.h"

namespace Vantle::test {

class RunningTool {
public:
    // Starts `program` with these arguments and environment changes (as runProgram).
    RunningTool(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& envChanges) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = changedEnvironment(envChanges);
        // Made before the fork: the child of a threaded test only calls exec.
        std::vector<char*> argp = execPointers(argv);
        std::vector<char*> envp = execPointers(environment);
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (_pid < 0) {
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        _reader = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
    }

    ~RunningTool() { stop(SIGKILL, 10000); }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    bool started() const { return _pid > 0; }

    // Waits up to timeoutMs until standard output holds `text` (from the start); false
    // when it never did or the tool closed its output first.
    bool waitForOutput(const std::string& text, int timeoutMs = 30000) {
        return waitFor([&] { return _out.find(text) != std::string::npos; }, timeoutMs);
    }
    // The same for `count` occurrences of `text`.
    bool waitForOutputCount(const std::string& text, size_t count, int timeoutMs = 30000) {
        return waitFor([&] { return occurrences(_out, text) >= count; }, timeoutMs);
    }
    std::string out() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _out;
    }

    // Sends `sig` (none for 0), then waits up to timeoutMs for the tool to end (killing it
    // after that) and gives what it printed and its exit status. Later calls give the
    // first result.
    ToolRun stop(int sig, int timeoutMs = 30000) {
        if (_pid <= 0 || _done)
            return _result;
        if (sig != 0)
            ::kill(_pid, sig);
        // The tool's end closes its pipes.
        {
            std::unique_lock<std::mutex> guard(_mutex);
            _result.timedOut = !_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                                  [&] { return _closed; });
        }
        if (_result.timedOut)
            ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        if (_reader.joinable())
            _reader.join();
        _done = true;
        _result.out = _out;
        _result.err = _err;
        _result.status = !_result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        _result.signal = !_result.timedOut && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return _result;
    }

private:
    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    template <typename Done>
    bool waitFor(Done done, int timeoutMs) {
        std::unique_lock<std::mutex> guard(_mutex);
        return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            return done() || _closed;
        }) && done();
    }

    // Until both pipes are closed by the tool's end.
    void read(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buffer[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0)
                continue;
            for (pollfd& fd : fds) {
                if (fd.fd < 0 || fd.revents == 0)
                    continue;
                const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd.fd);
                    fd.fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> guard(_mutex);
                (fd.fd == out ? _out : _err).append(buffer, static_cast<size_t>(n));
                _changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> guard(_mutex);
        _closed = true;
        _changed.notify_all();
    }

    pid_t _pid = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _out;
    std::string _err;
    bool _closed = false;
    bool _done = false;
    ToolRun _result;
};

}  // namespace Vantle::test
