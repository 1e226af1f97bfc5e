#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoMulticast.h"
#include "CoNetwork.h"
#include "SocketTestSupport.h"
#include "TestServerProcess.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastProtocol.h"
#include "rcAPI.h"
#include "rcAttrStream.h"

namespace Vantle::test {
namespace {

const unsigned short kClientVersion[4] = {2023, 3, 0, 226};
constexpr const char* kGroup = "224.0.0.1";

// Keeps the network layer started (the login record asks it for the host name).
struct NetworkGuard {
    NetworkGuard() { CoNetwork::init(); }
    ~NetworkGuard() { CoNetwork::uninit(); }
};

// A logged-in remote-call client of the server's node port.
struct Client {
    explicit Client(const TestServer& server, unsigned connectTimeoutMs = 5000,
                    const char* address = "127.0.0.1")
        : api(kClientVersion, 4) {
        connected = api.connect(address, server.nodePort(), connectTimeoutMs);
    }
    // The reply of a synchronous call, or "error: " and the error text.
    std::string call(const char* method, const char* value = "", unsigned timeoutMs = 10000) {
        std::string reply;
        if (!api.call(0, method, value, true, reply, timeoutMs))
            return "error: " + reply;
        return reply;
    }
    rcAPI api;
    bool connected = false;
};

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One received discovery datagram, parsed.
struct Datagram {
    VantleMulticastProtocol::RequestType type = VantleMulticastProtocol::INVALID;
    VantleDaemonInfo info{rcAttrStream("")};
    std::string text;
    std::string from;  // the sender's address
};

// A discovery socket of the test: a member of the group on the server's port (hears the
// announcements), or a client's private socket on 127.0.0.1 (sends requests, gets the
// answers).
class DiscoverySocket {
public:
    static DiscoverySocket member(unsigned port) {
        DiscoverySocket socket(port, nullptr);
        socket._socket.bind(false);
        socket._socket.join();
        return socket;
    }
    static DiscoverySocket client(unsigned port) {
        DiscoverySocket socket(port, "127.0.0.1");
        socket._socket.bind(true);
        // Room for a thousand answers, however slowly this test reads them.
        const int size = 4 * 1024 * 1024;
        setsockopt(socket._socket.getSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return socket;
    }

    void send(const std::string& datagram) { _socket.send(datagram.data(), datagram.size()); }

    // What is queued on the socket now. A datagram sent on lo is queued by the time its
    // sendto returns, so after the server has exited everything it sent is here.
    std::vector<Datagram> drain() { return receive(nullptr, 0); }

    // Datagrams until `done` holds for what came, or the time-out passes.
    std::vector<Datagram> receiveUntil(
        const std::function<bool(const std::vector<Datagram>&)>& done, int timeoutMs = 10000) {
        return receive(&done, timeoutMs);
    }

private:
    DiscoverySocket(unsigned port, const char* interface) : _socket(port, kGroup, interface) {}

    // Without `done`: until nothing is queued.
    std::vector<Datagram> receive(const std::function<bool(const std::vector<Datagram>&)>* done,
                                  int timeoutMs) {
        std::vector<Datagram> received;
        const long long deadline = nowMs() + timeoutMs;
        std::vector<char> buffer(65536);
        while (done == nullptr || !(*done)(received)) {
            const long long left = std::max(deadline - nowMs(), 0LL);
            if (left == 0 && done != nullptr)
                break;
            pollfd pfd{_socket.getSocket(), POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(left));
            if (ready == 0 && done == nullptr)
                break;
            if (ready <= 0)
                continue;
            unsigned long length = buffer.size();
            sockaddr_storage from{};
            _socket.receive(buffer.data(), length, from, false);
            if (length == 0)
                continue;
            Datagram datagram;
            datagram.text.assign(buffer.data(), length);
            unsigned fromPort = 0;
            CoMulticast::addrToIPAndPort(from, datagram.from, fromPort);
            rcAttrStream data;
            if (VantleMulticastProtocol::parse(buffer.data(), length, datagram.type, data))
                datagram.info = VantleDaemonInfo(data);
            received.push_back(std::move(datagram));
        }
        return received;
    }

    CoMulticast _socket;
};

// Counts the datagrams of one type.
auto countOf(VantleMulticastProtocol::RequestType type, size_t wanted) {
    return [type, wanted](const std::vector<Datagram>& received) {
        size_t count = 0;
        for (const Datagram& datagram : received)
            count += datagram.type == type ? 1 : 0;
        return count >= wanted;
    };
}

std::set<std::string> storageIds(const std::vector<Datagram>& received,
                                 VantleMulticastProtocol::RequestType type) {
    std::set<std::string> ids;
    for (const Datagram& datagram : received) {
        if (datagram.type == type)
            ids.insert(datagram.info.getStorageId());
    }
    return ids;
}

class TestServerTest : public ::testing::Test {
protected:
    NetworkGuard network;
};

// A TCP connection to the numeric `address` (IPv4 or IPv6) at `port`, blocking, with
// replies waited for up to waitMs; an invalid Fd when it was not made.
Fd connectTo(const char* address, int port, int waitMs = 5000) {
    sockaddr_storage target{};
    socklen_t length = sizeof(sockaddr_in);
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    if (::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
    } else if (::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof v6;
    } else {
        return Fd();
    }
    Fd socket(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), length) != 0)
        return Fd();
    return socket;
}

// A plain "ReadFrame" of `size` bytes on a connection to the frame port: the frame's
// bytes, "error: " and the server's return code, or "no reply" when it did not answer
// within the connection's wait.
std::string readFrameOn(const Fd& socket, const std::string& frameId, size_t size) {
    const std::string request =
        "ReadFrame" + std::string(1, '\0') + frameId + '\0' + std::to_string(size) + '\0';
    if (socket.get() < 0 || !writeAll(socket.get(), request.data(), request.size()))
        return "no reply";
    std::string code;
    for (char c = 1; c != '\0' && code.size() < 1024;) {
        if (!readAll(socket.get(), &c, 1))
            return "no reply";
        code += c;
    }
    code.pop_back();
    if (!code.empty())
        return "error: " + code;
    std::string bytes(size, '\0');
    return readAll(socket.get(), bytes.data(), size) ? bytes : "no reply";
}

// The same on a connection of its own to 127.0.0.1 (or `address`) at `port`.
std::string readFrame(int port, const std::string& frameId, size_t size, int waitMs = 5000,
                      const char* address = "127.0.0.1") {
    return readFrameOn(connectTo(address, port, waitMs), frameId, size);
}

// The TCP states (as /proc/net/tcp and tcp6 number them: 1 established, 3 half-open) of the
// sockets of this namespace bound to `port` locally, listeners left out.
std::multiset<unsigned> statesAt(int port) {
    std::multiset<unsigned> states;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        while (std::getline(table, line)) {
            // "sl: local_address:port rem_address:port st ...", in hexadecimal.
            std::istringstream fields(line);
            std::string number, local, remote, state;
            fields >> number >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state.empty() || colon == std::string::npos ||
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) !=
                    static_cast<unsigned long>(port))
                continue;
            const unsigned st = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
            if (st != 0x0a)
                states.insert(st);
        }
    }
    return states;
}

