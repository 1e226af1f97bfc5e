// The look-ups of host names behind VantleNamedHost, with a name service of the test's own
// (seams/NameLookUpSeam.h) that holds each name until the test lets it go: one look-up per
// name at a time, which every caller that comes meanwhile waits for; a bounded number of
// look-up threads; a stop that ends each wait at once; a failure that goes only to the
// callers of its look-up; and a call that fails at once, saying why, when no thread can
// ask; and the users of a server's name that no stop reaches, which do not ask it. No name
// leaves the process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CoException.h"
#include "ProcessCounts.h"
#include "RemoteApiTestSupport.h"
#include "TestServerProcess.h"
#include "ThreadTestSupport.h"
#include "Vantle/VantleNodeEvent.h"
#include "Vantle/VantleServerId.h"
#include "connection/VantleClientConnection.h"
#include "connection/VantleNamedHost.h"
#include "remote/VantleBaseClientAPI.h"
#include "remote/VantleEventMonitor.h"
#include "seams/NameLookUpSeam.h"

namespace Vantle::test {
namespace {

// The name service of the test: counts the asks of each name and how many run at once,
// and holds each until the test lets the names go (or, so that a fault cannot hang the
// test, for 60 s).
struct NameService {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> asks;
    int running = 0;
    int mostRunning = 0;
    bool open = false;
    // What a name gives once let go: an address, or a failure with its reason.
    std::map<std::string, std::pair<bool, std::string>> answers;
    // What the first asks of a name give at once, in turn.
    std::map<std::string, std::vector<std::pair<bool, std::string>>> atOnce;

    static NameService& instance() {
        static NameService service;
        return service;
    }

    static bool ask(const std::string& name, std::string& answer) {
        NameService& s = instance();
        std::unique_lock<std::mutex> lock(s.mutex);
        const std::size_t ask = static_cast<std::size_t>(s.asks[name]++);
        const auto now = s.atOnce.find(name);
        if (now != s.atOnce.end() && ask < now->second.size()) {
            s.changed.notify_all();
            answer = now->second[ask].second;
            return now->second[ask].first;
        }
        s.mostRunning = std::max(s.mostRunning, ++s.running);
        s.changed.notify_all();
        const bool let = s.changed.wait_for(lock, std::chrono::seconds(60), [&] { return s.open; });
        --s.running;
        if (!let) {
            answer = "the test never let the name go";
            return false;
        }
        auto known = s.answers.find(name);
        if (known == s.answers.end()) {
            answer = "Name or service not known";
            return false;
        }
        answer = known->second.second;
        return known->second.first;
    }

    int asksOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return asks[name];
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// One caller of a name on a thread of its own, whose stop is its own.
class Caller {
public:
    explicit Caller(const std::string& name) : _id(VantleServerId(7549, name.c_str())) {
        _thread = std::thread([this] {
            result = VantleNamedHost::of(_id, _waits, [this](std::string& why) {
                if (!_stopped.load())
                    return false;
                why = "stopped by the test";
                return true;
            });
            done = true;
        });
    }
    ~Caller() {
        stop();
        join();
    }
    void stop() {
        _stopped = true;
        _waits.wake();
    }
    void join() {
        if (_thread.joinable())
            _thread.join();
    }

    VantleNamedHost result;
    std::atomic<bool> done{false};

private:
    const VantleServerId _id;
    VantleNamedHost::Waits _waits;
    std::atomic<bool> _stopped{false};
    std::thread _thread;
};

class VantleNamedHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        NameService& s = NameService::instance();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.asks.clear();
            s.answers.clear();
            s.atOnce.clear();
            s.running = s.mostRunning = 0;
            s.open = false;
        }
        nameLookUpSeam::setAsk(&NameService::ask);
    }
    void TearDown() override {
        // The look-ups still held end before the next test sets its own service.
        NameService::instance().letGo();
        EXPECT_TRUE(eventually([] { return nameLookUpSeam::threads() == 0; }))
            << "look-up threads still run";
        nameLookUpSeam::setAsk(nullptr);
        nameLookUpSeam::setStart(nullptr);
    }

    static void answer(const std::string& name, bool ok, const std::string& text) {
        NameService& s = NameService::instance();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answers[name] = {ok, text};
    }
    static bool waitingAre(std::size_t count) {
        return eventually([count] { return nameLookUpSeam::waiting() == count; });
    }
};

