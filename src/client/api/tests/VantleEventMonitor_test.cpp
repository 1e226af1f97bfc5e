#include "remote/VantleEventMonitor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildCases.h"
#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "RemoteApiTestSupport.h"
#include "SocketTestSupport.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleServerHandle.h"
#include "rcAPI.h"
#include "rcAttrStream.h"
#include "remote/VantleBaseClientAPI.h"
#include "seams/EventMonitorSeam.h"

namespace Vantle::test {
namespace {

using namespace std::chrono_literals;
using Connection = VantleEventMonitor::Connection;

// Records what it is given and on which thread; waits are bounded.
class RecordingHandler : public VantleNodeEvent::Handler {
public:
    void notify(const VantleNodeEvent& event) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _events.push_back(event);
        _threads.push_back(std::this_thread::get_id());
        _changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> guard(_mutex);
        return _changed.wait_for(guard, limit, [&] { return _events.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _events.size();
    }
    std::vector<VantleNodeEvent> events() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _events;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _threads;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<VantleNodeEvent> _events;
    std::vector<std::thread::id> _threads;
};

// Runs `work` on a thread of its own and waits for it, bounded. A wait that does not end
// means that threads wait for each other for ever and nothing can be joined: the program
// ends, saying what blocked.
void runBounded(const std::string& what, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(mutex);
    if (!changed.wait_for(guard, 30s, [&] { return done; })) {
        std::fprintf(stderr, "deadlock: %s\n", what.c_str());
        std::_Exit(1);
    }
    guard.unlock();
    worker.join();
}

std::string detail(const VantleNodeEvent& event, const char* name) {
    VantleStr value;
    event.getDetails().getString(name, value);
    return value.c_str();
}

// The "RegisterEvents" requests the server logged.
size_t registrationsLogged(const TestServer& server) {
    size_t n = 0;
    for (const LoggedRequest& request : server.requests())
        n += request.method() == "RegisterEvents" ? 1 : 0;
    return n;
}

// The watch's times for one test; the defaults come back when it goes.
struct WatchTimes {
    WatchTimes(std::chrono::milliseconds look, std::chrono::milliseconds first,
               std::chrono::milliseconds longest) {
        VantleEventMonitor::setWatchTimesForTest(look, first, longest);
    }
    ~WatchTimes() { VantleEventMonitor::setWatchTimesForTest(0ms, 0ms, 0ms); }
};

// A server with the event connection of one server handle.
struct EventFixture {
    explicit EventFixture(const std::vector<std::string>& switches = {})
        : server("2023.3.0.226", switches) {
        if (!server.started())
            return;
        api = std::make_unique<VantleBaseClientAPI>(server.connection());
        events = std::make_unique<Connection>(*api);
    }
    // The reply of "SendTestEvents": `count` events of `node` from each of `threads`
    // server threads. Sent on a connection of its own, so that the event connection's
    // own may be busy meanwhile.
    std::string sendTestEvents(const std::string& node, int count, int threads = 1) {
        if (sender == nullptr)
            sender = std::make_unique<VantleClientConnection>(
                VantleServerId(server.server().nodePort(), "127.0.0.1"));
        rcAttrStream params;
        params.addStringValue("Node", node.c_str());
        params.addStringValue("Type", "Test");
        params.addStringValue("Count", std::to_string(count).c_str());
        params.addStringValue("Threads", std::to_string(threads).c_str());
        std::string reply;
        sender->callMethod("SendTestEvents", params.c_str(), true, reply, 120000, 5000, 1000);
        return reply;
    }
    // Its owner closes the server connection and a call makes it anew, which runs its
    // connect callbacks: every subject is registered again, outside the back-off.
    void reconnectByACall() {
        server.connection().disconnect();
        std::string reply;
        server.connection().callMethod("Ping", "", true, reply, 5000, 5000, 1000);
    }
    // The event methods and pings the server received since the last look.
    std::vector<std::string> newMethods() {
        std::vector<std::string> methods;
        for (const std::string& line : server.newRequests())
            for (const char* m : {"UnregisterEvents", "RegisterEvents", "Ping"})
                if (line.find(m) != std::string::npos) {
                    methods.push_back(m);
                    break;
                }
        return methods;
    }

    RemoteApiServer server;
    std::unique_ptr<VantleBaseClientAPI> api;
    std::unique_ptr<Connection> events;
    std::unique_ptr<VantleClientConnection> sender;
};

TEST(VantleEventMonitor, NodeEventStreamsGiveTheEventOrNameTheFirstMissingKey) {
    rcAttrStream details;
    details.addStringValue("Frames", "1 2");
    rcAttrStream stream;
    stream.addStringValue("NodeId", "clip");
    stream.addStringValue("Type", "Changed");
    stream.addStringValue("Details", details.c_str());
    const VantleNodeEvent event = VantleEventMonitor::parseNodeEvent(stream.c_str());
    EXPECT_STREQ(event.getNodeId().id(), "clip");
    EXPECT_STREQ(event.getType().c_str(), "Changed");
    EXPECT_EQ(detail(event, "Frames"), "1 2");

    const struct {
        const char* stream;
        const char* error;
    } cases[] = {
        {"", "Missing 'NodeId' parameter"},
        {"Type 1 xDetails 0 ", "Missing 'NodeId' parameter"},
        {"NodeId 1 nDetails 0 ", "Missing 'Type' parameter"},
        {"NodeId 1 nType 1 x", "Missing 'Details' parameter"},
        {"NodeId 99 n", "Missing 'Type' parameter"},
    };
    for (const auto& c : cases) {
        try {
            VantleEventMonitor::parseNodeEvent(c.stream);
            ADD_FAILURE() << c.stream;
        } catch (const CoException& e) {
            EXPECT_STREQ(e.what(), c.error) << c.stream;
        }
    }
}

TEST(VantleEventMonitor, AddressesCompareInOneForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"::ffff:127.0.0.1", "127.0.0.1"},  {"::FFFF:10.1.2.3", "10.1.2.3"},
                 {"127.0.0.1", "127.0.0.1"},         {"FE80::1", "fe80::1"},
                 {"::ffff:abcd:1", "::ffff:abcd:1"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(VantleEventMonitor::normalisedAddress(c.in), c.out) << c.in;
}

TEST(VantleEventMonitor, HandlersOfOneSubjectShareOneRegistrationAndRunOnTheMonitorThread) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler first;
    RecordingHandler second;
    f.newMethods();
    ASSERT_TRUE(f.events->registerEventHandler("proj", &first, nullptr, nullptr))
        << f.events->lastError();
    ASSERT_TRUE(f.events->registerEventHandler("proj", &second, "", nullptr));
    // The first connection clears what the server may still hold for this connection.
    EXPECT_EQ(f.newMethods(),
              (std::vector<std::string>{"UnregisterEvents", "Ping", "RegisterEvents", "Ping"}));

    EXPECT_EQ(f.sendTestEvents("proj", 3), "sent 3 failed 0");
    ASSERT_TRUE(first.waitFor(3));
    ASSERT_TRUE(second.waitFor(3));
    for (const std::thread::id thread : first.threads())
        EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(detail(first.events()[2], "Seq"), "2");

    // A tree change reports on the changed node.
    RecordingHandler renamed;
    ASSERT_TRUE(f.events->registerEventHandler("reel", &renamed, nullptr, nullptr));
    rcAttrStream rename;
    rename.addStringValue("Node", "reel");
    rename.addStringValue("Displ", "Reel two");
    std::string reply;
    f.server.connection().callMethod("RenameNode", rename.c_str(), true, reply, 10000, 5000, 1000);
    ASSERT_TRUE(renamed.waitFor(1));
    EXPECT_STREQ(renamed.events()[0].getType().c_str(), "Renamed");
    f.newMethods();