// Waits up to 10 s until a socket bound to `port` here is in `state`.
bool waitForStateAt(int port, unsigned state) {
    const long long deadline = nowMs() + 10000;
    while (statesAt(port).count(state) == 0) {
        if (nowMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(TestServerTest, AnswersLoginPingAndItsDescriptionAndLogsEveryRequest) {
    TestServer server({"--database", "TESTDB", "--storage-id", "S-1", "--display-name", "One",
                       "--protocol-version", "2024.1.2.3", "--frame-port", "7650"});
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_GT(server.nodePort(), 0);
    ASSERT_GT(server.discoveryPort(), 0);

    Client client(server);
    ASSERT_TRUE(client.connected) << client.api.getLastError();
    EXPECT_EQ(client.call("_ping"), "");
    const std::string text = client.call("GetDaemonInfo", "\"\"");
    const VantleDaemonInfo info{rcAttrStream(text.c_str())};
    EXPECT_STREQ(info.getDatabase(), "TESTDB");
    EXPECT_STREQ(info.getStorageId(), "S-1");
    EXPECT_STREQ(info.getDisplayName(), "One");
    EXPECT_STREQ(info.getMetadataIP(0), "127.0.0.1");
    EXPECT_STREQ(info.getDataIP(0), "127.0.0.1");
    EXPECT_EQ(info.getNodePort(), server.nodePort());
    EXPECT_EQ(info.getFramePort(), 7650);
    EXPECT_EQ(info.getOsType(), VantleOS::OS_TYPE_LINUX);
    EXPECT_EQ(info.versionMajor, 2024);
    EXPECT_EQ(info.versionMinor, 1);
    EXPECT_EQ(info.versionMaint, 2);
    EXPECT_EQ(info.versionBuild, 3);
    // The reply is the description's own text, byte for byte.
    EXPECT_EQ(text, info.toAttrStream().str());
    EXPECT_EQ(client.call("Nothing"), "error: Unknown method: Nothing");

    EXPECT_EQ(server.methods(),
              (std::vector<std::string>{"_login", "_ping", "GetDaemonInfo", "Nothing"}));
    const std::vector<LoggedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].channel, "node");
    EXPECT_EQ(requests[1].source, "1");
    EXPECT_EQ(requests[1].line, "sync 0 _ping ");
    EXPECT_EQ(requests[2].line, "sync 0 GetDaemonInfo \"\"");
    EXPECT_EQ(server.stop(), 0) << "a clean exit on SIGTERM";
}

TEST_F(TestServerTest, DaemonListHoldsTheServerAndTheSimulatedOnes) {
    TestServer server(
        {"--storage-id", "S", "--display-name", "D", "--simulate-servers", "3", "--no-discovery"});
    ASSERT_TRUE(server.started()) << server.error();
    EXPECT_EQ(server.discoveryPort(), 0);
    Client client(server);
    ASSERT_TRUE(client.connected);
    std::vector<VantleDaemonInfo> list;
    VantleMulticastProtocol::decode(client.call("GetDaemonList"), list, nullptr);
    ASSERT_EQ(list.size(), 4u);
    const char* const ids[] = {"S", "S-0000", "S-0001", "S-0002"};
    const char* const names[] = {"D", "D-0000", "D-0001", "D-0002"};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_STREQ(list[i].getStorageId(), ids[i]);
        EXPECT_STREQ(list[i].getDisplayName(), names[i]);
        EXPECT_EQ(list[i].getNodePort(), server.nodePort());
    }
}

