#include "CoNetworkMonitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoIoTcpServerDescriptor.h"
#include "CoNetwork.h"
#include "DenyNetlink.h"
#include "NetnsSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::EventCounter;
using test::inOwnNetworkNamespace;
using test::sh;

// Records the order in which observers are called.
struct Recorder {
    std::mutex mutex;
    std::vector<char> calls;
    EventCounter counter;
    void record(char who) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(who);
        }
        counter.add();
    }
    std::vector<char> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(calls);
    }
};

class Named : public CoNetworkMonitor::Observer {
public:
    Named(Recorder& recorder, char name) : _recorder(recorder), _name(name) {}
    void callback() override { _recorder.record(_name); }

private:
    Recorder& _recorder;
    char _name;
};

// Waits for the next change and says whether A and B were each told, in that order.
bool nextChangeReaches(Recorder& recorder, int& seen, const std::vector<char>& order) {
    if (!recorder.counter.waitAbove(seen))
        return false;
    // Let a burst of messages settle, then take everything it caused.
    test::EventCounter settle;
    settle.waitAbove(0, 300);
    seen = recorder.counter.count();
    std::vector<char> calls = recorder.take();
    if (calls.size() % order.size() != 0)
        return false;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != order[i % order.size()])
            return false;
    }
    return true;
}

TEST(CoNetworkMonitor, LinkAddressAndRouteChangesReachTheObserversInOrder) {
    inOwnNetworkNamespace([] {
        Recorder recorder;
        auto a = std::make_unique<Named>(recorder, 'A');
        Named b(recorder, 'B');
        CHILD_CHECK(CoNetwork::init(), 1);
        int seen = 0;
        const std::vector<char> both{'A', 'B'};

        CHILD_CHECK(sh("ip link add vtmon0 type veth peer name vtmon1"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, both), 1);
        CHILD_CHECK(sh("ip addr add 10.77.0.1/24 dev vtmon0"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, both), 1);
        CHILD_CHECK(sh("ip link set vtmon0 up && ip link set vtmon1 up"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, both), 1);
        CHILD_CHECK(sh("ip route add default via 10.77.0.2 dev vtmon0"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, both), 1);

        a.reset();
        CHILD_CHECK(sh("ip addr del 10.77.0.1/24 dev vtmon0"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, {'B'}), 1);
        CHILD_CHECK(sh("ip link del vtmon0"), 1);
        CHILD_CHECK(nextChangeReaches(recorder, seen, {'B'}), 1);

        CHILD_CHECK(CoNetwork::uninit(), 1);
        CHILD_CHECK(!CoNetwork::isInitialized(), 1);
        return 0;
    });
}

// An observer that holds the monitor thread at its first call until released, so that
// the kernel's queue of netlink messages overflows meanwhile.
class Blocking : public CoNetworkMonitor::Observer {
public:
    void callback() override {
        std::unique_lock<std::mutex> lock(_mutex);
        _entered = true;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _released; });
        lock.unlock();
        counter.add();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    EventCounter counter;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _entered = false;
    bool _released = false;
};