    EXPECT_TRUE(f.events->unregisterEventHandler("proj", &first));
    EXPECT_EQ(f.newMethods(), std::vector<std::string>{"Ping"});
    EXPECT_TRUE(f.events->unregisterEventHandler("proj", &second));
    EXPECT_EQ(f.newMethods(), (std::vector<std::string>{"Ping", "UnregisterEvents"}));
    EXPECT_TRUE(f.events->registerEventHandler("proj", &first, nullptr, nullptr));
    EXPECT_EQ(f.sendTestEvents("proj", 1), "sent 1 failed 0");
    ASSERT_TRUE(first.waitFor(4));
    EXPECT_EQ(second.count(), 3u);

    EXPECT_FALSE(f.events->registerEventHandler("proj", nullptr, nullptr, nullptr));
    EXPECT_STREQ(f.events->lastError(), "Invalid handler pointer");
}

// An event of a node whose registration is on its way waits for it, and is then delivered
// by the monitor thread at once, not left for the next event.
TEST(VantleEventMonitor, EventsWaitingForTheirNodesRegistrationAreDeliveredWhenItEnds) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    const VantleNodeEvent event =
        VantleEventMonitor::parseNodeEvent("NodeId 4 projType 4 TestDetails 0 ");
    for (int round = 0; round < 50; ++round) {
        const auto pending = eventMonitorSeam::beginRegistration(*f.events, "proj");
        std::thread monitor([&] { f.events->notify(event); });
        monitor.join();
        EXPECT_EQ(handler.count(), static_cast<size_t>(round));
        eventMonitorSeam::endRegistration(*f.events, pending);
        ASSERT_TRUE(handler.waitFor(static_cast<size_t>(round + 1)));
        EXPECT_NE(handler.threads().back(), std::this_thread::get_id());
    }
    EXPECT_EQ(handler.count(), 50u);
}

// A server that floods events while a registration waits for its answer makes the
// connection hold no more than its bound, counted in events or in bytes; the events
// beyond are dropped, the ones kept are delivered in order once the registration ends,
// and the events after it flow again.
TEST(VantleEventMonitor, EventsWaitingForARegistrationAreBoundedAndTheRestDropped) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    const auto event = [](int seq, size_t pad, const char* node = "proj") {
        rcAttrStream details;
        details.addStringValue("Seq", std::to_string(seq).c_str());
        details.addStringValue("Pad", std::string(pad, 'p').c_str());
        rcAttrStream stream;
        stream.addStringValue("NodeId", node);
        stream.addStringValue("Type", "Flood");
        stream.addStringValue("Details", details.c_str());
        return VantleEventMonitor::parseNodeEvent(stream.c_str());
    };
    const struct {
        const char* bound;
        size_t pad;
    } cases[] = {{"events", 0}, {"bytes", 8000}};
    // The events beyond the bound name a node of the server's own, whose ID is shown
    // escaped in the warning.
    const std::string hostile = "proj\x1b[2J" + std::string(300, 'x');
    CollectingRouter router;
    FilterLevelGuard warnings{CoMsg::WARNING_LEVEL};
    size_t heard = 0;
    int seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        const size_t bytes = Connection::queuedBytes(event(seq + 99999, c.pad));
        const size_t kept =
            std::min(Connection::kMaxQueuedEvents, Connection::kMaxQueuedBytes / bytes);
        const int first = seq;
        const auto pending = eventMonitorSeam::beginRegistration(*f.events, "proj");
        std::thread monitor([&] {
            for (size_t i = 0; i < kept + 500; ++i)
                f.events->notify(event(seq++, c.pad, i < kept ? "proj" : hostile.c_str()));
        });
        monitor.join();
        EXPECT_EQ(handler.count(), heard) << "nothing is delivered while the registration waits";
        eventMonitorSeam::endRegistration(*f.events, pending);
        ASSERT_TRUE(handler.waitFor(heard + kept));
        f.events->notify(event(seq++, c.pad));
        ASSERT_TRUE(handler.waitFor(heard + kept + 1));
        const std::vector<VantleNodeEvent> events = handler.events();
        ASSERT_EQ(events.size(), heard + kept + 1) << "the events beyond the bound are dropped";
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(detail(events[heard + i], "Seq"),
                      std::to_string(first + static_cast<int>(i)));
        EXPECT_EQ(detail(events.back(), "Seq"), std::to_string(seq - 1));
        heard = events.size();
    }
    size_t drops = 0;
    for (const CoMsg::Msg& msg : router.msgs()) {
        const std::string text = msg.text();
        if (text.find("Dropping node events from") == std::string::npos)
            continue;
        ++drops;
        EXPECT_EQ(text.find("Dropping node events from 'proj\\x1b[2J" + std::string(120, 'x') +
                            "...' on: "),
                  0u)
            << text;
    }
    EXPECT_EQ(drops, 2u) << "one warning for each flood";
}

TEST(VantleEventMonitor, RemovedHandlerIsCalledFromNoSubjectAndSiblingSubjectsStayRegistered) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler removed;
    RecordingHandler kept;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &removed, "a", nullptr));
    ASSERT_TRUE(f.events->registerEventHandler("proj", &removed, "b", nullptr));
    ASSERT_TRUE(f.events->registerEventHandler("proj", &kept, "b", nullptr));
    f.newMethods();
    EXPECT_TRUE(f.events->unregisterEventHandler("proj", &removed));
    // Subject "b" still has a handler: the node stays registered with the server.
    EXPECT_EQ(f.newMethods(), std::vector<std::string>{"Ping"});
    EXPECT_EQ(f.sendTestEvents("proj", 2), "sent 4 failed 0");
    ASSERT_TRUE(kept.waitFor(4));
    EXPECT_EQ(removed.count(), 0u);
}

TEST(VantleEventMonitor, CallsFromUnregisteredPeersOrForUnknownConnectionsAreRefused) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    const int port = VantleEventMonitor::listeningPort();
    ASSERT_GT(port, 0);
    const std::string stream = "NodeId 4 projType 4 TestDetails 0 ";
    std::string reply;
    {
        // Nobody registered with a server at this address yet: no login.
        rcAPI caller;
        const bool in =
            caller.connect("127.0.0.1", port, 5000) &&
            caller.call(f.events->getId(), "NodeEvent", stream.c_str(), true, reply, 5000);
        EXPECT_FALSE(in);
    }
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    rcAPI caller;
    ASSERT_TRUE(caller.connect("127.0.0.1", port, 5000)) << caller.getLastError();
    EXPECT_FALSE(caller.call(0, "NodeEvent", stream.c_str(), true, reply, 5000));
    EXPECT_EQ(reply, "No event connection 0");
    EXPECT_FALSE(
        caller.call(f.events->getId() ^ 1, "NodeEvent", stream.c_str(), true, reply, 5000));
    EXPECT_FALSE(caller.call(f.events->getId(), "NodeEvent", "NodeId 4 proj", true, reply, 5000));
    EXPECT_EQ(reply, "Missing 'Type' parameter");
    EXPECT_EQ(handler.count(), 0u);
    EXPECT_TRUE(caller.call(f.events->getId(), "NodeEvent", stream.c_str(), true, reply, 5000))
        << reply;
    EXPECT_EQ(handler.count(), 1u);
}