TEST_F(TestServerTest, LateRepliesHoldOnlyTheirOwnConnection) {
    TestServer server({"--reply-delay-ms", "300", "--delay-method", "GetDaemonInfo"});
    ASSERT_TRUE(server.started()) << server.error();
    Client late(server);
    Client other(server);
    ASSERT_TRUE(late.connected && other.connected);

    std::string reply;
    std::thread caller([&] { reply = late.call("GetDaemonInfo", "\"\"", 30000); });
    ASSERT_TRUE(server.waitForRequests([](const std::vector<LoggedRequest>& requests) {
        for (const LoggedRequest& request : requests) {
            if (request.method() == "GetDaemonInfo")
                return true;
        }
        return false;
    }));
    // Served while the late reply waits.
    EXPECT_EQ(other.call("_ping"), "");
    EXPECT_NE(other.call("GetDaemonList").find("Count 1 1"), std::string::npos);
    caller.join();
    EXPECT_STREQ(
        VantleDaemonInfo(rcAttrStream(reply.c_str())).getStorageId(),
        VantleDaemonInfo(rcAttrStream(late.call("GetDaemonInfo", "\"\"").c_str())).getStorageId());

    // A caller that gives up first gets no reply; the late one goes nowhere.
    Client impatient(server);
    EXPECT_EQ(impatient.call("GetDaemonInfo", "\"\"", 50).rfind("error: ", 0), 0u);
    EXPECT_TRUE(impatient.api.hasTimedOut());
    EXPECT_EQ(other.call("_ping"), "");
}

// A test that holds a client inside a call for as long as it looks at the client lets the
// answer go when it is done.
TEST_F(TestServerTest, LateRepliesGoAtOnceWhenAsked) {
    TestServer server({"--storage-id", "S-late", "--reply-delay-ms", "600000", "--delay-method",
                       "GetDaemonInfo"});
    ASSERT_TRUE(server.started()) << server.error();
    Client late(server);
    ASSERT_TRUE(late.connected);
    std::string reply;
    std::thread caller([&] { reply = late.call("GetDaemonInfo", "\"\"", 30000); });
    const bool asked = server.waitForRequests([](const std::vector<LoggedRequest>& requests) {
        for (const LoggedRequest& request : requests) {
            if (request.method() == "GetDaemonInfo")
                return true;
        }
        return false;
    });
    const bool sent = server.sendLateReplies();
    caller.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(sent);
    EXPECT_STREQ(VantleDaemonInfo(rcAttrStream(reply.c_str())).getStorageId(), "S-late") << reply;
}

TEST_F(TestServerTest, DropAfterClosesTheConnectionAtTheRequestThatPassesTheLimit) {
    TestServer server({"--drop-after", "1", "--drop-connections", "1"});
    ASSERT_TRUE(server.started()) << server.error();
    Client first(server);
    ASSERT_TRUE(first.connected);
    EXPECT_EQ(first.call("_ping"), "");
    EXPECT_EQ(first.call("GetDaemonInfo", "\"\"").rfind("error: ", 0), 0u);
    EXPECT_FALSE(first.api.isConnected(true));

    // Only the first connection is dropped.
    Client second(server);
    ASSERT_TRUE(second.connected);
    EXPECT_EQ(second.call("_ping"), "");
    EXPECT_EQ(second.call("_ping"), "");
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"_login", "_ping", "GetDaemonInfo",
                                                          "_login", "_ping", "_ping"}));
    EXPECT_EQ(server.requests()[3].source, "2");
}

