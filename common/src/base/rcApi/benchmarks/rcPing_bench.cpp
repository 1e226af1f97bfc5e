// A "_ping" round trip through the remote-call client and server against a plain socket
// ping-pong of the same bytes (the request line 'sync 0 _ping ' and the reply 'ok '),
// both over loopback TCP with a server thread. Run inside scripts/netns-run; the ratio of
// the two times is the cost of the remote-call layer. The round trip is also measured
// with 0, 1,000 and 8,000 idle logged-in connections open on the server: its cost must
// not grow with connections that do nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoMsg.h"
#include "RemoteCallTestSupport.h"
#include "rcAPI.h"

namespace {

using namespace Vantle;

const std::string kRequest = "sync 0 _ping \n";
const std::string kReply = "ok \n";

void plainPingPong(benchmark::State& state) {
    auto pair = test::tcpPair();
    std::thread server([fd = pair.second.get()] {
        std::string pending;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                pending.erase(0, end + 1);
                if (!test::writeAll(fd, kReply.data(), kReply.size()))
                    return;
            }
        }
    });
    char reply[sizeof "ok \n" - 1];
    for (auto _ : state) {
        test::writeAll(pair.first.get(), kRequest.data(), kRequest.size());
        test::readAll(pair.first.get(), reply, sizeof reply);
    }
    ::shutdown(pair.first.get(), SHUT_RDWR);
    server.join();
}

void remoteCallPing(benchmark::State& state) {
    rcServerContext server(-1, -1);
    test::ServerThread loop(server);
    rcAPI api(test::kClientVersion, 4);
    if (!api.connect("127.0.0.1", server.getPort(), 5000)) {
        state.SkipWithError(api.getLastError().c_str());
        return;
    }
    std::string reply;
    for (auto _ : state) {
        if (!api.call(0, "_ping", "", true, reply, 5000)) {
            state.SkipWithError(reply.c_str());
            break;
        }
    }
    api.disconnect();
}

// A server with `idle` logged-in connections that send nothing, and one client. Made once
// per count and kept for the whole run: opening and closing thousands of connections
// between repetitions would use up the ephemeral ports.
struct IdleServer {
    explicit IdleServer(int idle) {
        if (!server.isValid()) {
            error = "server not valid";
            return;
        }
        const std::string login = test::loginLine();
        for (int i = 0; i < idle; ++i) {
            test::RawClient connection(server.getPort());
            if (!connection.connected() || !connection.send(login) ||
                connection.readLine() != "ok \n") {
                error = "idle connection " + std::to_string(i) + " failed";
                return;
            }
            connections.push_back(std::move(connection));
        }
        if (!api.connect("127.0.0.1", server.getPort(), 5000))
            error = api.getLastError();
    }

    rcServerContext server{-1, -1};
    test::ServerThread loop{server};
    std::vector<test::RawClient> connections;
    rcAPI api{test::kClientVersion, 4};
    std::string error;
};

void remoteCallPingWithIdleConnections(benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<IdleServer>> servers;
    std::unique_ptr<IdleServer>& idle = servers[state.range(0)];
    if (!idle)
        idle = std::make_unique<IdleServer>(static_cast<int>(state.range(0)));
    if (!idle->error.empty()) {
        state.SkipWithError(idle->error.c_str());
        return;
    }
    std::string reply;
    for (auto _ : state) {
        if (!idle->api.call(0, "_ping", "", true, reply, 5000)) {
            state.SkipWithError(reply.c_str());
            break;
        }
    }
}

BENCHMARK(plainPingPong)->UseRealTime();
BENCHMARK(remoteCallPing)->UseRealTime();
BENCHMARK(remoteCallPingWithIdleConnections)->Arg(0)->Arg(1000)->Arg(8000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    using namespace Vantle;
    // Figures only: no login notices of thousands of connections.
    CoMsg::setFilterLevel(CoMsg::USER_LEVEL);
    // Two descriptors per idle connection, 9,000 of them at most (every count keeps its
    // server): as many descriptors as the hard limit allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    test::NetworkGuard network;  // the login records ask it for the host name
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The servers of the idle connections are left to the end of the process: closing
    // thousands of connections one by one would only make the run longer.
    std::_Exit(0);
}