TEST(VantleEventMonitor, ConnectionIdsAreUniqueAndNotCounted) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    std::vector<std::unique_ptr<Connection>> more;
    std::set<int> ids = {f.events->getId()};
    for (int i = 0; i < 8; ++i) {
        more.push_back(std::make_unique<Connection>(*f.api));
        ids.insert(more.back()->getId());
        EXPECT_GT(more.back()->getId(), 0);
    }
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_GT(*ids.rbegin() - *ids.begin(), 8);
}

TEST(VantleEventMonitor, RegistrationsAreMadeAgainAfterTheServerDroppedTheConnection) {
    const CollectingRouter router;
    EventFixture f({"--drop-after", "4", "--drop-connections", "1"});
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr))
        << f.events->lastError();
    // The server drops the first connection at its next request; a call connects again.
    for (int i = 0; i < 5 && registrationsLogged(f.server.server()) < 2; ++i)
        f.api->ping(1000);
    EXPECT_EQ(registrationsLogged(f.server.server()), 2u);
    EXPECT_EQ(f.events->reregistrationFailures(), 0u);
    EXPECT_EQ(f.sendTestEvents("proj", 2), "sent 2 failed 0");
    ASSERT_TRUE(handler.waitFor(2));
    // Told once each, whether the watch saw the loss first or the call that connected.
    EXPECT_EQ(messagesWith(router, "Lost the event registrations of server ").size(), 1u);
    EXPECT_EQ(messagesWith(router, "Registered the events of server ").size(), 1u);
}

TEST(VantleEventMonitor, RefusedReregistrationsAreReported) {
    // Before the connection: the node's destruction is told to it, whenever that comes.
    RecordingHandler handler;
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    ASSERT_TRUE(f.events->registerEventHandler("reel", &handler, nullptr, nullptr));
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    // The server refuses a subject whose node is gone; the others are still registered.
    std::string reply;
    f.server.connection().callMethod("DestroyNode", "reel", true, reply, 10000, 5000, 1000);
    f.newMethods();
    f.reconnectByACall();
    EXPECT_EQ(f.events->reregistrationFailures(), 1u);
    EXPECT_STRNE(f.events->lastError(), "");
    EXPECT_EQ(f.newMethods(), (std::vector<std::string>{"UnregisterEvents", "RegisterEvents",
                                                        "RegisterEvents", "Ping"}));
}

TEST(VantleEventMonitor, RegistrationFailsWhenTheMonitorCannotListen) {
    const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin6_port);

    VantleEventMonitor::stop();
    VantleEventMonitor::setPortRange(taken, taken);
    {
        EventFixture f;
        ASSERT_TRUE(f.server.started()) << f.server.error();
        RecordingHandler handler;
        EXPECT_FALSE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
        EXPECT_STREQ(f.events->lastError(),
                     "Vantle client not correctly configured to receive events.");
    }
    VantleEventMonitor::stop();
    VantleEventMonitor::setPortRange(-1, -1);
    ::close(blocker);
}

TEST(VantleEventMonitor, AMonitorCreatedAgainAfterStopServesTheLiveConnections) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    VantleEventMonitor::stop();
    // What the connect callback runs after a reconnection.
    EXPECT_TRUE(f.events->reconnect());
    f.sendTestEvents("proj", 2);
    ASSERT_TRUE(handler.waitFor(2));
}

// A handler still running on the monitor thread holds back the connection's destruction.
TEST(VantleEventMonitor, DestroyingAConnectionWaitsForTheDeliveryInProgress) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    struct Blocking : VantleNodeEvent::Handler {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        void notify(const VantleNodeEvent&) override {
            std::unique_lock<std::mutex> guard(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(guard, 30s, [&] { return release; });
        }
    } handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    std::thread sending([&] { f.sendTestEvents("proj", 1); });
    {
        std::unique_lock<std::mutex> guard(handler.mutex);
        ASSERT_TRUE(handler.changed.wait_for(guard, 30s, [&] { return handler.entered; }));
    }
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        f.events.reset();
        destroyed = true;
    });
    {
        std::unique_lock<std::mutex> guard(handler.mutex);
        handler.changed.wait_for(guard, 300ms, [&] { return destroyed.load(); });
        EXPECT_FALSE(destroyed.load());
        handler.release = true;
        handler.changed.notify_all();
    }
    destroying.join();
    sending.join();
    EXPECT_TRUE(destroyed.load());
}

// Several server threads send at once while the application registers and unregisters on
// the same connection: per sender, every event arrives once and in order.
TEST(VantleEventMonitor, ManyEventsFromSeveralServerThreadsArriveOnceInOrder) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    constexpr int kThreads = 4;
    constexpr int kCount = 500;
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    std::atomic<bool> done{false};
    std::thread churn([&] {
        RecordingHandler other;
        for (int i = 0; i < 200 && !done; ++i) {
            f.events->registerEventHandler("reel", &other, nullptr, nullptr);
            f.events->unregisterEventHandler("reel", &other);
        }
    });
    const std::string reply = f.sendTestEvents("proj", kCount, kThreads);
    done = true;
    churn.join();
    EXPECT_EQ(reply, "sent " + std::to_string(kThreads * kCount) + " failed 0");
    ASSERT_TRUE(handler.waitFor(kThreads * kCount));
    std::map<std::string, int> next;
    for (const VantleNodeEvent& event : handler.events()) {
        int& expected = next[detail(event, "Thread")];
        EXPECT_EQ(detail(event, "Seq"), std::to_string(expected));
        expected = std::stoi(detail(event, "Seq")) + 1;
    }
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, count] : next)
        EXPECT_EQ(count, kCount) << thread;
    EXPECT_EQ(handler.count(), static_cast<size_t>(kThreads * kCount));
}

// The handle's own API object is not the one a re-registration uses: another thread may
// re-register while the handle's thread uses it.
TEST(VantleEventMonitor, ReregistrationLeavesTheHandlesApiObjectAlone) {
    // Before the connection: the node's destruction is told to it, whenever that comes.
    RecordingHandler handler;
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    ASSERT_TRUE(f.events->registerEventHandler("reel", &handler, nullptr, nullptr));
    std::string reply;
    f.server.connection().callMethod("DestroyNode", "reel", true, reply, 10000, 5000, 1000);
    f.reconnectByACall();
    EXPECT_EQ(f.events->reregistrationFailures(), 1u);
    EXPECT_STRNE(f.events->lastError(), "");
    EXPECT_EQ(f.api->lastError(), "");
}

// A reconnection while another thread still runs the callbacks of an earlier one: the
// callbacks run again, so that what the first run registered on the connection that went
// is registered on the new one.
TEST(VantleEventMonitor, AReconnectionDuringTheCallbacksOfAnotherRunsThemAgain) {
    CollectingRouter router;
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    struct Gate : VantleClientConnection::ConnectCallback {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool release = false;
        void connected() override {
            std::unique_lock<std::mutex> guard(mutex);
            ++calls;
            changed.notify_all();
            changed.wait_for(guard, 30s, [&] { return release; });
        }
    } gate;
    VantleClientConnection& connection = f.server.connection();
    connection.addConnectCallback(&gate);
    f.newMethods();
    std::thread first([&] { connection.connectCallbacks(); });
    {
        std::unique_lock<std::mutex> guard(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(guard, 30s, [&] { return gate.calls == 1; }));
    }
    // Its owner closes the connection, and a call makes it anew: its callbacks are left to
    // the run in progress.
    connection.disconnect();
    EXPECT_TRUE(f.api->ping(1000)) << f.api->lastError();
    {
        std::lock_guard<std::mutex> guard(gate.mutex);
        EXPECT_EQ(gate.calls, 1);
        gate.release = true;
        gate.changed.notify_all();
    }
    first.join();
    connection.removeConnectCallback(&gate);
    EXPECT_EQ(gate.calls, 2);
    // The first run found the registrations on the connection as it was; the second made
    // them on the new one.
    EXPECT_EQ(f.newMethods(),
              (std::vector<std::string>{"Ping", "UnregisterEvents", "RegisterEvents"}));
    EXPECT_EQ(messagesWith(router, "Lost the event registrations").size(), 0u);
}