TEST_F(TestServerTest, DropAfterZeroDropsEveryConnectionRightAfterItsLogin) {
    TestServer server({"--drop-after", "0"});
    ASSERT_TRUE(server.started()) << server.error();
    for (int i = 0; i < 2; ++i) {
        Client client(server);
        ASSERT_TRUE(client.connected) << "the login is answered";
        EXPECT_EQ(client.call("_ping").rfind("error: ", 0), 0u);
    }
}

TEST_F(TestServerTest, FaultySwitchesBreakOnlyTheirReply) {
    const struct {
        std::vector<std::string> switches;
        const char* method;
    } cases[] = {
        {{"--oversized-reply"}, "GetDaemonInfo"},
        {{"--oversized-daemon-list"}, "GetDaemonList"},
    };
    // Making, sending and reading a line of 64 MiB byte by byte takes minutes under
    // ThreadSanitizer on a busy machine (two were seen at a load of three per processor):
    // generous time-outs, and the failure must not be one of them.
    constexpr unsigned kPatientMs = 300000;
    for (const auto& c : cases) {
        TestServer server(c.switches);
        ASSERT_TRUE(server.started()) << server.error();
        Client client(server);
        ASSERT_TRUE(client.connected);
        EXPECT_EQ(client.call(c.method, "\"\"", kPatientMs).rfind("error: ", 0), 0u) << c.method;
        EXPECT_FALSE(client.api.hasTimedOut()) << client.api.getLastError();
        Client next(server, kPatientMs);
        ASSERT_TRUE(next.connected);
        EXPECT_EQ(next.call("_ping"), "") << "the server survives " << c.switches[0];
    }
}

TEST_F(TestServerTest, WrongStorageIdAndCountLieChangeOnlyTheNodePortAnswers) {
    TestServer server({"--storage-id", "REAL", "--wrong-storage-id", "WRONG", "--daemon-count-lie",
                       "1000000", "--simulate-servers", "1"});
    ASSERT_TRUE(server.started()) << server.error();
    DiscoverySocket asker = DiscoverySocket::client(static_cast<unsigned>(server.discoveryPort()));
    Client client(server);
    ASSERT_TRUE(client.connected);
    EXPECT_STREQ(
        VantleDaemonInfo(rcAttrStream(client.call("GetDaemonInfo", "\"\"").c_str())).getStorageId(),
        "WRONG");
    const rcAttrStream list(client.call("GetDaemonList"));
    int count = 0;
    ASSERT_TRUE(list.getIntValue("Count", count));
    EXPECT_EQ(count, 1000000);
    std::string entry;
    EXPECT_TRUE(list.getStringValue("Node1", entry));
    EXPECT_FALSE(list.getStringValue("Node2", entry));

    asker.send(
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream("")));
    const auto answers =
        asker.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, 2));
    EXPECT_EQ(storageIds(answers, VantleMulticastProtocol::DISCOVER_SERVERS_REPLY),
              (std::set<std::string>{"REAL", "REAL-0000"}));
}

TEST_F(TestServerTest, DescribedPortsAreTheOnesEveryDescriptionNames) {
    TestServer server({"--described-node-port", "40001", "--described-frame-port", "40002",
                       "--simulate-servers", "1"});
    ASSERT_TRUE(server.started()) << server.error();
    EXPECT_NE(server.nodePort(), 40001) << "the bound port is its own";
    Client client(server);
    ASSERT_TRUE(client.connected) << client.api.getLastError();
    const VantleDaemonInfo self{rcAttrStream(client.call("GetDaemonInfo", "\"\"").c_str())};
    EXPECT_EQ(self.getNodePort(), 40001);
    EXPECT_EQ(self.getFramePort(), 40002);
    std::vector<VantleDaemonInfo> listed;
    VantleMulticastProtocol::decode(client.call("GetDaemonList"), listed, nullptr);
    ASSERT_EQ(listed.size(), 2u);
    for (const VantleDaemonInfo& info : listed) {
        EXPECT_EQ(info.getNodePort(), 40001);
        EXPECT_EQ(info.getFramePort(), 40002);
    }
}

