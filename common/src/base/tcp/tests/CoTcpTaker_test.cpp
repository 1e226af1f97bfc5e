#include "CoTcpTaker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DenyNetlink.h"
#include "ListenerProcess.h"
#include "PlatformBodies.h"
#include "ScopeGuard.h"
#include "SocketTestSupport.h"
#include "VirtualNetwork.h"
#include "seams/AcceptedEndSeam.h"

namespace Vantle {
namespace {

using test::Fd;
using test::ListenerProcess;
using Accepts = ListenerProcess::Accepts;
using Taker = CoTcpTaker::Taker;
using AcceptedEnd = CoTcpTaker::AcceptedEnd;

// Users of this host other than the test's, by number alone: the kernel needs no name.
constexpr uid_t kOther = 60123;
constexpr uid_t kThird = 60124;

unsigned long long inodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// A blocking connection to the numeric address at the port, of the address's family; an
// invalid Fd when it fails.
Fd connectTo(const char* address, int port) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!ListenerProcess::addressOf(address, port, to, length))
        return Fd();
    Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0)
        return Fd();
    return fd;
}

// A listener of this process on the numeric address; `port` takes its port.
Fd listenOn(const char* address, int& port, bool v6Only = false) {
    sockaddr_storage at{};
    socklen_t length = 0;
    if (!ListenerProcess::addressOf(address, 0, at, length))
        return Fd();
    Fd fd(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = v6Only ? 1 : 0;
    if ((at.ss_family == AF_INET6 &&
         ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return Fd();
    port = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
    return fd;
}

// Whether this namespace can make an IPv6 listener on ::1.
bool hasIPv6() {
    int port = 0;
    return listenOn("::1", port).get() >= 0;
}

// What `body` gives, run in a child that may make no netlink socket: the look-ups read /proc
// there. The child's exit status carries the answer (0 to 125), or 126 when netlink could not
// be denied.
int withoutNetlink(const std::function<int()>& body) {
    const test::ChildResult child = test::runInChild([&] {
        if (!test::denyNetlinkSockets())
            return 126;
        return body();
    });
    return child.exitCode();
}

TEST(CoTcpTaker, TheMacOSBodiesTellNothing) {
    if (!test::kMacOSXBodies)
        GTEST_SKIP() << "the Linux bodies tell";
    auto tcp = test::tcpPair();
    AcceptedEnd end{};
    EXPECT_EQ(CoTcpTaker::findAcceptedEnd(tcp.first.get(), end), -1);
    EXPECT_EQ(errno, ENOSYS);
    std::vector<CoTcpTaker::Listener> listeners;
    EXPECT_FALSE(CoTcpTaker::findListeners(7549, listeners));
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(CoTcpTaker::processHolds(::getpid(), {inodeOf(tcp.first.get())}), -1);
    Taker taker;
    CoTcpTaker::whoTook(tcp.first.get(), taker, {});
    EXPECT_EQ(taker.where, Taker::UNTOLD);
    EXPECT_EQ(taker.error, ENOSYS);
}

// Which listeners may have taken a connection to an address: the one bound to it, or a
// wildcard of a family that takes it; IPv4-mapped addresses are the IPv4 address they hold.
TEST(CoTcpTaker, AListenerTakesTheConnectionsOfItsAddressAndOfTheFamiliesItServes) {
    const struct Case {
        const char* listener;
        bool v6Only;
        const char* to;
        bool takes;
    } cases[] = {
        {"127.0.0.1", false, "127.0.0.1", true},
        {"127.0.0.1", false, "127.0.0.2", false},
        {"127.0.0.1", false, "::ffff:127.0.0.1", true},
        {"127.0.0.1", false, "::1", false},
        {"0.0.0.0", false, "127.0.0.5", true},
        {"0.0.0.0", false, "::ffff:10.1.2.3", true},
        {"0.0.0.0", false, "::1", false},
        {"::", false, "127.0.0.1", true},
        {"::", false, "::1", true},
        {"::", true, "127.0.0.1", false},
        {"::", true, "::ffff:127.0.0.1", false},
        {"::", true, "::1", true},
        {"::1", true, "::1", true},
        {"::1", false, "127.0.0.1", false},
        {"::1", false, "::2", false},
        {"::ffff:127.0.0.1", false, "127.0.0.1", true},
        {"::ffff:127.0.0.1", false, "127.0.0.2", false},
        {"::ffff:0.0.0.0", false, "127.0.0.1", false},  // an address of its own, not a wildcard
    };
    for (const Case& c : cases) {
        CoTcpTaker::Listener listener{};
        sockaddr_storage bound{};
        socklen_t length = 0;
        ASSERT_TRUE(ListenerProcess::addressOf(c.listener, 7550, bound, length)) << c.listener;
        listener.family = bound.ss_family;
        if (bound.ss_family == AF_INET)
            std::memcpy(listener.address, &reinterpret_cast<sockaddr_in&>(bound).sin_addr, 4);
        else
            std::memcpy(listener.address, &reinterpret_cast<sockaddr_in6&>(bound).sin6_addr, 16);
        listener.v6Only = c.v6Only;
        sockaddr_storage to{};
        ASSERT_TRUE(ListenerProcess::addressOf(c.to, 7550, to, length)) << c.to;
        EXPECT_EQ(listener.couldTake(reinterpret_cast<const sockaddr&>(to)), c.takes)
            << c.listener << (c.v6Only ? " (v6 only)" : "") << " for " << c.to;
    }
}

// The sockets of both families listening on one port, with their addresses, found alike where
// the kernel's socket diagnostics answer and, through /proc, where a process may make no
// netlink socket (which does not tell a v6-only listener); a connection to the port, or one
// accepted from it, is no listener.
TEST(CoTcpTaker, FindsTheListenersOfAPortWithTheirAddressesWithAndWithoutNetlink) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "the macOS bodies do not tell";
    int port = 0;
    const Fd v4 = listenOn("127.0.0.1", port);
    ASSERT_GE(v4.get(), 0);
    std::vector<std::string> expected = {"2 127.0.0.1 0 " + std::to_string(inodeOf(v4.get()))};
    // The same port on ::1, and a dual-stack listener of a port of its own.
    Fd v6;
    Fd dual;
    int dualPort = 0;
    if (hasIPv6()) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        v6 = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int only = 1;
        ASSERT_EQ(::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
        ASSERT_EQ(::bind(v6.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(v6.get(), 4), 0);
        expected.push_back("10 ::1 1 " + std::to_string(inodeOf(v6.get())));
        dual = listenOn("::", dualPort);
        ASSERT_GE(dual.get(), 0);
    }
    std::sort(expected.begin(), expected.end());
    // Each listener of ours as "family address v6only inode", sorted.
    auto found = [](int at, bool v6OnlyTold) {
        std::vector<std::string> lines;
        std::vector<CoTcpTaker::Listener> listeners;
        if (!CoTcpTaker::findListeners(at, listeners))
            return lines;
        for (const CoTcpTaker::Listener& listener : listeners) {
            if (listener.uid != ::geteuid())
                continue;
            char text[INET6_ADDRSTRLEN] = "";
            ::inet_ntop(listener.family, listener.address, text, sizeof text);
            const bool v6Only = v6OnlyTold ? listener.v6Only : listener.family == AF_INET6;
            lines.push_back(std::to_string(listener.family) + " " + text + " " +
                            (v6Only ? "1" : "0") + " " + std::to_string(listener.inode));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(found(port, true), expected);
    if (dual.get() >= 0) {
        EXPECT_EQ(found(dualPort, true),
                  (std::vector<std::string>{"10 :: 0 " + std::to_string(inodeOf(dual.get()))}));
    }
    EXPECT_EQ(withoutNetlink([&] { return found(port, false) == expected ? 0 : 1; }), 0)
        << "1: other listeners read from /proc";

    auto pair = test::tcpPair();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(pair.first.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<CoTcpTaker::Listener> none;
    ASSERT_TRUE(CoTcpTaker::findListeners(ntohs(address.sin_port), none));
    EXPECT_TRUE(none.empty());
}

// Which processes hold a socket: this one, a child it handed the socket to that runs as
// another user, none once the child is gone; what this process may not look at is told as
// not all seen.
TEST(CoTcpTaker, TellsWhichProcessesHoldASocket) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "the macOS bodies do not tell";
    int port = 0;
    Fd tcp = listenOn("127.0.0.1", port);
    ASSERT_GE(tcp.get(), 0);
    const std::vector<unsigned long long> inodes = {inodeOf(tcp.get())};
    EXPECT_EQ(CoTcpTaker::processHolds(::getpid(), inodes), 1);
    CoTcpTaker::Holders holders;
    ASSERT_TRUE(CoTcpTaker::findHolders(inodes, holders));
    EXPECT_EQ(holders.byInode[inodes[0]], std::set<uid_t>{::geteuid()});

    // Seen from another process; a process that holds none of them, or that is gone.
    const test::ChildResult child = test::runInChild([&] {
        tcp.reset();
        const int parent = CoTcpTaker::processHolds(::getppid(), inodes);
        const int self = CoTcpTaker::processHolds(::getpid(), inodes);
        return parent == 1 && self == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << "the parent holds it, the child no longer does";
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_EQ(CoTcpTaker::processHolds(gone, inodes), 0);
    EXPECT_EQ(CoTcpTaker::processHolds(0, inodes), -1) << "out of view";
    if (::geteuid() != 0)
        return;

    // Made by root, held here and by a process of another user.
    ListenerProcess::Options handed;
    handed.holder = kOther;
    handed.keptHere = true;
    const ListenerProcess theirs(handed);
    ASSERT_TRUE(theirs.ok());
    const std::vector<unsigned long long> theirInodes = {inodeOf(theirs.kept())};
    ASSERT_TRUE(CoTcpTaker::findHolders(theirInodes, holders));
    EXPECT_EQ(holders.byInode[theirInodes[0]], (std::set<uid_t>{0, kOther}));
    EXPECT_EQ(CoTcpTaker::processHolds(theirs.pid(), theirInodes), 1);
    // A third user sees neither process's descriptors.
    const test::ChildResult third = test::runInChild([&] {
        ::close(theirs.kept());  // the copy this child was forked with
        if (::setresuid(kThird, kThird, kThird) != 0)
            return 2;
        CoTcpTaker::Holders seen;
        if (!CoTcpTaker::findHolders(theirInodes, seen))
            return 3;
        if (!seen.byInode.empty())
            return 1;
        return seen.allSeen ? 4 : 0;
    });
    EXPECT_EQ(third.exitCode(), 0);
}

// Who owns listeners: the maker and every user whose process holds one, root left out of a
// listener that another user holds too, each listener on its own.
TEST(CoTcpTaker, AListenerIsOwnedByItsMakerAndByEveryUserWhoHoldsIt) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "the macOS bodies do not tell";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    ListenerProcess::Options options;
    const ListenerProcess roots(options);
    options.holder = kOther;
    options.keptHere = true;
    const ListenerProcess handed(options);
    options.maker = kThird;
    options.holder = kThird;
    options.keptHere = false;
    const ListenerProcess thirds(options);
    ASSERT_TRUE(roots.ok() && handed.ok() && thirds.ok());
    // Each listener of a port, as the socket table gives it.
    auto listenerOf = [](int port) {
        std::vector<CoTcpTaker::Listener> listeners;
        EXPECT_TRUE(CoTcpTaker::findListeners(port, listeners));
        EXPECT_EQ(listeners.size(), 1u) << port;
        return listeners;
    };
    std::vector<CoTcpTaker::Listener> all;
    for (int port : {roots.port(), handed.port(), thirds.port()}) {
        const std::vector<CoTcpTaker::Listener> one = listenerOf(port);
        all.insert(all.end(), one.begin(), one.end());
    }
    const struct Case {
        const char* name;
        std::vector<CoTcpTaker::Listener> listeners;
        std::set<uid_t> owners;
    } cases[] = {
        {"root's, held by root", {all[0]}, {0}},
        {"root's, handed to another user", {all[1]}, {kOther}},
        {"another user's", {all[2]}, {kThird}},
        {"root's beside another user's", {all[0], all[2]}, {0, kThird}},
    };
    for (const Case& c : cases) {
        std::set<uid_t> owners;
        ASSERT_TRUE(CoTcpTaker::findOwners(c.listeners, owners)) << c.name;
        EXPECT_EQ(owners, c.owners) << c.name;
    }
}

struct Found {
    int result;
    AcceptedEnd end;
};

Found endOf(int connected) {
    Found found{-2, {AcceptedEnd::CLOSING, 12345, 12345}};
    found.result = CoTcpTaker::findAcceptedEnd(connected, found.end);
    return found;
}

// The accepted end of a connection as a line "result state uid inode", or the result alone.
std::string seen(int connected) {
    const Found found = endOf(connected);
    if (found.result != 1)
        return std::to_string(found.result);
    return std::to_string(found.result) + " " + std::to_string(found.end.state) + " " +
           std::to_string(found.end.uid) + " " + std::to_string(found.end.inode);
}

// The same, looked up in a child that may make no netlink socket (through /proc).
std::string seenThroughProc(int connected) {
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const int status = withoutNetlink([&] {
        const std::string line = seen(connected);
        return ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                              : 3;
    });
    ::close(out[1]);
    char text[128] = {};
    const ssize_t length = ::read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    return status == 0 && length > 0 ? std::string(text, length)
                                     : "child " + std::to_string(status);
}

// The socket at the other end of a connection of this process is found from the handshake
// on, waiting in its listener's queue (of a listener that never takes it too) and once
// taken, with its user, through the kernel's socket diagnostics and, where no netlink
// socket may be made, through /proc, whichever family holds it; a connection whose other
// end was reset has none.
TEST(CoTcpTaker, FindsTheSocketThatAcceptedAConnectionOfThisProcess) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "the macOS bodies do not tell";
    auto pair = test::localPair();
    AcceptedEnd end{};
    EXPECT_EQ(CoTcpTaker::findAcceptedEnd(pair.first.get(), end), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT) << "a local socket has no TCP peer";

    std::string why;
    int port = 0;
    Fd listener = test::listenLoopback(4, &port);
    const Fd queued = test::queueWithin(listener.get(), port, 5000, why);
    ASSERT_GE(queued.get(), 0) << why;
    int gonePort = 0;
    Fd goneListener = test::listenLoopback(4, &gonePort);
    const Fd reset = test::queueWithin(goneListener.get(), gonePort, 5000, why);
    ASSERT_GE(reset.get(), 0) << why;
    goneListener.reset();  // resets the connections in its queue
    std::unique_ptr<ListenerProcess> theirs;
    Fd toTheirs;
    if (::geteuid() == 0) {
        ListenerProcess::Options options;
        options.maker = options.holder = kOther;
        options.accepts = Accepts::WhenTold;
        theirs = std::make_unique<ListenerProcess>(options);
        ASSERT_TRUE(theirs->ok());
        toTheirs = test::connectWithin(theirs->port(), 5000, why);
        ASSERT_GE(toTheirs.get(), 0) << why;
    }
    const std::string ours = std::to_string(::geteuid());
    const std::string established = "1 " + std::to_string(AcceptedEnd::ESTABLISHED) + " ";
    // In the queue nobody holds it yet; some kernels tell root for such a socket.
    const std::string waiting = seen(queued.get());
    EXPECT_TRUE(waiting == established + ours + " 0" || waiting == established + "0 0") << waiting;
    EXPECT_EQ(seenThroughProc(queued.get()), seen(queued.get()));
    EXPECT_EQ(seen(reset.get()), "0");
    EXPECT_EQ(seenThroughProc(reset.get()), "0");
    if (theirs != nullptr) {
        const std::string theirsWaiting = seen(toTheirs.get());
        EXPECT_TRUE(theirsWaiting == established + std::to_string(kOther) + " 0" ||
                    theirsWaiting == established + "0 0")
            << theirsWaiting;
        EXPECT_EQ(seenThroughProc(toTheirs.get()), theirsWaiting);
        ASSERT_TRUE(theirs->accept());
        const Found taken = endOf(toTheirs.get());
        ASSERT_EQ(taken.result, 1);
        EXPECT_EQ(taken.end.state, AcceptedEnd::ESTABLISHED);
        EXPECT_EQ(taken.end.uid, kOther);
        EXPECT_NE(taken.end.inode, 0u);
        EXPECT_EQ(seenThroughProc(toTheirs.get()), seen(toTheirs.get()));
    }
    const Fd taken(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(taken.get(), 0);
    EXPECT_EQ(seen(queued.get()), established + ours + " " + std::to_string(inodeOf(taken.get())));
    EXPECT_EQ(seenThroughProc(queued.get()), seen(queued.get()));
    // The accepted end's own accepted end is this process's connecting socket.
    EXPECT_EQ(seen(taken.get()), established + ours + " " + std::to_string(inodeOf(queued.get())));

    if (!hasIPv6())
        return;
    // A dual-stack listener takes an IPv4 connection as an IPv6 socket, and an IPv4 one an
    // IPv6 connection to its IPv4-mapped address: /proc holds each in the other family's
    // list.
    const struct Shape {
        const char* listener;
        const char* client;
    } shapes[] = {{"::", "127.0.0.1"}, {"127.0.0.1", "::ffff:127.0.0.1"}};
    for (const Shape& shape : shapes) {
        int at = 0;
        const Fd listening = listenOn(shape.listener, at);
        ASSERT_GE(listening.get(), 0) << shape.listener;
        const Fd client = connectTo(shape.client, at);
        ASSERT_GE(client.get(), 0) << shape.client;
        const Fd accepted(::accept(listening.get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        const std::string expected =
            established + ours + " " + std::to_string(inodeOf(accepted.get()));
        EXPECT_EQ(seen(client.get()), expected) << shape.client << " to " << shape.listener;
        EXPECT_EQ(seenThroughProc(client.get()), expected)
            << shape.client << " to " << shape.listener;
    }
}

// What the seam answers in place of the system: nothing, or nothing for the first looks.
std::atomic<int> s_missedLooks{0};

int missEveryLook(int, AcceptedEnd&) {
    return 0;
}

int missTwoLooks(int found, AcceptedEnd&) {
    return s_missedLooks.fetch_add(1) < 2 ? 0 : found;
}

// The names of the answers, for the messages of the table.
const char* whereText(Taker::Where where) {
    static const char* const names[] = {"ELSEWHERE", "LEFT",   "CLOSED", "GONE",
                                        "TAKEN",     "QUEUED", "UNTOLD"};
    return names[where];
}

class WhoTook : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::kMacOSXBodies)
            GTEST_SKIP() << "the macOS bodies do not tell";
    }

    // Who took the connection, the pauses yielding: a test waits on no clock.
    static Taker whoTook(int connected) {
        Taker taker;
        CoTcpTaker::whoTook(connected, taker,
                            [](std::chrono::microseconds) { std::this_thread::yield(); });
        return taker;
    }
};

// Who took a connection, for each shape a listener of this host takes it in: accepted (the
// accepting process's user), waiting in the queue or half-open there (its listener's owners:
// a listener root made and handed to another user is that user's), or reset before a byte
// went.
TEST_F(WhoTook, AConnectionIsTakenByWhoAcceptsItOrByWhoHoldsTheListenerItWaitsIn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sockets of other users are made by root";
    using Options = ListenerProcess::Options;
    auto options = [](uid_t maker, uid_t holder, Accepts accepts) {
        Options o;
        o.maker = maker;
        o.holder = holder;
        o.accepts = accepts;
        return o;
    };
    Options deferred = options(0, 0, Accepts::Never);
    deferred.deferAccept = true;
    Options theirsDeferred = options(kOther, kOther, Accepts::Never);
    theirsDeferred.deferAccept = true;
    Options handed = options(0, kOther, Accepts::Never);
    handed.keptHere = true;
    Options handedTaking = options(0, kOther, Accepts::WhenTold);
    handedTaking.keptHere = true;
    Options dualStack = options(kOther, kOther, Accepts::Never);
    dualStack.address = "::";
    const bool v6 = hasIPv6();
    const struct Case {
        const char* name;
        Options options;
        bool accept;  // taken before who took it is asked
        Taker::Where where;
        std::set<uid_t> users;
        bool needsIPv6 = false;
    } cases[] = {
        {"root's, accepted", options(0, 0, Accepts::WhenTold), true, Taker::TAKEN, {0}},
        {"root's, never accepted", options(0, 0, Accepts::Never), false, Taker::QUEUED, {0}},
        {"root's, deferring its accept", deferred, false, Taker::QUEUED, {0}},
        {"another user's, accepted",
         options(kOther, kOther, Accepts::WhenTold),
         true,
         Taker::TAKEN,
         {kOther}},
        {"another user's, never accepted",
         options(kOther, kOther, Accepts::Never),
         false,
         Taker::QUEUED,
         {kOther}},
        {"another user's, deferring its accept", theirsDeferred, false, Taker::QUEUED, {kOther}},
        {"root's handed to another user, never accepted", handed, false, Taker::QUEUED, {kOther}},
        {"root's handed to another user, accepted", handedTaking, true, Taker::TAKEN, {kOther}},
        {"another user's dual-stack listener", dualStack, false, Taker::QUEUED, {kOther}, true},
    };
    for (const Case& c : cases) {
        if (c.needsIPv6 && !v6)
            continue;
        const ListenerProcess listener(c.options);
        ASSERT_TRUE(listener.ok()) << c.name;
        std::string why;
        const Fd connected = test::connectWithin(listener.port(), 5000, why);
        ASSERT_GE(connected.get(), 0) << c.name << ": " << why;
        if (c.accept) {
            ASSERT_TRUE(listener.accept()) << c.name;
        }
        const Taker taker = whoTook(connected.get());
        EXPECT_STREQ(whereText(taker.where), whereText(c.where)) << c.name;
        EXPECT_EQ(taker.users, c.users) << c.name;
        EXPECT_FALSE(taker.inodes.empty()) << c.name;
    }

    // Reset by its listener, which goes with the connection in its queue.
    int port = 0;
    Fd gone = test::listenLoopback(4, &port);
    std::string why;
    const Fd reset = test::queueWithin(gone.get(), port, 5000, why);
    ASSERT_GE(reset.get(), 0) << why;
    gone.reset();
    ASSERT_TRUE(test::readableWithin(reset.get(), 5000)) << "its reset comes";
    EXPECT_STREQ(whereText(whoTook(reset.get()).where), whereText(Taker::CLOSED));
}

// A connection no socket of this host holds, and that is still established, left this
// host by its routing (a NAT rule sends it elsewhere: the seam stands for it); one whose
// other end closed or reset it was closed. A socket the look-up misses for an instant is
// found at a later look, and judged.
TEST_F(WhoTook, AConnectionNoSocketHereHoldsLeftThisHostUnlessItWasClosed) {
    const ScopeGuard restore([] { acceptedEndSeam::setAnswer(nullptr); });
    int port = 0;
    const Fd listener = test::listenLoopback(4, &port);
    std::string why;
    const Fd open = test::queueWithin(listener.get(), port, 5000, why);
    ASSERT_GE(open.get(), 0) << why;
    const Fd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    const Fd closed = test::queueWithin(listener.get(), port, 5000, why);
    ASSERT_GE(closed.get(), 0) << why;
    ::close(::accept(listener.get(), nullptr, nullptr));  // its FIN comes
    ASSERT_TRUE(test::readableWithin(closed.get(), 5000));

    acceptedEndSeam::setAnswer(missTwoLooks);
    s_missedLooks = 0;
    Taker taker = whoTook(open.get());
    EXPECT_STREQ(whereText(taker.where), whereText(Taker::TAKEN));
    EXPECT_EQ(taker.users, std::set<uid_t>{::geteuid()});

    acceptedEndSeam::setAnswer(missEveryLook);
    EXPECT_STREQ(whereText(whoTook(open.get()).where), whereText(Taker::LEFT));
    EXPECT_STREQ(whereText(whoTook(closed.get()).where), whereText(Taker::CLOSED));
}

// A connection to another host is nothing this host's sockets can tell of.
TEST_F(WhoTook, AConnectionToAnotherHostIsTakenElsewhere) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another host is a network namespace, made by root";
    test::VirtualNetwork network;
    ASSERT_TRUE(network.ok());
    const std::string host = network.addHost(1);
    ASSERT_FALSE(host.empty());
    ListenerProcess::Options there;
    there.address = "0.0.0.0";
    there.networkNamespace = host.c_str();
    const ListenerProcess listener(there);
    ASSERT_TRUE(listener.ok());
    const Fd connected = connectTo(test::VirtualNetwork::address(1).c_str(), listener.port());
    ASSERT_GE(connected.get(), 0);
    EXPECT_STREQ(whereText(whoTook(connected.get()).where), whereText(Taker::ELSEWHERE));
}

}  // namespace
}  // namespace Vantle
