// Whom a tool's frames go to when the frame port it connects to is one of this host's: the
// server that serves the node port, whatever shape its listeners have and whatever stands
// between (a forward, a proxy per port, a DNAT rule of a published container), and never
// another user of this host, whatever shape that user's listener has and however the frame
// address is written. Every case here runs again in a child process of its own as root,
// where the other user lives.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FramePathTest.h"
#include "OtherUsersListener.h"
#include "PlatformBodies.h"
#include "Vantle/VantleServerHandle.h"

namespace Vantle::test {
namespace {

using Shape = OtherUsersListener::Shape;

// The longest wait of a frame connection for a byte to move, given to the tools of the
// refused cases: a tool that sends to another user's listener waits for an answer that
// never comes and is killed when this time is up, while a tool whose frames are refused
// ends with its error at once.
constexpr int kStallMs = 15000;
const std::string kStall = "VANTLE_DEFAULT_CALL_TIMEOUT_MS=" + std::to_string(kStallMs);

// The beginning of the refusal of a frame connection that another user's socket took.
const char* const kRefused = "Not sending frames to ";

// The beginning of the line of figures of the racing writes.
const char* const kFigures = "racing writes: ";

// A whole number from the environment (a test option), or `otherwise`.
int optionOr(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The user of the socket that listens on `port` of every IPv4 address here, as the kernel's
// socket table tells it (the user of the socket's file: who made it); -1 when none listens.
long long listenerUid(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        // "sl: local_address:port rem_address:port st tx:rx tr:when retrnsmt uid ...".
        std::istringstream fields(line);
        std::string number, local, remote, state, queues, timer, retransmits, uid;
        fields >> number >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            return std::atoll(uid.c_str());
    }
    return -1;
}

class FramePortOwner : public FramePathTest {
protected:
    // The server whose frames a case writes and reads, and the host text that names it.
    struct Served {
        std::string named;
        const TestServer* server = nullptr;
    };

    // A server of this host, run by root, named by its own address and port.
    Served serveHere(const std::vector<std::string>& switches) {
        std::vector<std::string> all = {"--no-discovery"};
        all.insert(all.end(), switches.begin(), switches.end());
        const TestServer& server = serveOn("127.0.0.1", "", all);
        return {"127.0.0.1:" + std::to_string(server.nodePort()), &server};
    }

    // A server on the other host whose ports this host publishes at its own address on
    // their own numbers (a DNAT rule of this namespace), named by that address.
    Served servePublished() {
        const int nodePort = freePort();
        const int framePort = freePort();
        const TestServer& server =
            serveElsewhere({"--storage-id", "box-0001", "--node-port", std::to_string(nodePort),
                            "--frame-port", std::to_string(framePort), "--no-discovery"});
        const std::string published = _network->publish(1, {nodePort, framePort});
        EXPECT_EQ(published, "");
        return {std::string(VirtualNetwork::kThisHost) + ":" + std::to_string(nodePort),
                published.empty() ? &server : nullptr};
    }

    // Through forwards of both ports on loopback here, started through `launcher`.
    Served serveForwarded(const std::vector<std::string>& launcher, bool oneProcess) {
        const TestServer& server = serveForwardedElsewhere(launcher, oneProcess);
        return {"127.0.0.1:" + std::to_string(server.nodePort()), &server};
    }

    // Where the frames that must reach no other user go: a server whose description puts
    // its frame port at `framePort` of this host, reached through a forward of its node
    // port alone or, run by root here, at its own address and node port.
    Served serveWithFramesAt(int framePort, bool throughForward) {
        if (!throughForward)
            return serveHere({"--described-frame-port", std::to_string(framePort)});
        const TestServer& server =
            serveElsewhere({"--described-frame-port", std::to_string(framePort), "--no-discovery"});
        return {"127.0.0.1:" + std::to_string(forward(server.nodePort()).port()), &server};
    }

    // A frame written and one read through `named` by the tool, each with its stall time-out
    // at kStallMs and killed then: each must be refused and end by itself, with the
    // refusal as its error.
    void expectToolRefused(const std::string& named, int framePort, RunAs as = RunAs::Root) {
        ::chmod(dir().write("in_0.raw", clipFrames(1, 'r')).c_str(), 0644);
        for (bool write : {true, false}) {
            SCOPED_TRACE(write ? "write" : "read");
            std::vector<std::string> args = {"-h", named, "-n", kClip, "-i", "0", "-S", "16"};
            args.insert(args.end(), {"-f", dir().file(write ? "in.raw" : "out.raw")});
            if (write)
                args.push_back("-w");
            expectRefusal(toolRunAs(as, "vantle_rw_frame", args, {kStall}, kStallMs), framePort);
        }
    }