TEST(VantleEventMonitor, ConnectionIdsAreHeldOnlyWhileTheirConnectionsLive) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    const size_t held = VantleEventMonitor::connectionIdsHeld();
    for (int i = 0; i < 100; ++i) {
        Connection passing(*f.api);
        ASSERT_EQ(VantleEventMonitor::connectionIdsHeld(), held + 1);
    }
    EXPECT_EQ(VantleEventMonitor::connectionIdsHeld(), held);
}

// What a handler still running on the monitor thread may do while another thread destroys
// its connection (and waits for it): anything but touch that connection's handle.
std::mutex s_hookMutex;
std::condition_variable s_hookChanged;
bool s_destroyerWaits = false;

void destroyerWaits() {
    std::lock_guard<std::mutex> guard(s_hookMutex);
    s_destroyerWaits = true;
    s_hookChanged.notify_all();
}

TEST(VantleEventMonitor, AHandlerMayUseOtherHandlesWhileItsConnectionIsDestroyed) {
    struct Other {
        RemoteApiServer server{"2023.3.0.226"};
        std::unique_ptr<VantleBaseClientAPI> api;
        std::unique_ptr<Connection> registering;
        std::unique_ptr<Connection> destroyed;
        RecordingHandler handler;
    };
    const struct {
        const char* action;
        std::function<bool(Other&)> run;
    } cases[] = {
        {"sets the events port range",
         [](Other&) {
             VantleEventMonitor::setPortRange(-1, -1);
             return true;
         }},
        {"registers on another connection",
         [](Other& other) {
             return other.registering->registerEventHandler("reel", &other.handler, nullptr,
                                                            nullptr);
         }},
        {"destroys another connection with handlers",
         [](Other& other) {
             other.destroyed.reset();
             return true;
         }},
    };
    VantleEventMonitor::setDeliveryWaitHookForTest(&destroyerWaits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EventFixture f;
        ASSERT_TRUE(f.server.started()) << f.server.error();
        Other other;
        ASSERT_TRUE(other.server.started()) << other.server.error();
        other.api = std::make_unique<VantleBaseClientAPI>(other.server.connection());
        other.registering = std::make_unique<Connection>(*other.api);
        other.destroyed = std::make_unique<Connection>(*other.api);
        ASSERT_TRUE(
            other.destroyed->registerEventHandler("proj", &other.handler, nullptr, nullptr));
        {
            std::lock_guard<std::mutex> guard(s_hookMutex);
            s_destroyerWaits = false;
        }
        struct Acting : VantleNodeEvent::Handler {
            std::function<bool()> action;
            std::mutex mutex;
            std::condition_variable changed;
            bool entered = false;
            bool result = false;
            void notify(const VantleNodeEvent&) override {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    entered = true;
                    changed.notify_all();
                }
                {
                    std::unique_lock<std::mutex> guard(s_hookMutex);
                    s_hookChanged.wait_for(guard, 30s, [] { return s_destroyerWaits; });
                }
                result = action();
            }
        } acting;
        acting.action = [&] { return c.run(other); };
        ASSERT_TRUE(f.events->registerEventHandler("proj", &acting, nullptr, nullptr));
        std::thread sending([&] { f.sendTestEvents("proj", 1); });
        {
            std::unique_lock<std::mutex> guard(acting.mutex);
            ASSERT_TRUE(acting.changed.wait_for(guard, 30s, [&] { return acting.entered; }));
        }
        runBounded(std::string("a handler that ") + c.action + " blocks the destruction",
                   [&] { f.events.reset(); });
        sending.join();
        EXPECT_TRUE(acting.result);
    }
    VantleEventMonitor::setDeliveryWaitHookForTest(nullptr);
}

// The server goes on serving while it sends test events: a handler that calls the same
// server through another connection has its answer while its event is being delivered.
TEST(VantleEventMonitor, AHandlerCallsTheServerThroughAnotherConnectionWhileTestEventsArrive) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    VantleClientConnection other(VantleServerId(f.server.server().nodePort(), "127.0.0.1"));
    struct Calling : VantleNodeEvent::Handler {
        explicit Calling(VantleClientConnection& connection) : api(connection) {}
        void notify(const VantleNodeEvent& event) override {
            // Far shorter than the server's wait for the handler.
            if (!api.ping(5000))
                ++failed;
            seen.notify(event);
        }
        VantleBaseClientAPI api;
        std::atomic<int> failed{0};
        RecordingHandler seen;
    } handler(other);
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    EXPECT_EQ(f.sendTestEvents("proj", 3), "sent 3 failed 0");
    ASSERT_TRUE(handler.seen.waitFor(3));
    EXPECT_EQ(handler.failed.load(), 0) << handler.api.lastError();
}

// A reconnection while another thread holds the registration lock does not wait for it:
// that thread re-registers before it lets go.
TEST(VantleEventMonitor, AReconnectionDuringARegistrationIsLeftToTheRegisteringThread) {
    EventFixture f;
    ASSERT_TRUE(f.server.started()) << f.server.error();
    RecordingHandler handler;
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
    f.newMethods();
    {
        const std::shared_ptr<void> held = eventMonitorSeam::holdRegistration(*f.events);
        runBounded("a reconnection waits for the registration lock", [&] { f.reconnectByACall(); });
        EXPECT_EQ(f.newMethods(), std::vector<std::string>{"Ping"});
    }
    EXPECT_EQ(f.newMethods(), (std::vector<std::string>{"UnregisterEvents", "RegisterEvents"}));
    EXPECT_EQ(f.sendTestEvents("proj", 1), "sent 1 failed 0");
    ASSERT_TRUE(handler.waitFor(1));
}

// Whether a connection waits in the queue of the listener `silent`, which never accepts.
bool connectionQueued(const Fd& silent) {
    pollfd queued{silent.get(), POLLIN, 0};
    return ::poll(&queued, 1, 0) == 1;
}

// An event fixture whose connection registered a handler for "proj", the watch's times
// short.
struct RegisteredFixture {
    RegisteredFixture() : times(20ms, 100ms, 400ms) {
        registered = f.server.started() &&
                     f.events->registerEventHandler("proj", &handler, nullptr, nullptr);
    }
    // Stops the server and takes its port with a listener that never accepts: the watch's
    // look at the server waits for its login's answer once it is in the queue, which this
    // waits for. Invalid when the port could not be taken or the look did not come.
    Fd silenceTheServer() {
        const int port = f.server.server().nodePort();
        f.server.server().stop();
        Fd silent = listenLoopback(8, nullptr, port);
        if (silent.get() >= 0 && !eventually([&] { return connectionQueued(silent); }))
            return Fd();
        return silent;
    }
    WatchTimes times;
    // Outlives the connection.
    RecordingHandler handler;
    EventFixture f;
    bool registered = false;
};