TEST(CoNetworkMonitor, OverflowOfTheKernelQueueIsOneChangeAndMonitoringGoesOn) {
    inOwnNetworkNamespace([] {
        test::TempDir dir;
        std::string batch;
        for (int i = 0; i < 2000; ++i)
            batch += "addr add 10.78." + std::to_string(i / 250) + "." +
                     std::to_string(i % 250 + 1) + "/32 dev vtflood0\n";
        std::string batchFile = dir.write("batch", batch);

        Blocking blocking;
        CHILD_CHECK(CoNetwork::init(), 1);
        CHILD_CHECK(sh("ip link add vtflood0 type veth peer name vtflood1"), 1);
        CHILD_CHECK(blocking.waitEntered(), 1);
        CHILD_CHECK(sh("ip -batch " + batchFile), 1);
        blocking.release();
        CHILD_CHECK(blocking.counter.waitAbove(0), 1);

        // Drain what is left of the burst, then a new change must still arrive.
        EventCounter settle;
        for (int quiet = 0, last = -1; quiet < 3 && last != blocking.counter.count();) {
            last = blocking.counter.count();
            settle.waitAbove(0, 500);
            quiet = last == blocking.counter.count() ? quiet + 1 : 0;
        }
        int before = blocking.counter.count();
        CHILD_CHECK(sh("ip link del vtflood0"), 1);
        CHILD_CHECK(blocking.counter.waitAbove(before), 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

// A monitor whose netlink socket cannot be made has no cancel pipe either (its set-up
// stops at the first failure); stopping it must not wait for its poll to time out (30
// seconds).
TEST(CoNetworkMonitor, MonitorWithoutItsSocketStillStopsSoon) {
    test::ChildResult result = test::runInChild(
        [] {
            CHILD_CHECK(test::denyNetlinkSockets(), 2);
            CHILD_CHECK(CoNetwork::init(), 1);
            // Time for the monitor thread to begin its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto start = std::chrono::steady_clock::now();
            CHILD_CHECK(CoNetwork::uninit(), 1);
            CHILD_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(10), 3);
            return 0;
        },
        60000);
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_NE(result.err.find("Could not create netlink socket: Permission denied"),
              std::string::npos)
        << result.err;
}

TEST(CoNetwork, UseCountStartsOnceAndStopsAtTheLastUninit) {
    inOwnNetworkNamespace([] {
        Recorder recorder;
        Named a(recorder, 'A');
        CHILD_CHECK(!CoNetwork::isInitialized(), 1);
        CHILD_CHECK(CoNetwork::init() && CoNetwork::init(), 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        CHILD_CHECK(CoNetwork::isInitialized(), 1);
        CHILD_CHECK(sh("ip link add vtcount0 type veth peer name vtcount1"), 1);
        CHILD_CHECK(recorder.counter.waitAbove(0), 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        CHILD_CHECK(!CoNetwork::isInitialized(), 1);
        // Stopped: nothing is reported, and the layer can start again.
        int seen = recorder.counter.count();
        CHILD_CHECK(sh("ip link del vtcount0"), 1);
        CHILD_CHECK(!recorder.counter.waitAbove(seen, 300), 1);
        CHILD_CHECK(CoNetwork::init() && CoNetwork::uninit(), 1);
        return 0;
    });
}

// The last uninit of one thread and the first init of another meet: the monitor is
// stopped before it starts again, and the layer still reports changes afterwards.
TEST(CoNetwork, ConcurrentStartsAndStopsKeepOneMonitor) {
    inOwnNetworkNamespace([] {
        constexpr int kThreads = 4;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&ready, t] {
                // All start together, and each pauses a little differently between its
                // uses: otherwise one thread's start of the monitor outlasts the others'
                // whole loops, and the count never meets zero from two sides.
                ready.fetch_add(1);
                for (int spin = 0; spin < 10000 && ready.load() < kThreads; ++spin)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                for (int i = 0; i < 300; ++i) {
                    CoNetwork::init();
                    CoNetwork::uninit();
                    std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + t * 11) % 97));
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        CHILD_CHECK(!CoNetwork::isInitialized(), 1);

        Recorder recorder;
        Named a(recorder, 'A');
        CHILD_CHECK(CoNetwork::init(), 1);
        CHILD_CHECK(sh("ip link add vtrace0 type veth peer name vtrace1"), 1);
        CHILD_CHECK(recorder.counter.waitAbove(0), 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

// In a fresh process, so that nothing has made the network configuration before.
TEST(CoNetwork, StartUpGivesTcpServersTheConfiguredDynamicPortRange) {
    if (test::isTestChild()) {
        unsigned low = 0, high = 0;
        EXPECT_FALSE(getDynamicPortRange(low, high));  // no configuration yet
        ASSERT_TRUE(CoNetwork::init());
        ASSERT_TRUE(getDynamicPortRange(low, high));
        EXPECT_EQ(low, 50200u);
        EXPECT_EQ(high, 50210u);
        CoIoTcpServerDescriptor server(-1, 0, 0);
        ASSERT_TRUE(server.isValid()) << server.getLastError();
        EXPECT_GE(server.getPort(), 50200);
        EXPECT_LE(server.getPort(), 50210);
        EXPECT_TRUE(CoNetwork::uninit());
        return;
    }
    test::TempDir dir;
    std::string path = dir.write("network.cfg",
                                 "[Local]\nUUID=0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f\n"
                                 "[DynamicPorts]\nLowerBound=50200\nUpperBound=50210\n");
    test::ChildResult result =
        test::runThisTest("CoNetwork.StartUpGivesTcpServersTheConfiguredDynamicPortRange",
                          {"ZK_NETWORK_CFG_FILE=" + path});
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

TEST(CoNetworkDeathTest, UnbalancedUseIsFatal) {
    EXPECT_DEATH(CoNetwork::uninit(), "zkAssertLogFlush");
    EXPECT_DEATH(
        {
            CoNetworkMonitor::init();
            CoNetworkMonitor::init();
        },
        "zkAssertLogFlush");
    CoNetworkMonitor::uninit();  // without init: nothing
}

TEST(CoNetworkUtil, ErrorTexts) {
    EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::NO_ERROR), "");
    EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_REFUSED), strerror(ECONNREFUSED));
    EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::HOST_UNREACHABLE), strerror(EHOSTUNREACH));
    EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED), strerror(ECONNABORTED));
    errno = EPIPE;
    EXPECT_EQ(CoNetworkUtil::strerror(CoNetworkUtil::SYSTEM_ERROR), strerror(EPIPE));
    EXPECT_EQ(CoNetworkUtil::strerror(static_cast<CoNetworkUtil::NetworkError>(7)), strerror(0));
}

}  // namespace
}  // namespace Vantle