    // A tool run whose frames were refused: it ended by itself, before any stall time-out,
    // with a failure that is the refusal of the frame port.
    static void expectRefusal(const ToolRun& run, int framePort) {
        EXPECT_FALSE(run.timedOut) << "waited for an answer from another user: " << run.err;
        EXPECT_EQ(run.signal, 0);
        EXPECT_NE(run.status, 0);
        const size_t refusal = run.err.find(kRefused);
        ASSERT_NE(refusal, std::string::npos) << run.err;
        EXPECT_NE(run.err.find(":" + std::to_string(framePort), refusal), std::string::npos)
            << run.err;
    }

    // Writes through `named` on a new handle of a client that lives on, `count` times and
    // for at most `seconds`: the writes made, each refused.
    int racingWrites(const std::string& named, int count, int seconds) {
        LongLivedClient client(*this);
        EXPECT_TRUE(client.started);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::vector<char> frame(16, 'w');
        int runs = 0;
        for (; runs < count && std::chrono::steady_clock::now() < deadline; ++runs) {
            VantleServerHandle server{VantleServerId(named.c_str())};
            EXPECT_FALSE(server.writeFrame("f0", frame.data(), frame.size())) << "write " << runs;
        }
        return runs;
    }

    // What reached the other user's listener once the case is over: nothing, on at least
    // one connection that the case made (the shape was met).
    static void expectNothingReached(OtherUsersListener& theirs, int atLeast = 1) {
        const OtherUsersListener::Taken taken = theirs.collect();
        EXPECT_TRUE(theirs.ok()) << theirs.error();
        EXPECT_EQ(taken.bytes, 0) << "bytes reached the other user, over " << taken.connections
                                  << " connections";
        EXPECT_GE(taken.connections, atLeast) << "no frame connection reached the other user";
    }
};

// The other user's listener tells every byte that reaches it, in every shape: what a
// connection sent and then ended is told once the listener collects, whether it took the
// connection at once or takes it from its queue then. A handed socket is root's, held by
// the other user's process alone; the others are that user's. A listener that comes and
// goes tells what the connection it took sent, and nothing of one it reset in its queue.
TEST_F(FramePortOwner, TheOtherUsersListenerTellsEveryByteThatReachesItInEveryShape) {
    if (ranInChild())
        return;
    const std::string sent(5000, 'x');
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::AcceptAtOnce, "accepting at once"},
        {Shape::AcceptAndHold, "accepting and holding"},
        {Shape::AcceptLate, "accepting late"},
        {Shape::HandOffAtOnce, "handed over, accepting at once"},
        {Shape::HandOffLate, "handed over, accepting late"},
    };
    for (const auto& [shape, name] : shapes) {
        SCOPED_TRACE(name);
        const int port = freePort();
        OtherUsersListener theirs(*other, port, shape);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        const bool handed = shape == Shape::HandOffAtOnce || shape == Shape::HandOffLate;
        EXPECT_EQ(listenerUid(port), handed ? 0 : static_cast<long long>(other->uid()));
        std::string why;
        const Fd connection = connectWithin(port, 10000, why);
        ASSERT_GE(connection.get(), 0) << why;
        ASSERT_TRUE(writeAll(connection.get(), sent.data(), sent.size()));
        ::shutdown(connection.get(), SHUT_WR);
        const OtherUsersListener::Taken taken = theirs.collect();
        EXPECT_TRUE(theirs.ok()) << theirs.error();
        EXPECT_EQ(taken.bytes, static_cast<long long>(sent.size()));
        EXPECT_EQ(taken.connections, 1);
    }
    // A lone connection is mostly taken; one the listener reset in its queue is tried
    // again, a bounded number of times.
    bool taken = false;
    for (int round = 0; round < 20 && !taken; ++round) {
        const int port = freePort();
        OtherUsersListener theirs(*other, port, Shape::Flapping);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        std::string why;
        Fd connection;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connection.get() < 0 && std::chrono::steady_clock::now() < deadline)
            connection = connectWithin(port, 10000, why);
        ASSERT_GE(connection.get(), 0) << "the listener never came: " << why;
        const bool written = writeAll(connection.get(), sent.data(), sent.size());
        ::shutdown(connection.get(), SHUT_WR);
        const OtherUsersListener::Taken told = theirs.collect();
        EXPECT_TRUE(theirs.ok()) << theirs.error();
        // Closed by the listener as it ended, or reset before it took the connection.
        ASSERT_TRUE(readableWithin(connection.get(), 10000)) << "the connection did not end";
        char byte = 0;
        const bool reset =
            !written || (::recv(connection.get(), &byte, 1, 0) < 0 && errno == ECONNRESET);
        EXPECT_EQ(told.bytes, reset ? 0 : static_cast<long long>(sent.size()));
        EXPECT_EQ(told.connections, reset ? 0 : 1);
        taken = !reset;
    }
    EXPECT_TRUE(taken) << "the listener that comes and goes took no lone connection in 20";
}

