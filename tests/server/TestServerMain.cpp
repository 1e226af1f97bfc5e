// vantle_test_server: the project's test server. Its switches: TestServerOptions.cpp
// (--help prints them); its ports line and request log: TestServerProcess.h.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoException.h"
#include "CoIoDescriptor.h"
#include "CoMsg.h"
#include "CoNetwork.h"
#include "Discovery.h"
#include "FramePort.h"
#include "NodePort.h"
#include "RequestLog.h"
#include "TestServerOptions.h"
#include "TestServerState.h"

using namespace Vantle;
using namespace Vantle::test;

namespace {

// Standard output carries only the ports line; every message goes to standard error.
class StderrRouter : public CoMsg::Router {
public:
    void post(const CoMsg::Msg& msg) const override { Router::post(msg, stderr); }
};

// One set for both uses: main blocks it and LoopSignals reads it. signalfd delivers only signals
// that are blocked; one missing from the mask would take its default action and end the process.
sigset_t loopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

// SIGTERM and SIGINT (the stop) and SIGUSR1 (what is held back, at once) as a readable
// descriptor of the loop: they act between two passes, never inside a handler. main
// blocks them before any thread starts, so that no thread of the library takes them.
class LoopSignals : public CoIoHandler {
public:
    // An id of -1 makes signalfd create a new descriptor. SFD_NONBLOCK is what lets handleRead
    // read until nothing is left without stalling the loop.
    LoopSignals() {
        const sigset_t set = loopSignalSet();
        _descriptor.setId(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    }

    bool valid() const { return _descriptor.isValid(); }
    bool stopRequested() const { return _stop; }
    // Whether SIGUSR1 came since the last call.
    bool takeHeldAsked() { return std::exchange(_heldAsked, false); }
    const CoIoDescriptor* descriptor() const override { return &_descriptor; }
    CoIoDescriptor* descriptor() override { return &_descriptor; }
    bool handleRead() override {
        signalfd_siginfo info;
        // Drains everything pending; an empty queue makes the read return -1 and ends the loop.
        // Only flags are set here, and run acts on them once callIOHandlers has returned.
        while (::read(_descriptor.getId(), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1)
                _heldAsked = true;
            else
                _stop = true;
        }
        return true;
    }

private:
    CoIoDescriptor _descriptor;
    bool _stop = false;
    bool _heldAsked = false;
};

// Builds the parts in the order they need each other, prints the ready line, then loops until a
// stop is asked. Locals die in reverse order, so the state and the log outlive the ports and the
// discovery that were given them. Returns 1 when a part cannot start.
int run(const TestServerOptions& options) {
    LoopSignals signals;
    if (!signals.valid()) {
        std::fprintf(stderr, "vantle_test_server: cannot watch the stop signals\n");
        return 1;
    }
    RequestLog log(options.requestLog);
    TestServerState state(options);
    NodePort nodePort(options, state, log);
    if (!nodePort.isValid()) {
        std::fprintf(stderr, "vantle_test_server: cannot listen on the node port\n");
        return 1;
    }
    if (!nodePort.error().empty()) {
        std::fprintf(stderr, "vantle_test_server: %s\n", nodePort.error().c_str());
        return 1;
    }
    // The signals share the node port's loop, so that one of them also ends a wait without a
    // timeout.
    nodePort.registerIOHandler(&signals);
    // Before discovery: the announcements name the frame port bound here.
    FramePort framePort(options, state, nodePort);
    if (!framePort.isValid()) {
        std::fprintf(stderr, "vantle_test_server: %s\n", framePort.error().c_str());
        return 1;
    }
    std::unique_ptr<Discovery> discovery;
    if (options.discovery) {
        discovery = std::make_unique<Discovery>(options, state, log);
        nodePort.registerIOHandler(discovery.get());
    }

    std::printf("vantle_test_server ready node=%d discovery=%u frame=%d redirect=%d",
                nodePort.getPort(), discovery ? discovery->port() : 0u, framePort.port(),
                framePort.redirectPort());
    if (framePort.unacceptingPort() >= 0)
        std::printf(" unaccepting=%d", framePort.unacceptingPort());
    std::printf("\n");
    // Standard output is fully buffered when it is a pipe; without the flush, a parent process
    // would go on waiting for the line.
    std::fflush(stdout);

    while (!signals.stopRequested()) {
        // The earliest moment at which a held reply or a datagram is due; time_point::max() means
        // that nothing is pending, and the wait then has no limit.
        Clock::time_point due = nodePort.nextDue();
        if (discovery)
            due = std::min(due, discovery->nextDue());
        if (due == Clock::time_point::max()) {
            nodePort.callIOHandlers(nullptr);
        } else {
            // A due time already past becomes a zero wait, not a negative one. A wait of 2.5 s
            // gives 2500000 microseconds, split below into 2 s and 500000 us.
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(due - Clock::now(), Clock::duration::zero()));
            timeval timeout{static_cast<time_t>(wait.count() / 1000000),
                            static_cast<suseconds_t>(wait.count() % 1000000)};
            nodePort.callIOHandlers(&timeout);
        }
        const Clock::time_point now = Clock::now();
        const bool heldAsked = signals.takeHeldAsked();
        // After SIGUSR1 the time passed is max(), which no due time exceeds, so held replies need
        // not reach their hour.
        nodePort.sendDueReplies(heldAsked ? Clock::time_point::max() : now);
        if (heldAsked)
            framePort.bringBack();
        if (discovery)
            discovery->sendDue(now);
    }
    // Discovery is declared after nodePort and so destroyed before it; unregistering first keeps
    // the loop from holding a pointer to a dead handler.
    if (discovery) {
        nodePort.unregisterIOHandler(discovery.get());
        discovery->announceRemoval();
    }
    nodePort.unregisterIOHandler(&signals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t loopSignals = loopSignalSet();
    sigprocmask(SIG_BLOCK, &loopSignals, nullptr);
    static const StderrRouter router;
    // Stays set until CoNetwork::uninit is done, so that messages of the shutdown go to standard
    // error as well.
    CoMsg::setRouter(&router);
    TestServerOptions options;
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!options.parse(args, error)) {
        std::fprintf(stderr, "vantle_test_server: %s\n%s", error.c_str(),
                     TestServerOptions::usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(TestServerOptions::usage().c_str(), stdout);
        return 0;
    }
    if (!options.networkNamespace.empty()) {
        // Before any socket and any thread: every one of them is made in that namespace.
        const int fd = ::open(options.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        // CLONE_NEWNET makes the kernel refuse a descriptor of any other kind of namespace. setns
        // moves only the calling thread; threads made later inherit the namespace from it.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "vantle_test_server: cannot enter %s: %s\n",
                         options.networkNamespace.c_str(), std::strerror(errno));
            return 2;
        }
        ::close(fd);
    }
    CoNetwork::init();
    // Stays 1 when run throws. The exit status is 2 for bad switches or a namespace that cannot be
    // entered, and 0 after a stop by signal or --help.
    int status = 1;
    try {
        status = run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantle_test_server: %s\n", e.what());
    }
    CoNetwork::uninit();
    CoMsg::setRouter(nullptr);
    return status;
}
