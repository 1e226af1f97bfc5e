// Starts the fault proxy (the program vantle_fault_proxy of this directory) as a child
// process for one test, waits for its ready line, changes its faults while it runs, and
// stops it when destroyed. Link vantle_fault_proxy_support.
//
//     Vantle::test::FaultProxy proxy(server.nodePort());
//     ASSERT_TRUE(proxy.started()) << proxy.error();
//     ASSERT_TRUE(proxy.setFaults({"--reset-after", "100"})) << proxy.error();
//     ... the client talks to 127.0.0.1:proxy.port() ...
//     ASSERT_TRUE(proxy.setFaults({})) << proxy.error();   // plain forwarding again
//
// Run it only inside the loopback namespace (scripts/netns-run).
//
// Program switches (vantle_fault_proxy --help lists them too):
//   --listen-port N       the loopback port to listen on (default 0: any free port)
//   --also-forward N:M    the loopback port N (0: any) forwards to the target host's port M
//                         as well, with the same faults (repeatable)
//   --control PATH        a control file: a generation number, then fault switches; the
//                         proxy looks at it every 50 ms and applies a changed one whole
//                         (what it does not name is off), printing
//                         "vantle_fault_proxy faults <generation>" (or
//                         "vantle_fault_proxy refused <generation> <why>")
//   --max-life-sec N      ends by itself after N seconds (default 7200)
// Fault switches, on the command line and in the control file (FaultSettings.h):
//   --target-host IP, --target-port N (0: nowhere yet: connections wait), --latency-ms N,
//   --jitter-ms N, --bandwidth BYTES_PER_SEC, --slice N, --slice-gap-us N, --black-hole
//   (accepts, then moves nothing; its connections are reset when it is switched off),
//   --reset-after N, --close-after N (bytes passed on in both directions together, counted
//   from the connection's start or from the last change of faults)
//
// Ready line: "vantle_fault_proxy ready port=<port>" on standard output once it listens,
// followed by " also=<port>" for each --also-forward.
// Stop: SIGTERM or SIGINT closes every connection and ends it with 0.
//
// One thread at a time per object.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace Vantle::test {

class FaultProxy {
public:
    // Starts the proxy to 127.0.0.1:targetPort (0: none yet, see setTarget) with these
    // fault switches and waits up to startTimeoutMs for its ready line.
    explicit FaultProxy(int targetPort, const std::vector<std::string>& faults = {},
                        int startTimeoutMs = 10000);
    // How a proxy is started beyond its faults.
    struct Start {
        // A command that runs the program that follows it (as another user, say:
        // LocalUser::launcher).
        std::vector<std::string> launcher;
        // Further loopback ports (0: any) that forward to these ports of the target host
        // (--also-forward): one process carrying several forwards, as `ssh -L` does.
        std::vector<std::pair<int, int>> alsoForward;
    };
    FaultProxy(int targetPort, const std::vector<std::string>& faults, const Start& start,
               int startTimeoutMs = 10000);
    // stop().
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    bool started() const { return _started; }
    const std::string& error() const { return _error; }
    int port() const { return _port; }
    // The loopback ports of Start::alsoForward, in its order.
    const std::vector<int>& alsoPorts() const { return _alsoPorts; }
    pid_t pid() const { return _pid; }

    // Replaces the faults (empty: plain forwarding) and waits up to timeoutMs until the
    // proxy says it applied them; false with error() telling why.
    bool setFaults(const std::vector<std::string>& faults, int timeoutMs = 10000);
    // Forwards to another port from now on, keeping the faults.
    bool setTarget(int targetPort, int timeoutMs = 10000);

    // SIGTERM, then a wait of up to timeoutMs (SIGKILL after it). The wait status, or -1.
    int stop(int timeoutMs = 5000);

    static std::string programPath();

private:
    bool apply(int timeoutMs);
    // The next line of standard output within the deadline; false at its end or past it.
    bool readLine(std::string& line, long long deadlineMs);

    pid_t _pid = -1;
    int _out = -1;
    int _status = -1;
    bool _started = false;
    std::string _error;
    int _port = -1;
    std::vector<int> _alsoPorts;
    int _targetPort = 0;
    std::vector<std::string> _faults;
    unsigned _generation = 0;
    std::string _dir;
    std::string _controlPath;
    std::string _pending;
};

}  // namespace Vantle::test
