// Discovery of a facility's worth of servers: the test server announces a thousand
// simulated ones on lo. The properties are asserted; the table's memory and the
// discovery thread's processor time are printed, never compared with a time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "CoMsgTestSupport.h"
#include "CoTime.h"
#include "TestServerProcess.h"

namespace Vantle::test {
namespace {

using Event = VantleMulticastClient::Observer::Event;
constexpr uint64_t kSecond = 1000000;
// Where the simulated servers are: other hosts of the facility, one address each, from
// which each announces itself (lo holds the whole of 127/8).
constexpr const char* kElsewhere = "127.77.0.1";

// Messages cost time to write; these tests only want the figures.
class QuietRouter : public CoMsg::Router {
public:
    QuietRouter() { CoMsg::setRouter(this); }
    ~QuietRouter() override { CoMsg::setRouter(nullptr); }
    void post(const CoMsg::Msg&) const override {}
};

// The processor time the thread of that name used so far, in nanoseconds; -1 when there
// is no such thread.
long long threadCpuNs(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    long long ns = -1;
    while (dirent* task = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        std::ifstream(dir + "/schedstat") >> ns;
        break;
    }
    closedir(tasks);
    return ns;
}

long long heapInUse() {
    return static_cast<long long>(mallinfo2().uordblks);
}

// The table's size, without copying it.
size_t known() {
    VantleMulticastClient* discovery = VantleMulticastClient::_getInstance(false);
    return discovery != nullptr
               ? static_cast<size_t>(discovery->getServers(nullptr, nullptr, nullptr, 0))
               : 0;
}

std::set<std::string> storageIds() {
    std::set<std::string> ids;
    for (const VantleDaemonInfo& info : knownServers())
        ids.insert(info.getStorageId());
    return ids;
}

uint64_t lastUpdateOf(const std::vector<VantleDaemonInfo>& servers, const std::string& prefix,
                      bool newest) {
    uint64_t found = newest ? 0 : UINT64_MAX;
    for (const VantleDaemonInfo& info : servers) {
        if (std::string(info.getStorageId()).rfind(prefix, 0) != 0)
            continue;
        found =
            newest ? std::max(found, info.getLastUpdate()) : std::min(found, info.getLastUpdate());
    }
    return found;
}

TEST(VantleDiscoveryScale, ThousandServersAreSeenHeardOfOnceAndExpiredExactly) {
    // The first pass asks the server of this host for its list with the call time-out read
    // at program start, 2 s unless set: making, sending and reading a list of a thousand
    // takes longer on a busy machine. The test runs again in a child whose time-out bounds
    // the call instead.
    if (!isTestChild()) {
        const ChildResult child =
            runThisTest("VantleDiscoveryScale.ThousandServersAreSeenHeardOfOnceAndExpiredExactly",
                        {"VANTLE_GETDAEMONINFO_TIMEOUT=60000"}, 400000);
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    QuietRouter quiet;
    FilterLevelGuard errorsOnly(CoMsg::ERROR_LEVEL);
    ClientNetwork network;
    const int count = 1000;

    // The first pass of a client that starts while they are there sees the server of this
    // host and, of its daemon list, as many as one sender may make; the others are heard
    // as they announce themselves. Then they fall silent.
    TestServer first({"--storage-id", "first", "--simulate-servers", std::to_string(count),
                      "--simulate-address", kElsewhere, "--announce-every-ms", "1000"},
                     serverEnvironment(network));
    ASSERT_TRUE(first.started()) << first.error();
    network.configure(static_cast<unsigned>(first.discoveryPort()));
    VantleMulticastClient* discovery = VantleMulticastClient::getInstance();
    const std::set<std::string> afterPass = storageIds();
    EXPECT_EQ(afterPass.count("first"), 1u);
    EXPECT_GE(afterPass.size(), VantleMulticastClient::kMaxServersPerSender + 1);
    EXPECT_LE(discovery->getServerCountOfSender("127.0.0.1", true),
              VantleMulticastClient::kMaxServersPerSender)
        << "a daemon list makes at most as many entries as one sender";
    ASSERT_TRUE(eventually([] { return known() == count + 1u; }, 120000));
    first.kill();

    // Servers that come later are heard of by the thread, each once by each observer,
    // however often they announce themselves.
    RecordingObserver one;
    RecordingObserver two;
    ObserverRegistration oneRegistered(&one);
    ObserverRegistration twoRegistered(&two);
    TestServer second({"--storage-id", "second", "--simulate-servers", std::to_string(count),
                       "--simulate-address", kElsewhere, "--announce-every-ms", "500",
                       "--discovery-port", std::to_string(first.discoveryPort())},
                      serverEnvironment(network));
    ASSERT_TRUE(second.started()) << second.error();
    ASSERT_TRUE(eventually([] { return known() == 2u * (count + 1); }, 120000));
    // The first server's answers to the first pass's requests have all come once its
    // entries are older than every entry of the second, which announces every 500 ms.
    uint64_t cutoff = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<VantleDaemonInfo> servers = knownServers();
            cutoff = lastUpdateOf(servers, "second", false);
            return lastUpdateOf(servers, "first", true) < cutoff;
        },
        120000));
    for (RecordingObserver* observer : {&one, &two}) {
        const std::vector<RecordingObserver::Event> events = observer->events();
        std::set<std::string> added;
        for (const RecordingObserver::Event& e : events) {
            EXPECT_EQ(e.event, Event::ADDED) << e.storageId;
            EXPECT_TRUE(added.insert(e.storageId).second) << e.storageId << " told twice";
        }
        EXPECT_EQ(added.size(), static_cast<size_t>(count + 1));
        EXPECT_EQ(*added.begin(), "second");
    }

