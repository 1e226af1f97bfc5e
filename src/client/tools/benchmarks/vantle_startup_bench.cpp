// What a one-shot tool costs before its own request: the wall time of
// `vantle_get_root_node -h 127.0.0.1:PORT` on a host where no server announces itself and
// on one where the server announces itself (discovery's first pass then finds it), beside
// /bin/true and the tool printing its usage (the usage path: the process's start, its
// command line and its end, without the client API), with the ratio of each run to the
// usage path; and the connections, logins and requests one such run makes, from the test
// server's request log. Beside them, the floor that the protocol sets: a plain TCP client,
// in this process, sending the tool's own request lines to the same server (its connect,
// login and requests, without a process of its own), and the usage path with that time
// added, as a ratio to the usage path. Each repetition runs the four and the plain client
// in a rotating order; the medians are printed (of the times, and of each repetition's
// ratio), with the load of the machine. Run inside scripts/netns-run; prints its figures
// only.
//
//   vantle_startup_bench [repetitions]          (default 21)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// One way of starting a process, and its wall times.
struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    int expectedStatus;
    std::vector<double> ms;
};

bool run(Case& c) {
    const Clock::time_point start = Clock::now();
    const Vantle::test::ChildResult child = Vantle::test::runProgram(c.argv, c.environment, 60000);
    c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (child.exitCode() == c.expectedStatus)
        return true;
    std::fprintf(g_errors, "%s: status %d: %s\n", c.name.c_str(), child.exitCode(),
                 child.err.c_str());
    return false;
}

// What one run of the case asked of the server: node connections, logins, requests by
// method (the logins apart), discovery datagrams, and what each connection asked (the
// tool's own, and discovery's list fetch when a server of this host announces itself).
// The lines of the connection that asked for the root node go into `toolLines`.
void printRequests(const TestServer& server, Case& c, std::vector<std::string>& toolLines) {
    const size_t before = server.requests().size();
    if (!run(c))
        return;
    c.ms.pop_back();
    const std::vector<LoggedRequest> all = server.requests();
    std::map<std::string, std::string> connections;
    std::map<std::string, std::vector<std::string>> lines;
    std::string tool;
    std::map<std::string, int> methods;
    int logins = 0;
    int datagrams = 0;
    for (size_t i = before; i < all.size(); ++i) {
        if (all[i].channel == "discovery") {
            ++datagrams;
            continue;
        }
        if (all[i].channel != "node")
            continue;
        connections[all[i].source] += " " + all[i].method();
        lines[all[i].source].push_back(unescapedLogLine(all[i].line));
        if (all[i].method() == "GetRootNode")
            tool = all[i].source;
        if (all[i].method() == "_login")
            ++logins;
        else
            ++methods[all[i].method()];
    }
    std::printf("  %-32s %2zu connections, %2d logins, discovery datagrams %d, requests:",
                c.name.c_str(), connections.size(), logins, datagrams);
    for (const auto& method : methods)
        std::printf(" %s x%d", method.first.c_str(), method.second);
    std::printf("\n");
    for (const auto& connection : connections)
        std::printf("    connection %s:%s\n", connection.first.c_str(), connection.second.c_str());
    if (!tool.empty())
        toolLines = lines[tool];
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    silenceStandardError();
    Vantle::test::TempDir dir;
    TestServer server({}, {"ZK_NETWORK_CFG_FILE=" + dir.file("server.cfg")});
    if (!server.started()) {
        std::fprintf(g_errors, "test server: %s\n", server.error().c_str());
        return 1;
    }
    const std::string uuid = "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n";
    // Nothing in this namespace announces itself on the default port.
    const std::string quiet = dir.write("quiet.cfg", uuid);
    const std::string announced =
        dir.write("announced.cfg",
                  uuid + "[SelfDiscovery]\nPort=" + std::to_string(server.discoveryPort()) + "\n");
    const std::string host = "127.0.0.1:" + std::to_string(server.nodePort());

    // The second case is the usage path, what the tool costs before the client API starts.
    constexpr size_t kUsagePath = 1;
    std::vector<Case> cases = {
        {"/bin/true", {"/bin/true"}, {}, 0, {}},
        {"usage path (-x)", {VANTLE_GET_ROOT_NODE, "-x"}, {"ZK_NETWORK_CFG_FILE=" + quiet}, 1, {}},
        {"-h HOST:PORT, none announcing",
         {VANTLE_GET_ROOT_NODE, "-h", host},
         {"ZK_NETWORK_CFG_FILE=" + quiet},
         0,
         {}},
        {"-h HOST:PORT, server announcing",
         {VANTLE_GET_ROOT_NODE, "-h", host},
         {"ZK_NETWORK_CFG_FILE=" + announced},
         0,
         {}},
    };

    // Warm-up, and what each tool run asked of the server.
    std::printf("vantle_get_root_node -h %s, what one run asks of the server:\n", host.c_str());
    std::vector<std::string> toolLines, ignored;
    for (size_t i = 2; i < cases.size(); ++i)
        printRequests(server, cases[i], i == 2 ? toolLines : ignored);
    if (toolLines.empty()) {
        std::fprintf(g_errors, "the tool's connection is not in the request log\n");
        return 1;
    }

    // The plain client takes the last place of the rotation.
    std::vector<double> plainMs;
    const size_t places = cases.size() + 1;
    for (int r = 0; r < repetitions; ++r) {
        for (size_t k = 0; k < places; ++k) {
            const size_t place = (k + static_cast<size_t>(r)) % places;
            if (place == cases.size()) {
                const double seconds = plainReplay(server.nodePort(), toolLines);
                if (seconds < 0) {
                    std::fprintf(g_errors, "plain client: the exchange failed\n");
                    return 1;
                }
                plainMs.push_back(seconds * 1000);
            } else if (!run(cases[place])) {
                return 1;
            }
        }
    }
    // The tool's own start and end, beside what any program that reads its command line
    // costs: the ratio of each repetition's run to that repetition's usage path.
    const Case& usage = cases[kUsagePath];
    std::printf("wall time, median of %d interleaved repetitions:\n", repetitions);
    for (const Case& c : cases) {
        std::printf("  %-32s %9.2f ms", c.name.c_str(), median(c.ms));
        if (&c != &usage && &c != &cases[0]) {
            std::vector<double> ratios;
            for (size_t r = 0; r < c.ms.size(); ++r)
                ratios.push_back(c.ms[r] / usage.ms[r]);
            std::printf("   %5.2f x the usage path", median(ratios));
        }
        std::printf("\n");
    }
    std::vector<double> floorRatios;
    for (size_t r = 0; r < plainMs.size(); ++r)
        floorRatios.push_back((usage.ms[r] + plainMs[r]) / usage.ms[r]);
    std::printf("  %-32s %9.2f ms   (%zu lines)\n", "plain client, the tool's requests",
                median(plainMs), toolLines.size());
    std::printf("  %-32s %9s      %5.2f x the usage path\n", "usage path + plain client", "",
                median(floorRatios));
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