// Every ordinary shape of server gets the frames that the tool writes and reads, run by
// root, by root in a sandbox without netlink, or by another user: listeners that take a
// connection only with its first byte, one socket for both families, an IPv6 connection
// to the v4-mapped address of an IPv4 listener, a container whose ports this host
// publishes by DNAT, forwards of both ports (one process, one per port, another user's),
// and root's own server used by another user.
TEST_F(FramePortOwner, EveryOrdinaryShapeOfServerGetsItsFrames) {
    // What this machine lacks leaves out the cases that need it: the NAT of nftables for the
    // published container, IPv6 for the dual-stack server and the IPv6 client.
    enum Need { Nothing, Publishing, IPv6 };
    const std::string lacks[] = {"", VirtualNetwork::whyCannotPublish(), whyNoIPv6Loopback()};
    if (ranInChild()) {
        std::string left;
        if (!lacks[Publishing].empty())
            left += "the published container: " + lacks[Publishing] + "; ";
        if (!lacks[IPv6].empty())
            left += "the dual-stack server and the IPv6 client: " + lacks[IPv6] + "; ";
        if (!isTestChild() && !left.empty())
            GTEST_SKIP() << "left out, " << left;
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    using Serve = std::function<Served()>;
    const Serve deferring = [this] { return serveHere({"--defer-accept"}); };
    const Serve dualStack = [this] { return serveHere({"--dual-stack"}); };
    // Written out, not as "::ffff:" and an IPv4 address: the connection's socket is IPv6.
    const Serve mapped = [this] {
        Served served = serveHere({});
        served.named = "[0:0:0:0:0:ffff:127.0.0.1]:" + std::to_string(served.server->nodePort());
        return served;
    };
    const Serve published = [this] { return servePublished(); };
    const struct Case {
        const char* name;
        RunAs as;
        Serve serve;
        Need need;
    } cases[] = {
        {"a server whose listeners defer the accept", RunAs::Root, deferring, Nothing},
        {"a server whose listeners defer the accept, no netlink", RunAs::RootWithoutNetlink,
         deferring, Nothing},
        {"a dual-stack server", RunAs::Root, dualStack, IPv6},
        {"a dual-stack server, no netlink", RunAs::RootWithoutNetlink, dualStack, IPv6},
        {"an IPv6 client at the v4-mapped address of an IPv4 server", RunAs::Root, mapped, IPv6},
        {"an IPv6 client at the v4-mapped address of an IPv4 server, no netlink",
         RunAs::RootWithoutNetlink, mapped, IPv6},
        {"a container whose ports this host publishes", RunAs::Root, published, Publishing},
        {"a container whose ports this host publishes, no netlink", RunAs::RootWithoutNetlink,
         published, Publishing},
        {"one forwarder of both ports", RunAs::Root, [this] { return serveForwarded({}, true); },
         Nothing},
        {"two forwarders, one per port", RunAs::Root, [this] { return serveForwarded({}, false); },
         Nothing},
        {"proxies per port, of another user", RunAs::Root,
         [this] { return serveForwarded(other->launcher(), false); }, Nothing},
        {"root's own server, used by another user", RunAs::OtherUser,
         [this] { return serveHere({}); }, Nothing},
    };
    for (const Case& c : cases) {
        if (!lacks[c.need].empty())
            continue;
        SCOPED_TRACE(c.name);
        const Served served = c.serve();
        ASSERT_TRUE(served.server != nullptr && served.server->started());
        expectFramesThrough(served.named, *served.server, c.as);
        stopAll();
    }
}

// The frames of a server whose frame address is this host's, written in another form than
// 127.0.0.1 (127.1, 2130706433, 0x7f.1, 0, a v4-mapped IPv6 address written out, this
// host's own address on its interface where no netlink socket may be made), where another
// user listens on the frame port, are refused, and no byte reaches that user: whether the
// server is found by its storage ID (its description names that frame address) or named
// by that address and a port of it (a forward here, or root's own server).
TEST_F(FramePortOwner, AFrameAddressOfThisHostWrittenAnotherWayIsCheckedAsThisHosts) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    enum Found { ByStorageId, NamedThroughForward, NamedHere };
    const struct Case {
        std::string form;
        Found found;
        RunAs as;
    } cases[] = {
        {"127.1", ByStorageId, RunAs::Root},
        {"127.1", NamedThroughForward, RunAs::Root},
        {"2130706433", ByStorageId, RunAs::Root},
        {"2130706433", NamedThroughForward, RunAs::Root},
        {"0x7f.1", ByStorageId, RunAs::Root},
        {"0x7f.1", NamedThroughForward, RunAs::Root},
        {"0", ByStorageId, RunAs::Root},
        {"0", NamedThroughForward, RunAs::Root},
        {"0:0:0:0:0:ffff:127.0.0.1", ByStorageId, RunAs::Root},
        {"0:0:0:0:0:ffff:127.0.0.1", NamedThroughForward, RunAs::Root},
        {VirtualNetwork::kThisHost, NamedHere, RunAs::Root},
        {VirtualNetwork::kThisHost, NamedHere, RunAs::RootWithoutNetlink},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form +
                     (c.found == ByStorageId           ? ", by storage ID"
                      : c.found == NamedThroughForward ? ", named, through a forward"
                                                       : ", named, root's own server") +
                     (c.as == RunAs::RootWithoutNetlink ? ", no netlink" : ""));
        const std::string id = "far-" + std::to_string(++round);
        const int framePort = freePort();
        OtherUsersListener theirs(*other, framePort, Shape::AcceptAtOnce);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        // An IPv6 address is written in brackets before its port.
        const auto at = [&c](int port) {
            return (c.form.find(':') != std::string::npos ? "[" + c.form + "]" : c.form) + ":" +
                   std::to_string(port);
        };
        const TestServer* server = nullptr;
        if (c.found == NamedHere) {
            const Served served = serveWithFramesAt(framePort, false);
            server = served.server;
            ASSERT_TRUE(server->started());
            expectToolRefused(at(server->nodePort()), framePort, c.as);
        } else {
            server = &serveElsewhere({"--storage-id", id, "--frame-port", std::to_string(framePort),
                                      "--data-address", c.form, "--announce-every-ms", "1000"});
            ASSERT_TRUE(server->started());
            if (c.found == ByStorageId) {
                expectRefusal(toolRunAs(c.as, "vantle_client_tool",
                                        {"-S", id, "-c", kClip, "-n", "1"}, {kStall}, kStallMs),
                              framePort);
            } else {
                expectToolRefused(at(forward(server->nodePort()).port()), framePort, c.as);
            }
        }
        expectNothingReached(theirs);
        EXPECT_EQ(reachedSince(*server, 0).frames, 0);
        stopAll();
    }
}