    // The first server and its simulated ones have been silent since the first pass:
    // they, and only they, are older than two periods at a resync then.
    const uint64_t period = static_cast<uint64_t>(VantleMulticastClient::getResyncPeriodSec());
    discovery->resyncAt(cutoff + 2 * period * kSecond);
    const std::set<std::string> left = storageIds();
    EXPECT_EQ(left.size(), static_cast<size_t>(count + 1));
    for (const std::string& id : left)
        EXPECT_EQ(id.rfind("second", 0), 0u) << id;
    EXPECT_EQ(one.events().size(), static_cast<size_t>(count + 1)) << "resync tells nobody";
    second.kill();
    first.kill();
}

// Figures: what the table and the thread cost per server as the count grows.
TEST(VantleDiscoveryScale, TableMemoryAndThreadTimeByCount) {
    QuietRouter quiet;
    FilterLevelGuard errorsOnly(CoMsg::ERROR_LEVEL);
    std::printf("%8s %14s %14s %16s %16s\n", "servers", "heap bytes", "bytes/server",
                "thread cpu us", "cpu us/server");
    for (int count : {250, 500, 1000, 2000}) {
        ClientNetwork network;
        TestServer home({"--storage-id", "home"}, serverEnvironment(network));
        ASSERT_TRUE(home.started()) << home.error();
        network.configure(static_cast<unsigned>(home.discoveryPort()));
        VantleMulticastClient::getInstance();
        ASSERT_EQ(known(), 1u);
        const long long cpuBefore = threadCpuNs("VL Multicast");
        const long long heapBefore = heapInUse();
        // Announced again every two seconds: a datagram on lo is lost when the receiver's
        // socket is full, which a busy machine that keeps the discovery thread waiting
        // makes happen, and once would leave the table short for good.
        TestServer many(
            {"--storage-id", "many", "--simulate-servers", std::to_string(count - 1),
             "--simulate-address", kElsewhere, "--discovery-port",
             std::to_string(home.discoveryPort()), "--silent-exit", "--announce-every-ms", "2000"},
            serverEnvironment(network));
        ASSERT_TRUE(many.started()) << many.error();
        ASSERT_TRUE(eventually([&] { return known() == static_cast<size_t>(count + 1); }, 120000));
        const long long cpu = threadCpuNs("VL Multicast") - cpuBefore;
        const long long heap = heapInUse() - heapBefore;
        std::printf("%8d %14lld %14lld %16lld %16.1f\n", count, heap, heap / count, cpu / 1000,
                    static_cast<double>(cpu) / 1000.0 / count);
        many.kill();
        home.kill();
    }
}

}  // namespace
}  // namespace Vantle::test