TEST_F(TestServerTest, AnnouncesAnswersFindAndAnnouncesRemoval) {
    TestServer server({"--storage-id", "A", "--database", "DB", "--simulate-servers", "2"});
    ASSERT_TRUE(server.started()) << server.error();
    const unsigned port = static_cast<unsigned>(server.discoveryPort());
    // A member of the group from now on: it hears the removals at the end.
    DiscoverySocket group = DiscoverySocket::member(port);
    DiscoverySocket asker = DiscoverySocket::client(port);

    // Every server answers a FIND without data; the request is logged as it came.
    const std::string find =
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream(""));
    ASSERT_EQ(find, "Version 1 1Type 2 74Data 0 ");
    asker.send(find);
    auto answers = asker.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, 3));
    EXPECT_EQ(storageIds(answers, VantleMulticastProtocol::DISCOVER_SERVERS_REPLY),
              (std::set<std::string>{"A", "A-0000", "A-0001"}));
    for (const Datagram& answer : answers)
        EXPECT_EQ(answer.info.getNodePort(), server.nodePort());
    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& requests) { return !requests.empty(); }));
    const LoggedRequest logged = server.requests().front();
    EXPECT_EQ(logged.channel, "discovery");
    EXPECT_EQ(logged.source.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(logged.line, find);

    // A FIND for one storage ID or for another database.
    const struct {
        const char* database;
        const char* storageId;
        std::set<std::string> answered;
    } filters[] = {
        {"", "A-0001", {"A-0001"}},
        {"DB", "", {"A", "A-0000", "A-0001"}},
    };
    for (const auto& filter : filters) {
        VantleDaemonInfo wanted;
        wanted.setDatabase(filter.database);
        wanted.setStorageId(filter.storageId);
        asker.send(VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS,
                                                   wanted.toAttrStream()));
        answers = asker.receiveUntil(
            countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, filter.answered.size()));
        EXPECT_EQ(storageIds(answers, VantleMulticastProtocol::DISCOVER_SERVERS_REPLY),
                  filter.answered);
    }
    // Another database: no answer. The FIND after it shows that the first was handled.
    VantleDaemonInfo other;
    other.setDatabase("OTHER");
    asker.send(VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS,
                                               other.toAttrStream()));
    VantleDaemonInfo last;
    last.setStorageId("A");
    asker.send(VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS,
                                               last.toAttrStream()));
    answers = asker.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, 1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_STREQ(answers[0].info.getStorageId(), "A");

    // Stopping announces the removal of each server to the group.
    EXPECT_EQ(server.stop(), 0);
    const auto removals = group.drain();
    EXPECT_EQ(storageIds(removals, VantleMulticastProtocol::REMOVE_SERVER),
              (std::set<std::string>{"A", "A-0000", "A-0001"}));
}

// A server with an address on each of two networks says on each what it says there: each
// answer and removal goes from each address, naming that one first and the other after it,
// and its description names first the address it is asked at.
TEST_F(TestServerTest, EachAddressSpeaksForTheServerWithItselfFirst) {
    TestServer server({"--address", "127.0.0.2", "--extra-address", "127.0.0.3",
                       "--announce-each-address", "--storage-id", "M"});
    ASSERT_TRUE(server.started()) << server.error();
    const unsigned port = static_cast<unsigned>(server.discoveryPort());
    DiscoverySocket group = DiscoverySocket::member(port);
    DiscoverySocket asker = DiscoverySocket::client(port);
    auto saidFromEach = [](const std::vector<Datagram>& received,
                           VantleMulticastProtocol::RequestType type) {
        std::set<std::string> from;
        for (const Datagram& datagram : received) {
            if (datagram.type != type)
                continue;
            const std::string other = datagram.from == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
            EXPECT_STREQ(datagram.info.getMetadataIP(0), datagram.from.c_str());
            EXPECT_STREQ(datagram.info.getDataIP(0), datagram.from.c_str());
            EXPECT_STREQ(datagram.info.getMetadataIP(1), other.c_str());
            EXPECT_STREQ(datagram.info.getMetadataIP(2), "");
            from.insert(datagram.from);
        }
        return from;
    };
    const std::set<std::string> both = {"127.0.0.2", "127.0.0.3"};
    asker.send(
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream("")));
    EXPECT_EQ(saidFromEach(
                  asker.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, 2)),
                  VantleMulticastProtocol::DISCOVER_SERVERS_REPLY),
              both);
    for (const char* at : {"127.0.0.3", "127.0.0.2", "127.0.0.1"}) {
        Client client(server, 5000, at);
        ASSERT_TRUE(client.connected) << client.api.getLastError();
        const VantleDaemonInfo self{rcAttrStream(client.call("GetDaemonInfo", "\"\"").c_str())};
        EXPECT_STREQ(self.getMetadataIP(0), at[8] == '1' ? "127.0.0.2" : at) << "asked at " << at;
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(saidFromEach(group.drain(), VantleMulticastProtocol::REMOVE_SERVER), both);
}

