// vantle_print_tree over a test-server tree of 10,000 nodes: the remote calls it makes per
// node (from the server's request log), and the time per call beside a plain TCP client
// that sends the very request lines the tool sent, one at a time, to the same server and
// reads each reply line. Each repetition runs, in alternating order, the tool over the
// whole tree, the tool with a negative depth (its start and header alone, so that process
// start, connection and shutdown are taken out of the tool's per-call time), and the plain
// client; the medians are printed. Run inside scripts/netns-run; prints its figures only.
//
// Both runs of the tool are held at their connection (the connect latency test aid) until
// the library has begun to watch network.cfg, which it does a second after its first read:
// a run that ends sooner never watches it, while one that lasts longer pays at its end for
// ending the watch (a grace period of the kernel, up to tens of milliseconds), which would
// otherwise count as the calls' time. The hold is the same in both runs and cancels out.
//
//   vantle_print_tree_bench [repetitions]          (default 11)
//
// An argument that is no whole number above 0 (scripts/bench hands every benchmark the
// same arguments) is passed over.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchmarkFigures.h"
#include "ChildProcess.h"
#include "PlainReplay.h"
#include "TempDir.h"
#include "TestServerProcess.h"

namespace {

using Vantle::test::loadAverage;
using Vantle::test::LoggedRequest;
using Vantle::test::median;
using Vantle::test::plainReplay;
using Vantle::test::TestServer;
using Vantle::test::unescapedLogLine;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 10000;
// Longer than the library's delay before it watches network.cfg (1 s), with room for a
// busy machine.
constexpr int kHoldMs = 1250;

// Standard error as it was: the process's own is /dev/null, so that the server and the
// tool, which inherit it, print nothing between the figures.
FILE* g_errors = stderr;

void silenceStandardError() {
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0)
        return;
    g_errors = ::fdopen(saved, "w");
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The node requests of the last connection in the log since `first`.
std::vector<LoggedRequest> lastConnection(const TestServer& server, size_t first) {
    const std::vector<LoggedRequest> all = server.requests();
    std::vector<LoggedRequest> node;
    std::string source;
    for (size_t i = first; i < all.size(); ++i) {
        if (all[i].channel == "node")
            source = all[i].source;
    }
    for (size_t i = first; i < all.size(); ++i) {
        if (all[i].channel == "node" && all[i].source == source)
            node.push_back(all[i]);
    }
    return node;
}

struct ToolRun {
    // The run's time, the hold taken out.
    double seconds = 0;
    std::vector<LoggedRequest> requests;
    bool ok = false;
};

ToolRun runTool(const TestServer& server, const std::string& config, const std::string& depth) {
    const size_t before = server.requests().size();
    const std::vector<std::string> argv = {
        VANTLE_PRINT_TREE, "-h", "127.0.0.1:" + std::to_string(server.nodePort()), "-d", depth};
    const Clock::time_point start = Clock::now();
    const Vantle::test::ChildResult child = Vantle::test::runProgram(
        argv,
        {"ZK_NETWORK_CFG_FILE=" + config,
         "ZK_VANTLE_CONNECT_EXTRA_LATENCY_MSEC=" + std::to_string(kHoldMs)},
        300000);
    ToolRun run;
    run.seconds = secondsSince(start) - kHoldMs / 1000.0;
    run.ok = child.exitCode() == 0;
    if (!run.ok)
        std::fprintf(g_errors, "vantle_print_tree failed: %s\n", child.err.c_str());
    run.requests = lastConnection(server, before);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 11;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const long value = std::strtol(argv[i], &end, 10);
        if (end != argv[i] && *end == '\0' && value > 0 && value <= 1000)
            repetitions = static_cast<int>(value);
    }
    silenceStandardError();
    Vantle::test::TempDir dir;
    const std::string config =
        dir.write("network.cfg", "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n");
    TestServer server({"--generate-nodes", std::to_string(kNodes), "--no-discovery"});
    if (!server.started()) {
        std::fprintf(g_errors, "test server: %s\n", server.error().c_str());
        return 1;
    }

    // The calls of one walk, by method.
    const ToolRun first = runTool(server, config, "100");
    const ToolRun header = runTool(server, config, "-1");
    if (!first.ok || !header.ok)
        return 1;
    std::map<std::string, int> perMethod;
    for (const LoggedRequest& request : first.requests)
        ++perMethod[request.method()];
    for (const LoggedRequest& request : header.requests)
        --perMethod[request.method()];
    int walkCalls = 0;
    std::printf(
        "nodes: %d\nremote calls of the walk, by method (those of start and header "
        "taken out):\n",
        kNodes);
    for (const auto& method : perMethod) {
        if (method.second == 0)
            continue;
        walkCalls += method.second;
        std::printf("  %-24s %6d  %.3f per node\n", method.first.c_str(), method.second,
                    static_cast<double>(method.second) / kNodes);
    }
    std::printf("  %-24s %6d  %.3f per node\n", "all", walkCalls,
                static_cast<double>(walkCalls) / kNodes);

    std::vector<std::string> lines;
    for (const LoggedRequest& request : first.requests) {
        // The line as received: the log line's third field on ("node <n> <line>").
        lines.push_back(unescapedLogLine(request.line));
    }
    const int allCalls = static_cast<int>(first.requests.size());
    const int walk = allCalls - static_cast<int>(header.requests.size());

    std::vector<double> toolPerCall, toolRawPerCall, plainPerCall, ratios;
    for (int r = 0; r < repetitions; ++r) {
        double full = 0, start = 0, plain = 0;
        const auto tool = [&] {
            const ToolRun a = runTool(server, config, "100");
            const ToolRun b = runTool(server, config, "-1");
            full = a.ok ? a.seconds : -1;
            start = b.ok ? b.seconds : -1;
        };
        const auto replay = [&] { plain = plainReplay(server.nodePort(), lines); };
        if (r % 2 == 0) {
            tool();
            replay();
        } else {
            replay();
            tool();
        }
        if (full < 0 || start < 0 || plain < 0) {
            std::fprintf(g_errors, "repetition %d failed\n", r);
            return 1;
        }
        toolPerCall.push_back((full - start) / walk);
        toolRawPerCall.push_back(full / allCalls);
        plainPerCall.push_back(plain / allCalls);
        ratios.push_back(toolPerCall.back() / plainPerCall.back());
    }
    std::printf("repetitions: %d (medians)\n", repetitions);
    std::printf("  plain socket, per call:                    %8.2f us\n",
                median(plainPerCall) * 1e6);
    std::printf("  vantle_print_tree, per call of the walk:   %8.2f us\n",
                median(toolPerCall) * 1e6);
    std::printf("  vantle_print_tree, whole run / all calls:  %8.2f us\n",
                median(toolRawPerCall) * 1e6);
    std::printf("  ratio tool / plain (median of each repetition's): %.3f\n", median(ratios));
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