// The same, what is posted collected from before the registration on.
struct CollectedMessages {
    CollectingRouter router;
};
struct WatchedFixture : CollectedMessages, RegisteredFixture {};

// How often a text was posted.
size_t posted(const CollectingRouter& router, const std::string& part) {
    return messagesWith(router, part).size();
}

const char* const kLost = "Lost the event registrations of server ";
const char* const kAgain = "Registered the events of server ";
const char* const kCutShort = "Could not register the events of server ";
const char* const kRefused = "again, but it refused ";

// The connections the server has accepted since its request log held `from` lines.
size_t connectionsSince(const TestServer& server, size_t from) {
    const std::vector<LoggedRequest> requests = server.requests();
    std::set<std::string> connections;
    for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].channel == "node")
            connections.insert(requests[i].source);
    return connections.size();
}

size_t registrationsSince(const TestServer& server, size_t from) {
    const std::vector<LoggedRequest> requests = server.requests();
    size_t n = 0;
    for (size_t i = from; i < requests.size(); ++i)
        n += requests[i].method() == "RegisterEvents" ? 1 : 0;
    return n;
}

// A server that stays away is asked again after pauses that double up to the longest, not
// at once and again: each attempt one failed connect, the loss told once. Once it is back
// its registrations are made again, which is told, and its events arrive.
TEST(VantleEventMonitor, AServerThatStaysAwayIsAskedAfterGrowingPausesAndRegisteredWhenBack) {
    WatchedFixture w;
    ASSERT_TRUE(w.registered) << w.f.server.error();
    EventFixture& f = w.f;
    const CollectingRouter& router = w.router;
    const auto stopped = std::chrono::steady_clock::now();
    f.server.server().stop();
    // Attempts at 0, 100, 300, 700 and 1100 ms after the loss was seen, at the earliest.
    const char* const failed = "Server not found [127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return posted(router, failed) >= 5; }));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1100ms);
    EXPECT_EQ(posted(router, kLost), 1u);
    EXPECT_EQ(messagesWith(router, kLost)[0],
              std::string(kLost) + "'" +
                  f.server.connection().getCachedDaemonInfo().getDisplayName() +
                  "' (127.0.0.1:" + std::to_string(f.server.server().nodePort()) +
                  "): its connection was closed. Registering them again as soon as it answers, "
                  "trying at least every 1 s.");
    EXPECT_EQ(posted(router, kAgain), 0u);

    ASSERT_TRUE(f.server.server().restart()) << f.server.server().error();
    ASSERT_TRUE(eventually([&] { return posted(router, kAgain) == 1; }));
    EXPECT_EQ(f.sendTestEvents("proj", 2), "sent 2 failed 0");
    ASSERT_TRUE(w.handler.waitFor(2));
    EXPECT_EQ(posted(router, kLost), 1u);
    EXPECT_EQ(f.events->reregistrationFailures(), 0u);
}

// However long the pause before the next attempt, a server that discovery hears of again
// is asked at once.
TEST(VantleEventMonitor, AServerThatDiscoveryHearsOfAgainIsAskedAtOnce) {
    const WatchTimes times(20ms, std::chrono::hours(1), std::chrono::hours(1));
    // On the port of this program's discovery, which network.cfg does not change.
    TestServer server({"--discovery-port", "7555", "--storage-id", "news"});
    ASSERT_TRUE(server.started()) << server.error();
    VantleClientConnection connection(VantleServerId(server.nodePort(), "127.0.0.1"));
    VantleBaseClientAPI api(connection);
    RecordingHandler handler;
    Connection events(api);
    ASSERT_TRUE(events.registerEventHandler("proj", &handler, nullptr, nullptr))
        << events.lastError();
    server.stop();
    ASSERT_TRUE(eventually([&] { return !connection.isConnected(); }));
    // The round that sees the loss makes its first attempt, which fails: the next one is an
    // hour away.
    const unsigned long rounds = VantleEventMonitor::watchRounds();
    ASSERT_TRUE(eventually([&] { return VantleEventMonitor::watchRounds() >= rounds + 2; }));
    ASSERT_TRUE(server.restart()) << server.error();
    ASSERT_TRUE(eventually([&] { return registrationsLogged(server) == 2; }));
}

// A connection closed by its owner is not the server's loss: the watch leaves it closed and
// says nothing; the next call connects, and registers, again.
TEST(VantleEventMonitor, AConnectionItsOwnerClosedIsLeftClosedUntilItsNextCall) {
    WatchedFixture w;
    ASSERT_TRUE(w.registered) << w.f.server.error();
    EventFixture& f = w.f;
    f.newMethods();
    f.server.connection().disconnect();
    const unsigned long rounds = VantleEventMonitor::watchRounds();
    ASSERT_TRUE(eventually([&] { return VantleEventMonitor::watchRounds() >= rounds + 5; }));
    EXPECT_FALSE(f.server.connection().isConnected());
    EXPECT_EQ(f.newMethods(), std::vector<std::string>{});
    EXPECT_TRUE(f.api->ping(1000)) << f.api->lastError();
    EXPECT_EQ(f.newMethods(),
              (std::vector<std::string>{"UnregisterEvents", "RegisterEvents", "Ping"}));
    EXPECT_EQ(posted(w.router, kLost), 0u);
    EXPECT_EQ(posted(w.router, kAgain), 0u);
}