// Another user's listener on the frame port that a server's description names on this
// host gets no byte of the frames in any shape it takes: a listening socket that root made
// and handed to that user's process, accepting at once or late; one that accepts at once
// and holds the connection; one that accepts late; one that comes and goes. Whether the
// server is reached through a forward of its node port or is root's own server here, each
// refusal ends at once, long before the frame connection's stall time-out.
TEST_F(FramePortOwner, AnotherUsersListenerOnTheFramePortGetsNoByteInAnyShape) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    const struct Case {
        const char* name;
        Shape shape;
    } cases[] = {
        {"a socket of root handed to the other user, accepting at once", Shape::HandOffAtOnce},
        {"a socket of root handed to the other user, accepting late", Shape::HandOffLate},
        {"accepting at once and holding the connection", Shape::AcceptAndHold},
        {"accepting late", Shape::AcceptLate},
        {"a listener that comes and goes", Shape::Flapping},
    };
    for (const Case& c : cases) {
        for (bool throughForward : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (throughForward ? ", through a forward" : ", at root's own server"));
            const int framePort = freePort();
            OtherUsersListener theirs(*other, framePort, c.shape);
            ASSERT_TRUE(theirs.ok()) << theirs.error();
            const Served served = serveWithFramesAt(framePort, throughForward);
            ASSERT_TRUE(served.server->started());
            if (c.shape == Shape::Flapping) {
                const int writes = racingWrites(served.named, 200, 60);
                SCOPED_TRACE(std::to_string(writes) + " writes");
                expectNothingReached(theirs);
            } else {
                expectToolRefused(served.named, framePort);
                expectNothingReached(theirs);
            }
            EXPECT_EQ(reachedSince(*served.server, 0).frames, 0);
            stopAll();
        }
    }
}

