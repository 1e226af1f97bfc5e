// What discovery's table costs a long-lived client per datagram when hosts contest storage
// IDs, against the same traffic without a contest, in the same run: 32 pairs of addresses
// each announce a fresh server from both of their addresses and withdraw it again, both
// naming one storage ID (a contest) or each its own (plain announcements). The datagrams
// are handed to the discovery client of a started client API as its thread hands them on
// (the same parsing, table, observers and messages: a table of resident servers, a few
// pooled connections and the resolver's memory listening); no packet is sent. Each
// repetition runs a block of each kind, in alternating order; the processor time of the
// thread that handles them is measured. Prints the medians of the time per datagram and
// of each repetition's ratio, with the load of the machine. Run inside scripts/netns-run
// (discovery opens its sockets); prints its figures only.
//
//   VantleDiscoveryTable_bench [--rounds=N] [--repetitions=N]   (defaults 20 and 21)
//   (other arguments, such as those scripts/bench gives every benchmark, are ignored)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkFigures.h"
#include "CoMsg.h"
#include "TempDir.h"
#include "Vantle/VantleClient.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"
#include "discovery/VantleMulticastProtocol.h"
#include "discovery/VantleResolver.h"
#include "rcAttrStream.h"

namespace {

using Protocol = VantleMulticastProtocol;
using Vantle::test::loadAverage;
using Vantle::test::median;
using Vantle::test::option;

constexpr int kPairs = 32;
constexpr int kResident = 256;
constexpr unsigned kFromPort = 7555;

VantleDaemonInfo server(const std::string& storageId, const std::string& address, int port) {
    VantleDaemonInfo info;
    info.setMetadataIP(0, address.c_str());
    info.setDataIP(0, address.c_str());
    info.setDisplayName(("server " + storageId).c_str());
    info.setDatabase("PELIX");
    info.setNodePort(port);
    info.setFramePort(port + 1);
    info.setStorageId(storageId.c_str());
    return info;
}

// One datagram as the discovery thread hands it on.
struct Datagram {
    Protocol::RequestType type;
    Vantle::rcAttrStream data;
    std::string from;
};

// One round of the traffic: every pair announces a fresh server from each of its two
// addresses, then withdraws both; `contested`: both claims name one storage ID.
std::vector<Datagram> round(int number, bool contested) {
    std::vector<Datagram> announced;
    std::vector<Datagram> withdrawn;
    for (int pair = 0; pair < kPairs; ++pair) {
        const std::string base = "10.98." + std::to_string(pair) + ".";
        const std::string id = std::string(contested ? "c-" : "p-") + std::to_string(pair) + "-" +
                               std::to_string(number);
        for (int side = 1; side <= 2; ++side) {
            const std::string from = base + std::to_string(side);
            const VantleDaemonInfo info =
                server(contested ? id : id + "-" + std::to_string(side), from, 7549);
            announced.push_back({Protocol::DISCOVER_SERVERS, info.toAttrStream(), from});
            withdrawn.push_back({Protocol::REMOVE_SERVER, info.toAttrStream(), from});
        }
    }
    announced.insert(announced.end(), withdrawn.begin(), withdrawn.end());
    return announced;
}

double threadCpuUs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Microseconds of this thread's processor time per datagram of the rounds.
double timeRounds(VantleMulticastClient& discovery,
                  const std::vector<std::vector<Datagram>>& rounds) {
    size_t count = 0;
    const double start = threadCpuUs();
    for (const std::vector<Datagram>& datagrams : rounds) {
        for (const Datagram& d : datagrams)
            discovery.handle(d.type, d.data, d.from.c_str(), kFromPort);
        count += datagrams.size();
    }
    return (threadCpuUs() - start) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = option(argc, argv, "--rounds", 20);
    const int repetitions = option(argc, argv, "--repetitions", 21);
    // Nothing announces itself on the port of this network.cfg: the table holds what the
    // benchmark hands it.
    Vantle::test::TempDir dir;
    const std::string config =
        dir.write("network.cfg",
                  "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[SelfDiscovery]\n"
                  "Port=47555\n");
    setenv("ZK_NETWORK_CFG_FILE", config.c_str(), 1);
    // The notices of each removal are what a tool's messages filter; their cost stays.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    VantleMulticastClient::setFirstPassTimeForTest(1000);
    VantleClient client;
    if (!client.init()) {
        std::printf("the client API did not start\n");
        return 1;
    }
    VantleMulticastClient* discovery = VantleMulticastClient::getInstance();
    if (discovery == nullptr) {
        std::printf("no discovery client\n");
        return 1;
    }
    discovery->waitForFirstPass();
    // What a long-lived client holds: resident servers, a few pooled connections by storage
    // ID (never connected) and the resolver's memory, all hearing the table.
    for (int i = 0; i < kResident; ++i) {
        const std::string from =
            "10.97." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        discovery->handle(Protocol::DISCOVER_SERVERS,
                          server("resident-" + std::to_string(i), from, 7549).toAttrStream(),
                          from.c_str(), kFromPort);
    }
    VantleResolver::isUnreachableServer(VantleServerId(7549, "10.97.0.1"));
    std::vector<std::unique_ptr<VantleClientConnection::Shared>> handles;
    for (int i = 0; i < 4; ++i) {
        VantleServerId id;
        id.storageId = ("resident-" + std::to_string(i)).c_str();
        handles.push_back(std::make_unique<VantleClientConnection::Shared>(id));
    }

    std::vector<std::vector<Datagram>> plain;
    std::vector<std::vector<Datagram>> contested;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(round(r, false));
        contested.push_back(round(r, true));
    }
    // The contested traffic is a contest: its first claims make the look-up fail.
    const std::vector<Datagram>& first = contested.front();
    for (size_t i = 0; i < 2; ++i)
        discovery->handle(first[i].type, first[i].data, first[i].from.c_str(), kFromPort);
    const std::string conflict =
        discovery->conflictOf(VantleDaemonInfo(first[0].data).getStorageId());
    for (size_t i = first.size() / 2; i < first.size() / 2 + 2; ++i)
        discovery->handle(first[i].type, first[i].data, first[i].from.c_str(), kFromPort);
    if (conflict.empty()) {
        std::printf("the contested traffic makes no contest\n");
        return 1;
    }
    // Warm-up: every allocation the blocks make has been made once.
    timeRounds(*discovery, plain);
    timeRounds(*discovery, contested);