// The attempt in progress for a connection, on a server that takes the connection and
// never answers, ends with the connection's destruction, with the monitor's stop and with
// the connection's stop (the server handle's): none waits for its time-out.
TEST(VantleEventMonitor, AnAttemptOnASilentServerEndsWithItsConnectionAndTheMonitor) {
    const struct {
        const char* what;
        std::function<void(EventFixture&)> end;
    } cases[] = {
        {"the connection is destroyed", [](EventFixture& f) { f.events.reset(); }},
        {"the monitor is stopped", [](EventFixture&) { VantleEventMonitor::stop(); }},
        {"the connection is stopped",
         [](EventFixture& f) {
             const unsigned long rounds = VantleEventMonitor::watchRounds();
             f.events->stop();
             // The round of the attempt ends.
             ASSERT_TRUE(eventually([&] { return VantleEventMonitor::watchRounds() > rounds; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedFixture w;
        ASSERT_TRUE(w.registered) << w.f.server.error();
        EventFixture& f = w.f;
        const Fd silent = w.silenceTheServer();
        ASSERT_GE(silent.get(), 0) << std::strerror(errno);
        const auto begun = std::chrono::steady_clock::now();
        runBounded(c.what, [&] { c.end(f); });
        EXPECT_LT(
            std::chrono::steady_clock::now() - begun,
            std::chrono::milliseconds(VantleClientConnection::getDefaultConnectionTimeoutMs()))
            << "waited for the attempt's time-out";
        f.events.reset();
    }
}

// A server that answers a few requests of each connection and drops it at the next one:
// whether that cuts each try short (the registration's own request) or loses the
// registrations right after it (the next request), the tries come once per pause, the
// pauses doubling, as the registrations never hold; the reconnections that the calls of a
// try make try nothing of their own, so that each try costs a handful of connections.
// (Without one back-off, the reconnections of a try's calls tried again at once: some
// thousand connections a second.)
TEST(VantleEventMonitor, AServerThatKeepsDroppingItsConnectionsIsTriedOncePerGrowingPause) {
    for (const char* dropAfter : {"2", "3"}) {
        SCOPED_TRACE(std::string("--drop-after ") + dropAfter);
        WatchedFixture w;
        ASSERT_TRUE(w.registered) << w.f.server.error();
        TestServer& server = w.f.server.server();
        server.stop();
        const size_t from = server.requests().size();
        ASSERT_TRUE(server.restart({"--drop-after", dropAfter})) << server.error();
        const auto restarted = std::chrono::steady_clock::now();
        // Each try ends in one of the two messages.
        const auto tries = [&] { return posted(w.router, kCutShort) + posted(w.router, kAgain); };
        constexpr size_t kPerTry = 5;  // the look, the call, the reconnections of its retries
        ASSERT_TRUE(eventually(
            [&] { return tries() >= 5 || connectionsSince(server, from) > 6 * kPerTry; }));
        // Read together: a sixth try begins at least a pause after the fifth.
        const size_t made = tries();
        const size_t connections = connectionsSince(server, from);
        EXPECT_GE(made, 5u) << connections << " connections";
        EXPECT_LE(connections, kPerTry * std::max<size_t>(made, 1)) << made << " tries";
        // Pauses of 100, 200, 400 and 400 ms at the least between the first try after the
        // restart and the fifth.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - restarted)
                      .count(),
                  1100);
        EXPECT_EQ(posted(w.router, kRefused), 0u);
    }
}

// A try whose registration gets no answer in time is told as what it is, with the pause
// until the next one, not as a refusal of its subject.
TEST(VantleEventMonitor, AReregistrationThatTimesOutIsToldAsATimeOutNotAsARefusal) {
    Settings settings;
    settings.set("VANTLE_EVENTS_CALL_TIMEOUT_MS", 300);
    WatchedFixture w;
    ASSERT_TRUE(w.registered) << w.f.server.error();
    TestServer& server = w.f.server.server();
    server.stop();
    ASSERT_TRUE(server.restart({"--reply-delay-ms", "60000", "--delay-method", "RegisterEvents"}))
        << server.error();
    ASSERT_TRUE(
        eventually([&] { return posted(w.router, kCutShort) + posted(w.router, kRefused) >= 1; }));
    ASSERT_EQ(posted(w.router, kRefused), 0u) << messagesWith(w.router, kRefused)[0];
    const std::string told = messagesWith(w.router, kCutShort)[0];
    EXPECT_NE(told.find(" again: No reply to RegisterEvents within 300 ms"), std::string::npos)
        << told;
    EXPECT_NE(told.find(". Trying again in "), std::string::npos) << told;
    EXPECT_EQ(posted(w.router, kRefused), 0u);
    EXPECT_EQ(posted(w.router, kAgain), 0u);
    EXPECT_EQ(w.f.events->reregistrationFailures(), 0u);
}

// What the server handle's stop does (the event connection's stop, then its server
// connection's) ends the watch's try under way at once, its registration waiting for an
// answer: nothing of it is told, neither a refusal nor a time-out nor a loss, and the
// connection's destruction does not wait for it.
TEST(VantleEventMonitor, AStopEndsTheWatchsTryUnderWayAndNothingOfItIsTold) {
    WatchedFixture w;
    ASSERT_TRUE(w.registered) << w.f.server.error();
    TestServer& server = w.f.server.server();
    server.stop();
    const size_t from = server.requests().size();
    ASSERT_TRUE(server.restart({"--reply-delay-ms", "60000", "--delay-method", "RegisterEvents"}))
        << server.error();
    ASSERT_TRUE(eventually([&] { return registrationsSince(server, from) >= 1; }));
    const auto stopped = std::chrono::steady_clock::now();
    w.f.events->stop();
    w.f.server.connection().stop("Stopped");
    runBounded("destroying the connection", [&] { w.f.events.reset(); });
    // The registration's own time-out is 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s) << "waited for the answer";
    for (const char* part : {kCutShort, kAgain, kRefused, "Stopped"})
        EXPECT_EQ(posted(w.router, part), 0u) << part;
    EXPECT_EQ(posted(w.router, kLost), 1u);
}

// An answer that a server gives this late, and the events' call time-out, longer still:
// only an end of the try ends the wait for it.
const char* const kAnHourLate = "3600000";
constexpr int kEventsTimeOutOfTwoHours = 2 * 3600 * 1000;

// Each server's registrations are made again on a thread of their own: a server that
// answers its registration late holds up no other server's, which is registered again
// within its own back-off.
TEST(VantleEventMonitor, AServerThatAnswersLateHoldsUpNoOtherServersReregistration) {
    Settings settings;
    settings.set("VANTLE_EVENTS_CALL_TIMEOUT_MS", kEventsTimeOutOfTwoHours);
    const CollectingRouter router;
    const WatchTimes times(20ms, 100ms, 400ms);
    RecordingHandler lateHandler;
    RecordingHandler soundHandler;
    EventFixture late;
    EventFixture sound;
    ASSERT_TRUE(late.server.started()) << late.server.error();
    ASSERT_TRUE(sound.server.started()) << sound.server.error();
    ASSERT_TRUE(late.events->registerEventHandler("proj", &lateHandler, nullptr, nullptr));
    ASSERT_TRUE(sound.events->registerEventHandler("proj", &soundHandler, nullptr, nullptr));
    // Whatever the test comes to, the late server goes before the connections, and its
    // tries fail at once.
    struct EndTheLateServer {
        EventFixture& late;
        ~EndTheLateServer() { late.server.server().kill(); }
    } endTheLateServer{late};
    TestServer& lateServer = late.server.server();
    TestServer& soundServer = sound.server.server();
    // A try's thread is not told of: a program whose server stays away would read of one
    // at every try.
    const size_t threadsTold = posted(router, "Registered thread ");
    lateServer.stop();
    soundServer.stop();
    const size_t from = lateServer.requests().size();
    ASSERT_TRUE(
        lateServer.restart({"--reply-delay-ms", kAnHourLate, "--delay-method", "RegisterEvents"}))
        << lateServer.error();
    // The late server's try waits for its answer; only then is the other one back.
    ASSERT_TRUE(eventually([&] { return registrationsSince(lateServer, from) >= 1; }));
    ASSERT_TRUE(soundServer.restart()) << soundServer.error();
    ASSERT_TRUE(eventually([&] { return posted(router, kAgain) == 1; }))
        << "the sound server waited for the late one";
    EXPECT_NE(messagesWith(router, kAgain)[0].find(
                  "(127.0.0.1:" + std::to_string(soundServer.nodePort()) + ")"),
              std::string::npos)
        << messagesWith(router, kAgain)[0];
    EXPECT_EQ(sound.sendTestEvents("proj", 1), "sent 1 failed 0");
    ASSERT_TRUE(soundHandler.waitFor(1));
    EXPECT_EQ(posted(router, "Registered thread "), threadsTold);
}

// A call of the program's that the server answers while its registrations are lost (the
// call made its connection anew) is news that it is back, when the watch's last try found
// it away: the registrations are made again within a look, however long the pause before
// the next try. Discovery is silent: the call is the only news.
TEST(VantleEventMonitor, ACallThatTheServerAnswersBringsItsRegistrationsBackWithinALook) {
    const CollectingRouter router;
    const WatchTimes times(20ms, std::chrono::hours(1), std::chrono::hours(1));
    RecordingHandler handler;
    EventFixture f({"--no-discovery"});
    ASSERT_TRUE(f.server.started()) << f.server.error();
    ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr))
        << f.events->lastError();
    TestServer& server = f.server.server();
    server.stop();
    // The loss is seen, and its first try finds the server away: the next is an hour away.
    ASSERT_TRUE(eventually([&] { return posted(router, "Server not found [127.0.0.1:") >= 1; }));
    ASSERT_TRUE(server.restart()) << server.error();
    EXPECT_TRUE(f.api->ping(1000)) << f.api->lastError();
    ASSERT_TRUE(eventually([&] { return posted(router, kAgain) == 1; }));
    EXPECT_EQ(f.sendTestEvents("proj", 1), "sent 1 failed 0");
    ASSERT_TRUE(handler.waitFor(1));
    EXPECT_EQ(posted(router, kLost), 1u);
}

// A program that calls a server every 10 ms, which answers a few requests of each
// connection and drops it at the next (the watch's times a twentieth of their own: looks
// and a first pause of 50 ms, the longest 1.5 s). Each call that connects again is news
// that the server answers, yet news brings no try forward twice in a row: the eight first
// tries take more than a second, where news at every call would make them in a few
// hundred milliseconds.
TEST(VantleEventMonitor, CallsThatKeepConnectingToADroppingServerBringNoLoopBack) {
    for (const char* dropAfter : {"2", "3", "4"}) {
        SCOPED_TRACE(std::string("--drop-after ") + dropAfter);
        const CollectingRouter router;
        const WatchTimes times(50ms, 50ms, 1500ms);
        RecordingHandler handler;
        EventFixture f;
        ASSERT_TRUE(f.server.started()) << f.server.error();
        ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr));
        TestServer& server = f.server.server();
        server.stop();
        ASSERT_TRUE(server.restart({"--drop-after", dropAfter})) << server.error();
        const auto restarted = std::chrono::steady_clock::now();
        // Each try ends in one of the two messages.
        const auto tries = [&] { return posted(router, kCutShort) + posted(router, kAgain); };
        const size_t before = tries();
        std::atomic<bool> done{false};
        std::thread calls([&] {
            // The program's pace, not a wait for anything.
            for (; !done; std::this_thread::sleep_for(10ms))
                f.api->ping(1000);
        });
        const bool eight = eventually([&] { return tries() >= before + 8; });
        const auto took = std::chrono::steady_clock::now() - restarted;
        done = true;
        calls.join();
        ASSERT_TRUE(eight) << tries() - before << " tries";
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    }
}