// A restart is a new process of the same server: the same ports, the same description
// (the default identity of the first process kept), a client's old connection closed, the
// requests of both in one log.
TEST_F(TestServerTest, ARestartServesTheSameServerOnTheSamePortsWithANewProcess) {
    for (const bool withFrameSocket : {false, true}) {
        std::vector<std::string> switches = {"--redirect-port", "0", "--seeded-clip", "seeded=1x4"};
        if (withFrameSocket)
            switches.push_back("--frame-socket");
        TestServer server(switches);
        ASSERT_TRUE(server.started()) << server.error();
        const pid_t first = server.pid();
        const std::map<std::string, int> ports = {{"node", server.nodePort()},
                                                  {"discovery", server.discoveryPort()},
                                                  {"frame", server.port("frame")},
                                                  {"redirect", server.port("redirect")}};
        Client before(server);
        ASSERT_TRUE(before.connected) << before.api.getLastError();
        const std::string description = before.call("GetDaemonInfo", "\"\"");

        ASSERT_TRUE(server.restart()) << server.error();
        EXPECT_NE(server.pid(), first);
        for (const auto& [key, port] : ports)
            EXPECT_EQ(server.port(key), port) << key;
        EXPECT_FALSE(before.api.isAlive()) << "the first process's connection is closed";
        Client after(server);
        ASSERT_TRUE(after.connected) << after.api.getLastError();
        EXPECT_EQ(after.call("GetDaemonInfo", "\"\""), description);
        const std::string frames = after.call("GetFrames", "seeded");
        EXPECT_EQ(readFrame(server.port("frame"), frames, 4).size(), 4u) << frames;
        EXPECT_EQ(server.methods(), (std::vector<std::string>{"_login", "GetDaemonInfo", "_login",
                                                              "GetDaemonInfo", "GetFrames"}));
        EXPECT_EQ(server.stop(), 0);
    }
}

// The daemon of the second frame port goes away at its request N+1, which it does not
// answer: its connections are closed, a connect is refused while it is away (the first
// frame port serves on), and then, brought back (SIGUSR1) before its hour away is over, it
// serves on the same port again.
TEST_F(TestServerTest, TheRedirectPortGoesAwayForAWhileAndComesBackOnTheSamePort) {
    TestServer server({"--no-discovery", "--redirect-port", "0", "--redirect-away-after", "2",
                       "--redirect-away-ms", "3600000"});
    ASSERT_TRUE(server.started()) << server.error();
    const int port = server.port("redirect");
    const std::string unknown = "error: Unknown frame 'x'";
    EXPECT_EQ(readFrame(port, "x", 4), unknown);
    EXPECT_EQ(readFrame(port, "x", 4), unknown);
    // The port stops listening before this connection is closed.
    EXPECT_EQ(readFrame(port, "x", 4), "no reply");
    std::string why;
    EXPECT_LT(connectWithin(port, 1000, why).get(), 0);
    EXPECT_EQ(why,
              "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + textOf(ECONNREFUSED));
    EXPECT_EQ(readFrame(server.port("frame"), "x", 4), unknown);
    ASSERT_TRUE(server.bringRedirectPortBack());
    ASSERT_TRUE(server.waitForListener(port)) << "back within 10 s";
    EXPECT_EQ(readFrame(port, "x", 4), unknown);
    EXPECT_EQ(readFrame(port, "x", 4), unknown) << "and stays";
}

TEST_F(TestServerTest, SilentExitAnnouncesNoRemoval) {
    TestServer server({"--silent-exit", "--announce-every-ms", "20"});
    ASSERT_TRUE(server.started()) << server.error();
    DiscoverySocket group = DiscoverySocket::member(static_cast<unsigned>(server.discoveryPort()));
    // Re-announced while it runs.
    ASSERT_TRUE(countOf(VantleMulticastProtocol::DISCOVER_SERVERS, 1)(
        group.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS, 1))));
    EXPECT_EQ(server.stop(), 0);
    const auto after = group.drain();
    EXPECT_EQ(storageIds(after, VantleMulticastProtocol::REMOVE_SERVER).size(), 0u);
}

TEST_F(TestServerTest, AThousandSimulatedServersAreAllAnnounced) {
    TestServer server({"--simulate-servers", "999", "--storage-id", "K"});
    ASSERT_TRUE(server.started()) << server.error();
    DiscoverySocket asker = DiscoverySocket::client(static_cast<unsigned>(server.discoveryPort()));
    asker.send(
        VantleMulticastProtocol::create(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream("")));
    const auto answers =
        asker.receiveUntil(countOf(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, 1000), 60000);
    EXPECT_EQ(storageIds(answers, VantleMulticastProtocol::DISCOVER_SERVERS_REPLY).size(), 1000u);
    for (const Datagram& answer : answers)
        EXPECT_LE(answer.text.size(), VantleMulticastProtocol::kMaxDatagramSize);
}

