// Runs code or programs in child processes with their standard output and standard
// error captured and a time limit, for tests of behaviour that ends a process (aborts,
// signals), needs its own environment before main, or changes process-wide state
// (identity, namespaces). One thread at a time per call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Vantle::test {

struct ChildResult {
    int status = -1;  // the raw wait status
    bool timedOut = false;
    std::string out;  // everything the child wrote on standard output
    std::string err;  // everything the child wrote on standard error

    bool exited() const;
    int exitCode() const;  // -1 unless the child exited
    bool signaled() const;
    int termSignal() const;  // 0 unless a signal ended the child
};

// Forks; the child runs `body` and exits with its result. A child still running after
// `timeoutMs` is killed and the result says so.
ChildResult runInChild(const std::function<int()>& body, int timeoutMs = 30000);

// Runs `argv` (argv[0] is the path). Each entry of `envChanges` is either "NAME=value",
// set in the child's environment, or "NAME", removed from it; the rest is inherited.
ChildResult runProgram(const std::vector<std::string>& argv,
                       const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000);

// This process's environment with the changes of runProgram applied, and the
// null-terminated pointer array of a list of texts (argv or envp) for exec: for code that
// forks by itself, made before the fork, so that the child of a threaded program only
// calls exec.
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes);
std::vector<char*> execPointers(std::vector<std::string>& texts);

// Starts `argv` (argv[0] is the path, environment changes as for runProgram) as a child
// that lives on: its standard output goes to a pipe whose reading end comes back in
// `outFd` (close-on-exec), and it is killed when the thread that started it ends. The
// child's process ID, or -1 with `error` set.
pid_t spawnWithOutputPipe(const std::vector<std::string>& argv,
                          const std::vector<std::string>& envChanges, int& outFd,
                          std::string& error);

// Runs this test program again for the tests matching `gtestFilter`, with the
// environment changes and VANTLE_TEST_CHILD=1 set, so that static initialisers see the
// changed environment before main. The child tests use isTestChild() to do their part.
ChildResult runThisTest(const std::string& gtestFilter,
                        const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000);

// True inside a program started by runThisTest.
bool isTestChild();

// The path of the running program.
std::string selfPath();

}  // namespace Vantle::test
