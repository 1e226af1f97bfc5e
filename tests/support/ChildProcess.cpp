/*
 * Forks a child with its output on pipes, drains them against one deadline, then reaps the child
 * and hands back its wait status with the text. runInChild and runProgram each give that path a
 * lambda for the child's side, and runThisTest goes through runProgram with a marker variable that
 * isTestChild looks for. spawnWithOutputPipe forks by itself and returns at once, so reading and
 * closing the pipe and waiting for the process are left to its caller.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Vantle::test {

// After a timeout the status can tell of the SIGKILL sent here, not of the child's own end, so the
// flag is asked first.
bool ChildResult::exited() const {
    return !timedOut && WIFEXITED(status);
}
int ChildResult::exitCode() const {
    return exited() ? WEXITSTATUS(status) : -1;
}
bool ChildResult::signaled() const {
    return !timedOut && WIFSIGNALED(status);
}
int ChildResult::termSignal() const {
    return signaled() ? WTERMSIG(status) : 0;
}

namespace {

// Monotonic, so that setting the system clock cannot move a deadline. 2 s and 500000000 ns give
// 2500.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Forks with both output streams of the child on pipes; `inChild` runs in the child and
// must not return. The parent collects the output until both pipes close and the child
// ends, or the time limit kills it.
ChildResult forkAndCollect(const std::function<void()>& inChild, int timeoutMs) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    // Text still buffered at the fork would be in both processes, and the child's flush would send
    // it into the captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        inChild();
        _exit(127);
    }
    // While this process held a write end, the reads below would never see the end of the output
    // and the loop would run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    ChildResult result;
    const long long deadline = nowMs() + timeoutMs;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        // Waits on both pipes at once: a child blocked on a full error pipe would hang if only its
        // standard output were read.
        int n = poll(fds, 2, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // End of output or a real error ends this stream. poll skips an entry whose
                // descriptor is -1, so the other goes on alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    if (result.timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &result.status, 0);
        return result;
    }
    // The pipes closed; the child may still be running (it closed its outputs).
    while (true) {
        // WNOHANG gives 0 while the child runs, so the same deadline still holds: with 30000 ms
        // allowed and the pipes closed after 200, it has 29800 left to exit.
        pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (nowMs() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        }
        usleep(1000);
    }
    return result;
}

}  // namespace

std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();) {
            // The "=" is part of the comparison, so a change of A removes A=1 but leaves AB=2.
            // Earlier entries of the name go, so the last of several changes to it wins.
            it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
        }
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The pointers lead into `texts`, which must stay alive and unmodified until exec has used them.
std::vector<char*> execPointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(&text[0]);
    result.push_back(nullptr);
    return result;
}

ChildResult runInChild(const std::function<int()>& body, int timeoutMs) {
    return forkAndCollect(
        [&body] {
            int code = body();
            // _exit does not flush stdio, so what the body printed is written out first. The
            // parent gets only the low 8 bits of the code: 256 reads as 0.
            fflush(stdout);
            fflush(stderr);
            _exit(code);
        },
        timeoutMs);
}

ChildResult runProgram(const std::vector<std::string>& argv,
                       const std::vector<std::string>& envChanges, int timeoutMs) {
    if (argv.empty())
        throw std::invalid_argument("runProgram: empty argv");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = changedEnvironment(envChanges);
    std::vector<char*> argPointers = execPointers(args);
    std::vector<char*> envPointers = execPointers(env);
    return forkAndCollect(
        [&] {
            // execve returns only on failure, which the caller sees as exit code 127 and this text
            // in `err`, not as an exception.
            execve(argPointers[0], argPointers.data(), envPointers.data());
            static const char kFailed[] = "exec failed\n";
            ssize_t ignored = write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
            (void)ignored;
            _exit(127);
        },
        timeoutMs);
}

ChildResult runThisTest(const std::string& gtestFilter, const std::vector<std::string>& envChanges,
                        int timeoutMs) {
    std::vector<std::string> env = envChanges;
    // Added last, so it overrides an entry for the same name in `envChanges`.
    env.emplace_back("VANTLE_TEST_CHILD=1");
    return runProgram({selfPath(), "--gtest_filter=" + gtestFilter}, env, timeoutMs);
}

pid_t spawnWithOutputPipe(const std::vector<std::string>& argv,
                          const std::vector<std::string>& envChanges, int& outFd,
                          std::string& error) {
    outFd = -1;
    if (argv.empty()) {
        error = "no program";
        return -1;
    }
    // Everything the child needs is made here: between fork and exec a child of a
    // threaded program may only make async-signal-safe calls (no allocation).
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = changedEnvironment(envChanges);
    std::vector<char*> argPointers = execPointers(args);
    std::vector<char*> envPointers = execPointers(environment);
    const std::string failed = argv[0] + ": cannot run the program\n";

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // A test that dies must not leave its child running (the signal follows the
        // thread that forked).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard error stays as inherited, so a failed exec is reported there; the caller still
        // gets a process ID, and the child exits with 127.
        dup2(out[1], STDOUT_FILENO);
        execve(argPointers[0], argPointers.data(), envPointers.data());
        const ssize_t ignored = write(STDERR_FILENO, failed.data(), failed.size());
        (void)ignored;
        _exit(127);
    }
    close(out[1]);
    outFd = out[0];
    return pid;
}

bool isTestChild() {
    return std::getenv("VANTLE_TEST_CHILD") != nullptr;
}

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length it returns.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace Vantle::test
