// A "_ping" round trip through the remote-call client and server against a plain socket
// ping-pong of the same bytes (the request line 'sync 0 _ping ' and the reply 'ok '),
// both over loopback TCP with a server thread. Run inside scripts/netns-run; the ratio of
// the two times is the cost of the remote-call layer.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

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

BENCHMARK(plainPingPong)->UseRealTime();
BENCHMARK(remoteCallPing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