TEST_F(TestServerTest, DemoSwitchAddsTheDemoTreeBesideTheFixtureWithFramesThatRead) {
    TestServer server({"--demo"});
    ASSERT_TRUE(server.started()) << server.error();
    Client client(server);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.call("GetChildren", "root"), "proj,Project,demo,Demo project");
    EXPECT_EQ(client.call("GetChildren", "demo-reel"),
              "shot-010,Shot 010,shot-010-audio,Shot 010 audio");
    EXPECT_EQ(client.call("GetNodeTypeStr", "shot-010-audio"), "AUDIO");
    EXPECT_EQ(client.call("GetFrames", "shot-010"), "fr_4,fr_5,fr_6,fr_7");
    // The third frame: blue 128 everywhere, red rising along a row, green down the rows.
    const std::string pixels = readFrame(server.port("frame"), "fr_6", 384);
    ASSERT_EQ(pixels.size(), 384u);
    EXPECT_EQ(pixels.substr(0, 6), std::string("\x00\x00\x80\x10\x00\x80", 6));
    EXPECT_EQ(pixels.substr(381), std::string("\xf0\xe0\x80", 3));
    // The audio node's one frame: 16-bit stereo samples of a triangle wave, from -30000.
    EXPECT_EQ(client.call("GetFrames", "shot-010-audio"), "fr_8");
    const std::string samples = readFrame(server.port("frame"), "fr_8", 192000);
    ASSERT_EQ(samples.size(), 192000u);
    EXPECT_EQ(samples.substr(0, 8), std::string("\xd0\x8a\xd0\x8a\x28\x8d\x28\x8d", 8));

    TestServer plain;
    ASSERT_TRUE(plain.started()) << plain.error();
    Client plainClient(plain);
    EXPECT_EQ(plainClient.call("GetChildren", "root"), "proj,Project");
    EXPECT_EQ(readFrame(plain.port("frame"), "fr_4", 384), "error: Unknown frame 'fr_4'");
}

// A frame port that comes and goes refuses most connections and serves those it took,
// each on its own; it serves nothing else.
TEST_F(TestServerTest, ABlinkingFramePortServesTheConnectionsItTook) {
    EXPECT_FALSE(TestServer({"--frame-port-blinks", "50", "--frame-socket"}).started());
    TestServer server({"--no-discovery", "--frame-port-blinks", "50"});
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<std::string> read;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((read.size() < 2 || refused == 0) && std::chrono::steady_clock::now() < deadline) {
        const std::string got = readFrame(server.port("frame"), "fr_1", 4);
        if (got == "no reply")
            ++refused;
        else
            read.push_back(got);
    }
    EXPECT_GT(refused, 0);
    // How many it took before the first refusal is the scheduler's: each was served whole.
    EXPECT_GE(read.size(), 2u);
    EXPECT_EQ(read, std::vector<std::string>(read.size(), "fr_1"));
}

// With --defer-accept a connection that has sent nothing stays half-open at the server,
// at the node port and the frame port alike, and is served once it sends; without it the
// server's end is established at once.
TEST_F(TestServerTest, DeferAcceptLeavesAConnectionHalfOpenUntilItsFirstByte) {
    for (bool defer : {false, true}) {
        SCOPED_TRACE(defer ? "--defer-accept" : "without it");
        std::vector<std::string> switches = {"--no-discovery"};
        if (defer)
            switches.push_back("--defer-accept");
        TestServer server(switches);
        ASSERT_TRUE(server.started()) << server.error();
        const unsigned serverEnd = defer ? 0x03 : 0x01;  // half-open, established
        const Fd silent = connectTo("127.0.0.1", server.nodePort());
        ASSERT_GE(silent.get(), 0);
        EXPECT_TRUE(waitForStateAt(server.nodePort(), serverEnd)) << "node port";
        const Fd frames = connectTo("127.0.0.1", server.port("frame"));
        ASSERT_GE(frames.get(), 0);
        EXPECT_TRUE(waitForStateAt(server.port("frame"), serverEnd)) << "frame port";
        EXPECT_EQ(readFrameOn(frames, "fr_1", 4), "fr_1");
        Client client(server);
        ASSERT_TRUE(client.connected) << client.api.getLastError();
        EXPECT_EQ(client.call("_ping"), "");
    }
}

