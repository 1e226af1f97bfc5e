// The descriptors against plain blocking read/write on the same kinds of sockets: a
// line request/reply round trip and a 64 MiB transfer, over a loopback TCP pair and a
// local socket pair. Run inside scripts/netns-run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "CoIoDescriptor.h"
#include "SocketTestSupport.h"

namespace {

using Vantle::CoIoDescriptor;
using Vantle::test::Fd;

constexpr size_t kMessage = 64;
constexpr size_t kTransfer = 64u << 20;

std::pair<Fd, Fd> makePair(bool tcp) {
    return tcp ? Vantle::test::tcpPair() : Vantle::test::localPair();
}

// Descriptors over both ends of a connected pair.
struct Descriptors {
    explicit Descriptors(bool tcp) {
        auto fds = makePair(tcp);
        first.setId(fds.first.release());
        second.setId(fds.second.release());
    }
    CoIoDescriptor first;
    CoIoDescriptor second;
};

// One request line of kMessage bytes, answered by one reply line of the same size.
void roundTripPlain(benchmark::State& state, bool tcp) {
    auto pair = makePair(tcp);
    std::thread echo([fd = pair.second.get()] {
        char buffer[kMessage];
        while (Vantle::test::readAll(fd, buffer, kMessage) &&
               Vantle::test::writeAll(fd, buffer, kMessage)) {
        }
    });
    char request[kMessage];
    std::memset(request, 'r', kMessage - 1);
    request[kMessage - 1] = '\n';
    char reply[kMessage];
    for (auto _ : state) {
        Vantle::test::writeAll(pair.first.get(), request, kMessage);
        Vantle::test::readAll(pair.first.get(), reply, kMessage);
    }
    ::shutdown(pair.first.get(), SHUT_RDWR);
    echo.join();
}

// The server of the descriptor round trips: every request line comes back as the reply.
void echoLines(CoIoDescriptor& server) {
    char line[kMessage];
    while (server.readLine(line, sizeof(line)) > 0) {
        line[kMessage - 1] = '\n';
        if (server.blockingWrite(line, kMessage) < 0) {
            return;
        }
    }
}

void roundTripDescriptor(benchmark::State& state, bool tcp) {
    Descriptors pair(tcp);
    CoIoDescriptor& client = pair.first;
    CoIoDescriptor& server = pair.second;
    std::thread echo(echoLines, std::ref(server));
    char request[kMessage + 1];
    std::memset(request, 'r', kMessage - 1);
    request[kMessage - 1] = '\n';
    request[kMessage] = '\0';
    char reply[kMessage];
    for (auto _ : state) {
        client.writeStr(request);
        client.readLine(reply, sizeof(reply));
    }
    ::shutdown(client.getId(), SHUT_RDWR);
    echo.join();
}

// The remote-call client's way: the request written with a time-out, the reply read with
// a time-out into a large buffer until its line feed.
void roundTripWithTimeouts(benchmark::State& state, bool tcp) {
    Descriptors pair(tcp);
    CoIoDescriptor& client = pair.first;
    CoIoDescriptor& server = pair.second;
    std::thread echo(echoLines, std::ref(server));
    char request[kMessage];
    std::memset(request, 'r', kMessage - 1);
    request[kMessage - 1] = '\n';
    std::vector<char> reply(32768);
    for (auto _ : state) {
        client.nonBlockingWriteWithTimeout(request, kMessage, 5000);
        size_t got = 0;
        while (got < kMessage) {
            const int n = client.nonBlockingReadWithTimeout(reply.data(), reply.size(), 5000);
            if (n <= 0) {
                state.SkipWithError("no reply");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::shutdown(client.getId(), SHUT_RDWR);
    echo.join();
}

void transferPlain(benchmark::State& state, bool tcp) {
    auto pair = makePair(tcp);
    std::vector<char> out(kTransfer, 'd');
    std::vector<char> in(kTransfer);
    std::thread writer([&] {
        while (Vantle::test::writeAll(pair.second.get(), out.data(), out.size())) {
        }
    });
    for (auto _ : state) {
        Vantle::test::readAll(pair.first.get(), in.data(), in.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransfer);
    ::shutdown(pair.first.get(), SHUT_RDWR);
    writer.join();
}

void transferDescriptor(benchmark::State& state, bool tcp) {
    Descriptors pair(tcp);
    CoIoDescriptor& reader = pair.first;
    CoIoDescriptor& writer = pair.second;
    std::vector<char> out(kTransfer, 'd');
    std::vector<char> in(kTransfer);
    std::thread sending([&] {
        while (writer.blockingWrite(out.data(), out.size()) > 0) {
        }
    });
    for (auto _ : state) {
        reader.blockingRead(in.data(), in.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransfer);
    ::shutdown(reader.getId(), SHUT_RDWR);
    sending.join();
}

// The first 64 MiB pass also faults the buffers in: a long minimum time keeps it from
// deciding the figure. Compare the pairs with repetitions and random interleaving, for
// example --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
BENCHMARK_CAPTURE(roundTripPlain, tcp, true)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(roundTripDescriptor, tcp, true)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(roundTripWithTimeouts, tcp, true)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(roundTripPlain, local, false)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(roundTripDescriptor, local, false)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(roundTripWithTimeouts, local, false)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(transferPlain, tcp, true)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transferDescriptor, tcp, true)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transferPlain, local, false)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transferDescriptor, local, false)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