// ---- Each end of a connection's registrations ends the watch's try under way

const char* const kTryEnd = "VANTLE_TEST_TRY_END";

// An end: made on the connection or through a server handle, and whether it is the
// program's exit, after which the child writes nothing.
struct TryEnd {
    const char* name;
    bool throughHandle;
    bool exits;
};

const std::vector<TryEnd>& tryEnds() {
    static const std::vector<TryEnd> ends = {
        {"unregister", false, false},
        {"destroy", false, false},
        {"stop", false, false},
        {"exit", false, true},
        {"handle unregister", true, false},
        {"handle destroy", true, false},
        {"handle exit", true, true},
    };
    return ends;
}

// In the child: the registrations of a connection were lost, and the watch's try waits for
// the answer to its registration, which the server gives an hour late. The end that the
// environment names ends it, on the connection or through a server handle; "ending" is
// written just before it and "ended" after.
TEST(VantleEventMonitorTryEnds, Child) {
    const TryEnd* end = childCase(tryEnds(), kTryEnd);
    if (end == nullptr)
        GTEST_SKIP() << "run by EachEndOfTheRegistrationsEndsTheWatchsTryAtOnce";
    const std::string what = end->name;
    const bool throughHandle = end->throughHandle;
    Settings settings;
    settings.set("VANTLE_EVENTS_CALL_TIMEOUT_MS", kEventsTimeOutOfTwoHours);
    const WatchTimes times(20ms, 100ms, 400ms);
    // Made before the monitor: at the program's exit the monitor stops first, then this
    // server goes. The client API, started, is never stopped: the exit stops the monitor
    // alone.
    static RemoteApiServer server("2023.3.0.226");
    ASSERT_TRUE(server.started()) << server.error();
    static VantleBaseClientAPI api(server.connection());
    static RecordingHandler handler;
    static VantleClient* const client = new VantleClient;
    ASSERT_TRUE(client->init());
    static VantleServerHandle* handle = nullptr;
    std::unique_ptr<Connection> events;
    if (throughHandle) {
        handle = new VantleServerHandle(VantleServerId(server.server().nodePort(), "127.0.0.1"));
        ASSERT_TRUE(handle->registerEventHandler("proj", &handler, nullptr, nullptr))
            << handle->lastError();
    } else {
        events = std::make_unique<Connection>(api);
        ASSERT_TRUE(events->registerEventHandler("proj", &handler, nullptr, nullptr))
            << events->lastError();
    }
    TestServer& s = server.server();
    s.stop();
    const size_t from = s.requests().size();
    ASSERT_TRUE(s.restart({"--reply-delay-ms", kAnHourLate, "--delay-method", "RegisterEvents"}))
        << s.error();
    ASSERT_TRUE(eventually([&] { return registrationsSince(s, from) >= 1; }));
    std::printf("ending\n");
    std::fflush(stdout);
    if (what == "unregister") {
        EXPECT_TRUE(events->unregisterEventHandler("proj", &handler)) << events->lastError();
    } else if (what == "destroy") {
        events.reset();
    } else if (what == "stop") {
        VantleEventMonitor::stop();  // the last VantleClientUninit's
    } else if (what == "exit" || what == "handle exit") {
        std::exit(0);  // the connection alive
    } else if (what == "handle unregister") {
        // A call of another thread's on the handle waits for the try's call, holding the
        // handle's mutex: it is answered once the try ended, as nobody else's call is
        // ended with the try.
        bool answered = false;
        std::thread other([&] { answered = handle->ping(5000); });
        EXPECT_TRUE(handle->unregisterEventHandler("proj", &handler)) << handle->lastError();
        other.join();
        EXPECT_TRUE(answered) << handle->lastError();
        delete handle;
    } else if (what == "handle destroy") {
        delete handle;
    } else {
        FAIL() << "no such end: " << what;
    }
    std::printf("ended\n");
    std::fflush(stdout);
}

// Unregistering, the connection's destruction, the monitor's stop (the last
// VantleClientUninit's) and the program's exit, on the connection as through a server
// handle, each end the watch's try under way at once, which the server was to answer an
// hour late; nothing of it is told, then or after the program's end: neither a time-out
// nor a refusal nor a success.
TEST(VantleEventMonitorTryEnds, EachEndOfTheRegistrationsEndsTheWatchsTryAtOnce) {
    if (isTestChild())
        GTEST_SKIP();
    runChildCases(
        tryEnds(), "VantleEventMonitorTryEnds.Child", kTryEnd, 60000,
        [](const TryEnd&) { return std::vector<std::string>{"ZK_MSG_LEVEL=warn"}; },
        [](const TryEnd& end, const ChildResult& result) {
            const size_t ending = result.out.find("ending\n");
            ASSERT_NE(ending, std::string::npos) << result.out << result.err;
            if (!end.exits) {
                EXPECT_NE(result.out.find("ended\n", ending), std::string::npos) << result.out;
            }
            const std::string after = result.out.substr(ending) + result.err;
            for (const char* part : {"timed-out", kCutShort, kAgain, kRefused})
                EXPECT_EQ(after.find(part), std::string::npos) << part << "\n" << after;
        });
}

// ---- A log callback told what the monitor says under its locks, which uses it again