    std::vector<double> plainUs;
    std::vector<double> contestedUs;
    std::vector<double> ratios;
    for (int r = 0; r < repetitions; ++r) {
        double p = 0;
        double c = 0;
        if (r % 2 == 0) {
            p = timeRounds(*discovery, plain);
            c = timeRounds(*discovery, contested);
        } else {
            c = timeRounds(*discovery, contested);
            p = timeRounds(*discovery, plain);
        }
        plainUs.push_back(p);
        contestedUs.push_back(c);
        ratios.push_back(c / p);
    }
    const size_t perBlock = static_cast<size_t>(rounds) * plain.front().size();
    std::printf(
        "discovery table, %d pairs of addresses announcing and withdrawing fresh servers beside "
        "%d resident ones,\n%d interleaved repetitions of %zu datagrams of each kind, medians:\n",
        kPairs, kResident, repetitions, perBlock);
    std::printf("  plain announcements   %8.2f us/datagram of processor time\n", median(plainUs));
    std::printf("  contested storage IDs %8.2f us/datagram of processor time\n",
                median(contestedUs));
    std::printf("  ratio contested/plain %8.3f (median of the per-repetition ratios)\n",
                median(ratios));
    std::printf("  a contest refuses     %s\n", conflict.c_str());
    std::printf("  servers in the table  %8d\n",
                discovery->getServers(nullptr, nullptr, nullptr, 0));
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
