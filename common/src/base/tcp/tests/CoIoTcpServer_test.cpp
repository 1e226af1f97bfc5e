/*
 * Checks a TCP listening descriptor and the handler that accepts connections for it, using real
 * sockets on loopback. The descriptor tests build a server from a fixed port, a port range or -1,
 * -1, and then look at its validity, port, last error and address families. The handler tests
 * register a small subclass with an rcAppContext, connect a client and run callIOHandlers in the
 * same thread, so the client must be connected before the loop runs. Tests that use up descriptors
 * or need another environment run in a child process, which answers with its exit code.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "CoIoTcpServerDescriptor.h"
#include "CoIoTcpServerHandler.h"
#include "OwnNetworkNamespace.h"
#include "SocketTestSupport.h"
#include "rcAppContext.h"

namespace Vantle {
namespace {

using test::Fd;
using test::textOf;

// Holds a port on the IPv4 wildcard address, as another server would.
Fd takePort(int port) {
    // The port stays held only while the returned Fd lives, so callers keep it in a variable. On
    // failure the Fd is empty, which they detect with get() >= 0.
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 1) != 0) {
        return Fd();
    }
    return fd;
}

// Succeeds without any accept on the server's side, because the kernel completes the handshake for
// a listening socket. The client is local, so the connection is gone again on return.
bool connectTo(const char* host, int port) {
    CoIoTcpDescriptor client;
    return client.connect(host, port, 0, 0, 2);
}

int reuseAddressOf(const CoIoDescriptor& descriptor) {
    // Starting from 0 makes a failed getsockopt read as the option being off.
    int on = 0;
    socklen_t length = sizeof(on);
    ::getsockopt(descriptor.getId(), SOL_SOCKET, SO_REUSEADDR, &on, &length);
    return on;
}

// The tests that count on port numbers run in a network namespace of their own: in the
// one the tests share, a test server or a proxy beside them may take any port at any
// moment.

TEST(CoIoTcpServerDescriptor, FixedPortListensWithAddressReuse) {
    test::inOwnNetworkNamespace([] {
        const int port = 50200;
        CoIoTcpServerDescriptor server(port, 0, 0);
        CHILD_CHECK(server.isValid(), 1);
        CHILD_CHECK(server.getPort() == port, 2);
        CHILD_CHECK(reuseAddressOf(server) != 0, 3);
        CHILD_CHECK(connectTo("127.0.0.1", port), 4);

        // The first server is still in scope and listening. Address reuse does not let two sockets
        // listen on the same port, so this one must fail although the first had the option set.
        CoIoTcpServerDescriptor second(port, 0, 0);
        CHILD_CHECK(!second.isValid(), 5);
        CHILD_CHECK(second.getLastError() == textOf(EADDRINUSE), 6);
        return 0;
    });
}

TEST(CoIoTcpServerDescriptor, RangeBindsTheFirstFreePort) {
    test::inOwnNetworkNamespace([] {
        // With 50100 and 50101 held, the scan over 50100 to 50102 has only its last port left,
        // which also shows that the upper bound belongs to the range.
        const int base = 50100;
        Fd first = takePort(base);
        Fd second = takePort(base + 1);
        CHILD_CHECK(first.get() >= 0 && second.get() >= 0, 1);
        CoIoTcpServerDescriptor server(base, base + 2, 0, 0);
        CHILD_CHECK(server.isValid(), 2);
        CHILD_CHECK(server.getPort() == base + 2, 3);
        // A scan takes no port another socket still holds.
        CHILD_CHECK(reuseAddressOf(server) == 0, 4);

        // The server above now holds 50102, so the whole range is in use and the scan ends with
        // the error of a taken port.
        CoIoTcpServerDescriptor none(base, base + 2, 0, 0);
        CHILD_CHECK(!none.isValid(), 5);
        CHILD_CHECK(none.getLastError() == textOf(EADDRINUSE), 6);
        return 0;
    });
}

TEST(CoIoTcpServerDescriptor, DynamicModeWithoutCallbackLetsTheSystemChoose) {
    CoIoTcpServerDescriptor server(-1, -1, 0, 0);
    ASSERT_TRUE(server.isValid()) << server.getLastError();
    // An IPv6 address structure has room for either family, and the port sits at the same offset
    // in both, so sin6_port is right for an IPv4 socket too.
    sockaddr_in6 bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(server.getId(), reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(server.getPort(), ntohs(bound.sin6_port));
    // Rules out the case where both sides of the comparison above are 0.
    EXPECT_GT(server.getPort(), 0);
}

// Stands in for a configured port range; returning true says that low and high were filled in.
bool facilityRange(unsigned& low, unsigned& high) {
    low = 50000;
    high = 50010;
    return true;
}

TEST(CoIoTcpServerDescriptor, DynamicModeTakesTheFirstFreePortOfTheCallbackRange) {
    unsigned low = 0;
    unsigned high = 0;
    // Without a callback the result is false, yet the default bounds are still written, as the
    // zeros they started from show.
    EXPECT_FALSE(getDynamicPortRange(low, high));
    EXPECT_EQ(low, 49152u);
    EXPECT_EQ(high, 65535u);
    test::inOwnNetworkNamespace([] {
        CoIoTcpServerDescriptor::setDynamicPortRangeCB(&facilityRange);
        // The temporary server is destroyed at the end of this statement, which frees its port
        // again. Otherwise takePort(50000) below could not bind it.
        int port = CoIoTcpServerDescriptor(-1, -1, 0, 0).getPort();
        if (port != 50000) {
            std::fprintf(stderr, "took %d of a free range from 50000\n", port);
            return 1;
        }
        Fd taken = takePort(50000);
        CHILD_CHECK(taken.get() >= 0, 2);
        port = CoIoTcpServerDescriptor(-1, -1, 0, 0).getPort();
        if (port != 50001) {
            std::fprintf(stderr, "took %d with 50000 held\n", port);
            return 3;
        }
        return 0;
    });
}

TEST(CoIoTcpServerDescriptor, InvalidPortsAndRangesAreRefused) {
    // A reversed range, an upper bound above 65535, a negative lower bound, and single ports out
    // of range on either side. The last two would look usable if cut to 16 bits before the check:
    // 70000 becomes 4464 and -70000 becomes 61072.
    const struct {
        int low;
        int high;
        int port;  // used when low is 0
    } cases[] = {
        {10, 5, 0}, {1000, 70000, 0}, {-5, 10, 0}, {0, 0, 70000}, {0, 0, -70000},
    };
    for (const auto& c : cases) {
        // The number of arguments selects the constructor: four for a range, three for a single
        // port. So {10, 5, 0} tests the range 10 to 5, and {0, 0, 70000} tests port 70000.
        std::unique_ptr<CoIoTcpServerDescriptor> server =
            c.low != 0 ? std::make_unique<CoIoTcpServerDescriptor>(c.low, c.high, 0, 0)
                       : std::make_unique<CoIoTcpServerDescriptor>(c.port, 0, 0);
        EXPECT_FALSE(server->isValid());
        EXPECT_EQ(server->getLastError(), textOf(EINVAL))
            << c.low << " " << c.high << " " << c.port;
    }
    // Port 0 gives no server at all, rather than a port picked by the system as -1, -1 does.
    CoIoTcpServerDescriptor noServer(0, 0, 0);
    EXPECT_FALSE(noServer.isValid());
    EXPECT_EQ(noServer.getPort(), -1);
}

TEST(CoIoTcpServerDescriptor, DualStackSocketTakesBothFamilies) {
    CoIoTcpServerDescriptor server(-1, -1, 0, 0);
    ASSERT_TRUE(server.isValid());
    EXPECT_TRUE(server.takesIPv4());
    EXPECT_TRUE(connectTo("127.0.0.1", server.getPort()));
    // IPv4 is required, but a host may have no IPv6, so ::1 is tried only when the server says it
    // takes that family.
    if (server.takesIPv6()) {
        EXPECT_TRUE(connectTo("::1", server.getPort()));
    }
}

TEST(CoIoTcpServerDescriptor, ProtocolSwitchesChooseTheFamilies) {
    // The test starts itself again with other environment variables; this branch is what runs in
    // those children. A failed expectation here reaches the parent as a non-zero exit code.
    if (test::isTestChild()) {
        const bool noIPv4 = ::getenv("ZK_TCP_DISABLE_IPV4") != nullptr;
        CoIoTcpServerDescriptor server(-1, -1, 0, 0);
        if (noIPv4) {
            EXPECT_FALSE(server.isValid());
            EXPECT_EQ(server.getLastError(), "No protocol available");
        } else {
            ASSERT_TRUE(server.isValid());
            EXPECT_TRUE(server.takesIPv4());
            EXPECT_FALSE(server.takesIPv6());
            EXPECT_TRUE(connectTo("127.0.0.1", server.getPort()));
        }
        return;
    }
    // Must match the suite and test name above, as the child selects its test by this string.
    const char* filter = "CoIoTcpServerDescriptor.ProtocolSwitchesChooseTheFamilies";
    test::ChildResult result = test::runThisTest(filter, {"ZK_TCP_DISABLE_IPV6=1"});
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    result = test::runThisTest(filter, {"ZK_TCP_DISABLE_IPV6=", "ZK_TCP_DISABLE_IPV4=1"});
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

// Keeps every accepted connection; optionally one process per connection.
class Server : public CoIoTcpServerHandler {
public:
    explicit Server(bool forking = false) : CoIoTcpServerHandler(-1, -1, 0, 0), _forking(forking) {}
    bool handleConnection(std::unique_ptr<CoIoTcpDescriptor> connection) override {
        // In fork mode this runs in the forked process. It leaves with _exit so that it never
        // returns into its copy of the event loop and the test.
        if (_forking) {
            connection->writeStr("served by a child\n");
            ::_exit(0);
        }
        connections.push_back(std::move(connection));
        return true;
    }
    bool forkOnConnection() override { return _forking; }
    bool mayFork() override { return forkAllowed; }
    // Keeps the child's process id in the parent, so that a test can wait for it.
    void postFork(int pid) override { children.push_back(pid); }

    bool forkAllowed = true;
    // Owning the accepted connections here keeps them open after handleConnection returns.
    std::vector<std::unique_ptr<CoIoTcpDescriptor>> connections;
    std::vector<int> children;

private:
    bool _forking;
};

TEST(CoIoTcpServerHandler, AcceptedConnectionsReachTheSubclass) {
    rcAppContext context;
    Server server;
    ASSERT_TRUE(server.descriptor()->isValid());
    context.registerIOHandler(&server);
    CoIoTcpDescriptor client;
    ASSERT_TRUE(client.connect("127.0.0.1", server.serverDescriptor().getPort(), 0, 0, 2));
    EXPECT_EQ(context.callIOHandlers(2u), 1);
    ASSERT_EQ(server.connections.size(), 1u);
    EXPECT_TRUE(client.writeStr("hello\n"));
    char line[16];
    // Six bytes were sent and 5 come back: the newline ends the line but is neither counted nor
    // stored.
    EXPECT_EQ(server.connections[0]->readLine(line, sizeof(line)), 5);
    EXPECT_STREQ(line, "hello");
    // Nothing pending: the accept finds nothing and the listener stays.
    EXPECT_TRUE(server.handleRead());
    EXPECT_TRUE(context.isRegistered(&server));
}

TEST(CoIoTcpServerHandler, AcceptLoopSurvivesRunningOutOfDescriptors) {
    const test::ChildResult result = test::runInChild([] {
        rcAppContext context;
        Server server;
        context.registerIOHandler(&server);
        CoIoTcpDescriptor client;
        if (!client.connect("127.0.0.1", server.serverDescriptor().getPort(), 0, 0, 2)) {
            return 1;
        }
        // Comes after the connect, since the client needs a descriptor of its own. From here on
        // accept fails with EMFILE.
        std::vector<Fd> hog = test::useUpDescriptors(256);
        context.callIOHandlers(2u);
        if (!server.connections.empty() || !context.isRegistered(&server)) {
            return 2;
        }
        // The failed accept left the connection in the listener's queue, so once descriptors are
        // free the next round takes it without a new connect.
        hog.clear();
        context.callIOHandlers(2u);
        return server.connections.size() == 1 && context.isRegistered(&server) ? 0 : 3;
    });
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Cannot accept client connection: " + textOf(EMFILE) + "."),
              std::string::npos)
        << result.out;
}

TEST(CoIoTcpServerHandler, ForkModeServesEachConnectionInAChild) {
    const test::ChildResult result = test::runInChild([] {
        rcAppContext context;
        Server server(true);
        context.registerIOHandler(&server);
        CoIoTcpDescriptor client;
        if (!client.connect("127.0.0.1", server.serverDescriptor().getPort(), 0, 0, 2)) {
            return 1;
        }
        context.callIOHandlers(2u);
        // The parent must have noted exactly one child and still be listening; the exit codes 1, 2
        // and 3 tell a failed connect, a failed fork round and a wrong answer apart.
        if (server.children.size() != 1 || !context.isRegistered(&server)) {
            return 2;
        }
        char line[32];
        const int length = client.readLine(line, sizeof(line));
        int status = 0;
        ::waitpid(server.children[0], &status, 0);
        return length > 0 && std::string(line) == "served by a child" && WIFEXITED(status) ? 0 : 3;
    });
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

// A subclass that bounds its processes refuses a connection without leaving the loop.
TEST(CoIoTcpServerHandler, RefusedForkClosesTheConnectionAndKeepsListening) {
    rcAppContext context;
    Server server(true);
    server.forkAllowed = false;
    context.registerIOHandler(&server);
    CoIoTcpDescriptor client;
    ASSERT_TRUE(client.connect("127.0.0.1", server.serverDescriptor().getPort(), 0, 0, 2));
    // The refused connection still counts as one handled event.
    EXPECT_EQ(context.callIOHandlers(2u), 1);
    EXPECT_TRUE(server.children.empty());
    EXPECT_TRUE(context.isRegistered(&server));
    char line[8];
    // A length of 0 is the end of the stream: the server side closed the connection without
    // sending anything.
    EXPECT_EQ(client.readLine(line, sizeof(line)), 0);
}

}  // namespace
}  // namespace Vantle