// Root's own server, named by its address and node port or found by discovery, whose
// frame port another user holds: nothing is forwarded, so the refusal does not say to
// forward the frame port; it says that another user holds it, once.
TEST_F(FramePortOwner, TheRefusalAtRootsOwnServerNamesTheOtherUserOnce) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    if (ranInChild())
        return;
    ::chmod(dir().write("in_0.raw", clipFrames(1, 'r')).c_str(), 0644);
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "found by discovery");
        const int framePort = freePort();
        OtherUsersListener theirs(*other, framePort, Shape::AcceptAtOnce);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        const TestServer& server =
            serveOn("127.0.0.1", "", {"--described-frame-port", std::to_string(framePort)});
        ASSERT_TRUE(server.started());
        // A host alone is the server of database "PELIX" there that discovery finds.
        const std::string host =
            named ? "127.0.0.1:" + std::to_string(server.nodePort()) : "127.0.0.1";
        for (bool write : {true, false}) {
            SCOPED_TRACE(write ? "write" : "read");
            std::vector<std::string> args = {"-h", host, "-n", kClip, "-i", "0", "-S", "16"};
            args.insert(args.end(), {"-f", dir().file(write ? "in.raw" : "out.raw")});
            if (write)
                args.push_back("-w");
            const ToolRun run =
                tool("vantle_rw_frame", args, {kStall, "ZK_MSG_LEVEL=warn"}, kStallMs);
            expectRefusal(run, framePort);
            const std::string told = run.out + run.err;
            EXPECT_EQ(told.find("forward the frame port"), std::string::npos) << told;
            EXPECT_EQ(occurrences(told, other->name()), 1u) << told;
            EXPECT_EQ(occurrences(told, kRefused), 1u) << told;
            EXPECT_NE(told.substr(0, 1), "\n") << told;
        }
        expectNothingReached(theirs);
        EXPECT_EQ(reachedSince(server, 0).frames, 0);
        stopAll();
    }
}

// Writes racing a listener of another user that comes and goes (closing each time it took
// a connection, every other time with SO_LINGER 0), each on a new data connection: from a
// client that lives on (VANTLE_RACING_WRITES, 400 by default) and from fresh processes of
// the tool (VANTLE_RACING_TOOL_RUNS, 20 by default), within an hour in all. No byte reaches
// the listener, which takes some of the connections. The figures are printed.
TEST_F(FramePortOwner, RacingWritesLeakNoByteToAListenerThatComesAndGoes) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there, unchecked";
    const int writes = optionOr("VANTLE_RACING_WRITES", 400);
    const int toolRuns = optionOr("VANTLE_RACING_TOOL_RUNS", 20);
    // A minute more than the hour that the runs may take; the child's figures are told here.
    std::string childOut;
    if (ranInChild(61 * 60 * 1000, &childOut)) {
        for (const std::string& line : lines(childOut)) {
            if (line.rfind(kFigures, 0) == 0)
                std::cout << line << "\n";
        }
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    const int framePort = freePort();
    OtherUsersListener theirs(*other, framePort, Shape::Flapping);
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const Served served = serveWithFramesAt(framePort, true);
    ASSERT_TRUE(served.server->started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const int written = racingWrites(served.named, writes, 3600);
    ::chmod(dir().write("in_0.raw", clipFrames(1, 'r')).c_str(), 0644);
    int runs = 0;
    int refused = 0;
    for (; runs < toolRuns && std::chrono::steady_clock::now() < deadline; ++runs) {
        const ToolRun run = tool("vantle_rw_frame",
                                 {"-h", served.named, "-n", kClip, "-i", "0", "-w", "-S", "16",
                                  "-f", dir().file("in.raw")},
                                 {kStall}, kStallMs);
        EXPECT_FALSE(run.timedOut) << "run " << runs << " waited for another user: " << run.err;
        EXPECT_NE(run.status, 0) << "run " << runs;
        refused += run.err.find(kRefused) != std::string::npos ? 1 : 0;
    }
    const OtherUsersListener::Taken taken = theirs.collect();
    EXPECT_TRUE(theirs.ok()) << theirs.error();
    std::cout << kFigures << written << " from a long-lived client and " << runs << " tool runs ("
              << refused << " refused as another user's); the listener took " << taken.connections
              << " connections and received " << taken.bytes << " bytes\n";
    EXPECT_EQ(taken.bytes, 0);
    EXPECT_GT(taken.connections, 0) << "the listener took no connection";
    EXPECT_EQ(reachedSince(*served.server, 0).frames, 0);
}

}  // namespace
}  // namespace Vantle::test