// Six callers of one name while it is asked: the name service is asked once; one caller's
// stop ends its wait alone, and each of the others gets the failure; a failure is kept
// nowhere: the next caller asks again, and gets the address the name has now.
TEST_F(VantleNamedHostTest, OneLookUpOfANameServesEveryCallerThatComesWhileItRuns) {
    answer("shared.test", false, "Temporary failure in name resolution");
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 6; ++i)
        callers.push_back(std::make_unique<Caller>("shared.test"));
    ASSERT_TRUE(waitingAre(6)) << nameLookUpSeam::waiting() << " callers wait";
    ASSERT_TRUE(eventually([] { return NameService::instance().asksOf("shared.test") > 0; }));
    EXPECT_EQ(NameService::instance().asksOf("shared.test"), 1);
    EXPECT_LE(nameLookUpSeam::threads(), 1u);
    callers[0]->stop();
    callers[0]->join();
    EXPECT_TRUE(callers[0]->result.stopped);
    EXPECT_EQ(callers[0]->result.error, "stopped by the test");
    ASSERT_TRUE(waitingAre(5));
    callers.erase(callers.begin());
    NameService::instance().letGo();
    for (auto& caller : callers) {
        caller->join();
        EXPECT_EQ(caller->result.error, "Temporary failure in name resolution");
        EXPECT_TRUE(caller->result.address.empty());
        EXPECT_FALSE(caller->result.stopped);
    }
    answer("shared.test", true, "10.99.0.7");
    Caller later("shared.test");
    later.join();
    EXPECT_EQ(later.result.address, "10.99.0.7") << later.result.error;
    EXPECT_EQ(NameService::instance().asksOf("shared.test"), 2) << "asked again after it ended";
}

// Three times as many names as look-up threads, none answered: no more threads ask at
// once than the bound, each caller's stop ends its wait at once, and the names whose turn
// had not come are never asked.
TEST_F(VantleNamedHostTest, TheLookUpThreadsAreBoundedAndEveryWaitEndsAtItsStop) {
    const std::size_t bound = VantleNamedHost::kMaxLookUpThreads;
    std::vector<std::unique_ptr<Caller>> callers;
    for (std::size_t i = 0; i < 3 * bound; ++i)
        callers.push_back(std::make_unique<Caller>("name" + std::to_string(i) + ".test"));
    ASSERT_TRUE(waitingAre(3 * bound));
    ASSERT_TRUE(eventually([&] {
        NameService& s = NameService::instance();
        std::lock_guard<std::mutex> lock(s.mutex);
        return static_cast<std::size_t>(s.running) == bound;
    })) << "the look-up threads did not all ask";
    EXPECT_EQ(nameLookUpSeam::threads(), bound);
    for (auto& caller : callers) {
        caller->stop();
        caller->join();
        EXPECT_TRUE(caller->result.stopped);
        EXPECT_EQ(caller->result.error, "stopped by the test");
    }
    EXPECT_EQ(nameLookUpSeam::waiting(), 0u);
    NameService::instance().letGo();
    ASSERT_TRUE(eventually([] { return nameLookUpSeam::threads() == 0; }));
    NameService& s = NameService::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(static_cast<std::size_t>(s.mostRunning), bound);
    EXPECT_EQ(s.asks.size(), bound) << "only the names whose turn came were asked";
}