// With --dual-stack the node and frame ports take IPv6 and IPv4 connections, each port on
// one socket; the request log names an IPv4 connection by its dotted address. Without it
// the frame port takes IPv4 alone.
TEST_F(TestServerTest, DualStackPortsTakeBothFamilies) {
    const std::string noIPv6 = whyNoIPv6Loopback();
    if (!noIPv6.empty())
        GTEST_SKIP() << noIPv6;
    TestServer server({"--no-discovery", "--dual-stack"});
    ASSERT_TRUE(server.started()) << server.error();
    const int port = server.port("frame");
    EXPECT_EQ(readFrame(port, "fr_1", 4, 5000, "::1"), "fr_1");
    EXPECT_EQ(readFrame(port, "fr_2", 4, 5000, "127.0.0.1"), "fr_2");
    std::vector<std::string> sources;
    for (const LoggedRequest& request : server.requests())
        sources.push_back(request.source);
    EXPECT_EQ(sources, (std::vector<std::string>{"1/tcp/::1", "2/tcp/127.0.0.1"}));
    for (const char* address : {"::1", "127.0.0.1"}) {
        Client client(server, 5000, address);
        ASSERT_TRUE(client.connected) << address << ": " << client.api.getLastError();
        EXPECT_EQ(client.call("_ping"), "") << address;
    }

    TestServer plain({"--no-discovery"});
    ASSERT_TRUE(plain.started()) << plain.error();
    EXPECT_EQ(readFrame(plain.port("frame"), "fr_1", 4, 5000, "::1"), "no reply");
    EXPECT_EQ(readFrame(plain.port("frame"), "fr_1", 4), "fr_1");
}

// --data-address names where frames go in every description, in place of the server's
// addresses, which stay its metadata addresses.
TEST_F(TestServerTest, TheDataAddressIsWhereEveryDescriptionPutsTheFrames) {
    TestServer server({"--data-address", "127.1", "--extra-address", "10.0.0.9",
                       "--simulate-servers", "1", "--no-discovery"});
    ASSERT_TRUE(server.started()) << server.error();
    Client client(server);
    ASSERT_TRUE(client.connected) << client.api.getLastError();
    std::vector<VantleDaemonInfo> described = {
        VantleDaemonInfo{rcAttrStream(client.call("GetDaemonInfo", "\"\"").c_str())}};
    VantleMulticastProtocol::decode(client.call("GetDaemonList"), described, nullptr);
    ASSERT_EQ(described.size(), 3u);
    for (const VantleDaemonInfo& info : described) {
        EXPECT_STREQ(info.getMetadataIP(0), "127.0.0.1");
        EXPECT_STREQ(info.getMetadataIP(1), "10.0.0.9");
        EXPECT_STREQ(info.getDataIP(0), "127.1");
        EXPECT_STREQ(info.getDataIP(1), "");
    }
}

// One frame read is left unanswered, on a connection that stays open until its client
// leaves: a client that reads in turn is known to wait there. The reads before and after
// it are answered.
TEST_F(TestServerTest, AStalledFrameReadLeavesOnlyThatReadUnanswered) {
    TestServer server({"--no-discovery", "--frame-stall-read", "2"});
    ASSERT_TRUE(server.started()) << server.error();
    const int port = server.port("frame");
    EXPECT_EQ(readFrame(port, "fr_1", 4), "fr_1");
    EXPECT_EQ(readFrame(port, "fr_1", 4, 500), "no reply");
    EXPECT_EQ(readFrame(port, "fr_2", 4), "fr_2");
}

TEST_F(TestServerTest, BadSwitchEndsTheServerBeforeItsPortsLine) {
    for (const char* bad : {"--drop-after", "--node-port", "--protocol-version"}) {
        TestServer server({bad, "x"});
        EXPECT_FALSE(server.started()) << bad;
        EXPECT_NE(server.error(), "");
        EXPECT_EQ(server.pid(), -1);
    }
}

// The port that never accepts holds its queue full with a connection of its own, made
// before the server starts: a connection that is not made (the listener has no room left,
// or the request is lost and not answered in time) is told, with its reason, and is no
// connection to fill a queue with.
TEST_F(TestServerTest, AQueueFillerThatIsNotConnectedIsToldWithItsReason) {
    const FullListener full = fullListener();
    ASSERT_GE(full.queued.get(), 0);
    std::string why;
    EXPECT_LT(connectWithin(full.port, 200, why).get(), 0);
    EXPECT_EQ(why, "no connection to 127.0.0.1:" + std::to_string(full.port) + " within 200 ms");

    int closed = 0;
    listenLoopback(16, &closed);  // closed again at once
    EXPECT_LT(connectWithin(closed, 1000, why).get(), 0);
    EXPECT_EQ(
        why, "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": " + textOf(ECONNREFUSED));

    TestServer server({"--no-discovery", "--redirect-unaccepting", "moved=frame"});
    ASSERT_TRUE(server.started()) << server.error();
}

}  // namespace
}  // namespace Vantle::test