const char* const kToldKind = "VANTLE_TEST_TOLD_KIND";

// Where the callback makes an event connection of its own; set by the kind.
VantleBaseClientAPI* g_callbacksApi = nullptr;

// Made and destroyed, an event connection takes the process state's and the monitor's
// mutexes and its client connection's callback lock.
void makeAnotherEventConnection() {
    if (g_callbacksApi != nullptr)
        const Connection another(*g_callbacksApi);
}

bool wasTold(const CallingRouter& router, const char* part) {
    const std::vector<std::string> told = router.told();
    return std::any_of(told.begin(), told.end(), [&](const std::string& text) {
        return text.find(part) != std::string::npos;
    });
}

// Each kind of message the monitor, or a reconnection, tells under a lock: what the
// callback does when told it, and what tells it.
struct ToldKind {
    const char* name;
    const char* told;  // part of the message
    void (*call)();
    std::function<void(const CallingRouter&)> tell;
};

// Where the callback's window thread registers a handler; set by the kind.
Connection* g_windowsEvents = nullptr;
RecordingHandler g_windowsHandler;
std::thread g_window;
std::atomic<int> g_windowAnswered{-1};

// As a program that shows its messages in a window hands each to the window's thread and
// waits until it is shown: that thread, meanwhile, registers a handler of its own on the
// same connection. Bounded, so that a wait in vain fails the kind instead of hanging it.
void handOverToTheWindow() {
    if (g_windowsEvents == nullptr || g_window.joinable())
        return;
    auto shown = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    g_window = std::thread([shown, done] {
        g_windowsEvents->registerEventHandler("reel", &g_windowsHandler, nullptr, nullptr);
        std::lock_guard<std::mutex> guard(shown->first);
        *done = true;
        shown->second.notify_all();
    });
    std::unique_lock<std::mutex> guard(shown->first);
    g_windowAnswered = shown->second.wait_for(guard, 10s, [&] { return *done; }) ? 1 : 0;
}

const std::vector<ToldKind>& toldKinds() {
    static const std::vector<ToldKind> kinds = {
        // Told as the monitor is made: a program may choose another port range then.
        {"a monitor that cannot listen", "not correctly configured to receive events",
         [] { VantleClientSetEventsPortRange(-1, -1); },
         [](const CallingRouter& router) {
             // Every address of the port taken, as the monitor listens on all.
             const Fd blocker(::socket(AF_INET6, SOCK_STREAM, 0));
             sockaddr_in6 address{};
             address.sin6_family = AF_INET6;
             address.sin6_addr = in6addr_any;
             ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                       0);
             ASSERT_EQ(::listen(blocker.get(), 1), 0);
             socklen_t length = sizeof address;
             ::getsockname(blocker.get(), reinterpret_cast<sockaddr*>(&address), &length);
             const int taken = ntohs(address.sin6_port);
             VantleClientSetEventsPortRange(taken, taken);
             VantleEventMonitor::listeningPort();
             EXPECT_TRUE(wasTold(router, "not correctly configured"));
         }},
        // Told on the monitor thread, under the monitor's mutex.
        {"events from a peer nobody registered with", "Refusing node events from",
         &makeAnotherEventConnection,
         [](const CallingRouter& router) {
             VantleClientConnection nobody(VantleServerId(9, "127.0.0.1"));
             VantleBaseClientAPI api(nobody);
             g_callbacksApi = &api;
             const int port = VantleEventMonitor::listeningPort();
             ASSERT_GT(port, 0);
             rcAPI caller;
             caller.connect("127.0.0.1", port, 5000);
             EXPECT_TRUE(eventually([&] { return wasTold(router, "Refusing node events"); }));
             g_callbacksApi = nullptr;
         }},
        // Told by the thread that connected again, from the connect callbacks.
        {"registrations made again", kAgain, &makeAnotherEventConnection,
         [](const CallingRouter& router) {
             EventFixture f({"--drop-after", "4", "--drop-connections", "1"});
             ASSERT_TRUE(f.server.started()) << f.server.error();
             g_callbacksApi = f.api.get();
             RecordingHandler handler;
             ASSERT_TRUE(f.events->registerEventHandler("proj", &handler, nullptr, nullptr))
                 << f.events->lastError();
             for (int i = 0; i < 5 && registrationsLogged(f.server.server()) < 2; ++i)
                 f.api->ping(1000);
             EXPECT_TRUE(eventually([&] { return wasTold(router, kAgain); }));
             g_callbacksApi = nullptr;
         }},
        // Told by the watch, which holds the registration lock while it registers again
        // and which another registration on the connection must wait for.
        {"registrations made again by the watch", kAgain, &handOverToTheWindow,
         [](const CallingRouter& router) {
             RegisteredFixture r;
             ASSERT_TRUE(r.registered) << r.f.server.error();
             EventFixture& f = r.f;
             f.server.server().stop();
             ASSERT_TRUE(eventually([&] { return wasTold(router, kLost); }));
             g_windowsEvents = f.events.get();
             ASSERT_TRUE(f.server.server().restart()) << f.server.server().error();
             EXPECT_TRUE(eventually([&] { return wasTold(router, kAgain); }));
             EXPECT_TRUE(eventually([] { return g_windowAnswered.load() != -1; }));
             if (g_window.joinable())
                 g_window.join();
             g_windowsEvents = nullptr;
             EXPECT_EQ(g_windowAnswered.load(), 1) << "the window waited for the watch";
         }},
        // Told as the stop of a server handle ends the watch's look at its server, under
        // the process state's and the monitor's mutexes.
        {"a stop of the watch's look at the server", "stopping I/O", &makeAnotherEventConnection,
         [](const CallingRouter& router) {
             const FilterLevelGuard level(CoMsg::NOTICE_LEVEL);
             RegisteredFixture r;
             ASSERT_TRUE(r.registered) << r.f.server.error();
             const Fd silent = r.silenceTheServer();
             ASSERT_GE(silent.get(), 0) << std::strerror(errno);
             g_callbacksApi = r.f.api.get();
             r.f.events->stop();
             g_callbacksApi = nullptr;
             EXPECT_TRUE(wasTold(router, "stopping I/O"));
         }},
    };
    return kinds;
}

// The child: the callback installed, the kind told.
TEST(VantleEventMonitorToldCallback, Child) {
    const ToldKind* kind = childCase(toldKinds(), kToldKind);
    if (kind == nullptr)
        GTEST_SKIP() << "run by ACallbackToldOfTheMonitorMayUseItAgain";
    // Kept: the library's threads may post until the process ends.
    static const CallingRouter& router = *new CallingRouter(kind->call, kind->told);
    CoMsg::setRouter(&router);
    kind->tell(router);
    CoMsg::setRouter(nullptr);
    std::printf("told it all\n");
    std::fflush(stdout);
}

// For each kind of message told while the monitor's process state, the monitor's mutex or
// a client connection's callback lock is held: the callback is told it, makes its call,
// and what told it goes on. Told under the lock, the call waited for ever on a lock its
// own thread held.
TEST(VantleEventMonitorToldCallback, ACallbackToldOfTheMonitorMayUseItAgain) {
    if (isTestChild())
        GTEST_SKIP();
    runChildCases(toldKinds(), "VantleEventMonitorToldCallback.Child", kToldKind, 30000, noChanges,
                  [](const ToldKind&, const ChildResult& result) {
                      EXPECT_NE(result.out.find("told it all"), std::string::npos)
                          << result.out << result.err;
                  });
}

}  // namespace
}  // namespace Vantle::test