// No look-up thread can be started and none runs: the call fails at once with the reason,
// and the name is not asked in the caller's thread, where no stop would reach the wait.
// Nor by a caller that has no stop to offer.
TEST_F(VantleNamedHostTest, NoLookUpThreadFailsTheCallAtOnceSayingWhy) {
    nameLookUpSeam::setStart([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    const std::string reason =
        "No thread to look the name up on: " +
        std::make_error_code(std::errc::resource_unavailable_try_again).message();
    Caller caller("threadless.test");
    caller.join();
    EXPECT_EQ(caller.result.error, reason);
    EXPECT_FALSE(caller.result.stopped);
    const VantleNamedHost unstoppable = VantleNamedHost::of(VantleServerId("threadless.test"));
    EXPECT_EQ(unstoppable.error, reason);
    EXPECT_EQ(NameService::instance().asksOf("threadless.test"), 0);
    // Once a thread can be had again, the name is asked.
    nameLookUpSeam::setStart(nullptr);
    answer("threadless.test", true, "10.99.0.8");
    NameService::instance().letGo();
    EXPECT_EQ(VantleNamedHost::of(VantleServerId("threadless.test")).address, "10.99.0.8");
}

// A call stopped while its name is asked and made again, 200 times, while the name service
// never answers: one look-up serves them all, and the process's threads and descriptors
// stay as they were after the first.
TEST_F(VantleNamedHostTest, StoppingAndRetryingKeepsThreadsAndDescriptorsFlat) {
    int threads = 0;
    int descriptors = 0;
    for (int i = 0; i < 200; ++i) {
        Caller caller("silent.test");
        ASSERT_TRUE(waitingAre(1)) << "call " << i << " never waited";
        // What the look-up holds is counted once it asks.
        if (i == 0) {
            ASSERT_TRUE(
                eventually([] { return NameService::instance().asksOf("silent.test") > 0; }));
        }
        caller.stop();
        caller.join();
        ASSERT_TRUE(caller.result.stopped) << "call " << i << ": " << caller.result.error;
        if (i == 0) {
            threads = threadsOfThisProcess();
            descriptors = descriptorsOfThisProcess();
        }
    }
    EXPECT_LE(threadsOfThisProcess(), threads);
    EXPECT_LE(descriptorsOfThisProcess(), descriptors);
    EXPECT_EQ(NameService::instance().asksOf("silent.test"), 1);
}

// Addresses and IDs without a host are never asked.
TEST_F(VantleNamedHostTest, AnAddressIsTakenAsItIs) {
    EXPECT_EQ(VantleNamedHost::of(VantleServerId(7549, "::ffff:10.1.2.3")).address, "10.1.2.3");
    EXPECT_EQ(VantleNamedHost::of(VantleServerId(7549, "10.1.2.3")).address, "10.1.2.3");
    EXPECT_TRUE(VantleNamedHost::of(VantleServerId()).address.empty());
    EXPECT_TRUE(NameService::instance().asks.empty());
}

class NoEvents : public VantleNodeEvent::Handler {
public:
    void notify(const VantleNodeEvent&) override {}
};

// A server named by a host name that did not resolve when its connection was made, and did
// at a later connect: when the server goes, the event monitor's watch asks it again on a
// connection of its own, and hears of it through discovery when it comes back, without
// asking the name service again (which, answering no more, would hold the watch, or
// discovery's thread, for as long as its time-outs run, where no stop reaches): the events
// are registered again once it is back.
TEST_F(VantleNamedHostTest, TheEventWatchAsksNoNameOfAServerItsConnectionHasFound) {
    const struct WatchTimes {
        WatchTimes() {
            VantleEventMonitor::setWatchTimesForTest(std::chrono::milliseconds(20),
                                                     std::chrono::milliseconds(20),
                                                     std::chrono::milliseconds(100));
        }
        ~WatchTimes() {
            VantleEventMonitor::setWatchTimesForTest(std::chrono::milliseconds(0),
                                                     std::chrono::milliseconds(0),
                                                     std::chrono::milliseconds(0));
        }
    } times;
    // On the port of this program's discovery, which network.cfg does not change.
    TestServer server({"--discovery-port", "7555", "--storage-id", "named"});
    ASSERT_TRUE(server.started()) << server.error();
    {
        NameService& s = NameService::instance();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.atOnce["events.test"] = {{false, "Name or service not known"}, {true, "127.0.0.1"}};
    }
    const VantleServerId id(server.nodePort(), "events.test");
    VantleClientConnection connection(id);
    std::string reply;
    EXPECT_THROW(connection.callMethod("Ping", "", true, reply, 5000, 5000, 0), CoException);
    ASSERT_NO_THROW(connection.callMethod("Ping", "", true, reply, 5000, 5000, 0));
    ASSERT_EQ(connection.getNamedAddress(), "127.0.0.1");
    VantleBaseClientAPI api(connection);
    NoEvents handler;
    VantleEventMonitor::Connection events(api);
    ASSERT_TRUE(events.registerEventHandler("proj", &handler, nullptr, nullptr))
        << events.lastError();
    auto registrations = [&server] {
        std::size_t n = 0;
        for (const LoggedRequest& request : server.requests())
            n += request.method() == "RegisterEvents" ? 1 : 0;
        return n;
    };
    server.stop();
    ASSERT_TRUE(eventually([&] { return !connection.isConnected(); }));
    // The round that sees the loss makes its first attempt, and the next.
    const unsigned long rounds = VantleEventMonitor::watchRounds();
    EXPECT_TRUE(eventually([&] { return VantleEventMonitor::watchRounds() >= rounds + 2; }))
        << "the watch waits";
    ASSERT_TRUE(server.restart()) << server.error();
    EXPECT_TRUE(eventually([&] { return registrations() == 2; })) << "not registered again";
    EXPECT_EQ(NameService::instance().asksOf("events.test"), 2);
    EXPECT_EQ(nameLookUpSeam::waiting(), 0u);
}

}  // namespace
}  // namespace Vantle::test
