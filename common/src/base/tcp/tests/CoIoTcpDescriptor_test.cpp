/*
 * These tests cover connecting, waiting, stopping and name look-ups of a TCP descriptor against
 * loopback sockets. Time-outs and stops are provoked with a listener that answers no further
 * connect, and elapsed times tell which of the two ended a wait. Cases that change process-wide
 * state, such as the machine name, mounts, environment or free descriptors, run in child
 * processes, which report back through exit code and printed text. Look-ups share cached values
 * within a process, so tests that rename the machine reset them first.
 */
#include "CoIoTcpDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "PlatformBodies.h"
#include "SocketTestSupport.h"
#include "TempDir.h"
#include "ThreadTestSupport.h"
#include "seams/SocketStatusSeam.h"

namespace Vantle {
namespace {

using test::Fd;
using test::textOf;
using Clock = std::chrono::steady_clock;

// A listener whose accept queue is full: a further connect gets no answer (its SYN is
// dropped), so it can only end by its time-out or a stop.
using test::FullListener;
using test::fullListener;

TEST(CoIoTcpDescriptor, ConnectsToANumericAddressAndKnowsBothEnds) {
    int port = 0;
    Fd listener = test::listenLoopback(4, &port);
    CoIoTcpDescriptor client;
    ASSERT_TRUE(client.connect("127.0.0.1", port, 65536, 65536, 5)) << client.getLastError();
    Fd server(::accept(listener.get(), nullptr, nullptr));
    std::string local;
    std::string peer;
    client.getSocketIP(local);
    client.getPeerIP(peer);
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_TRUE(client.writeStr("ping\n"));
    char line[8];
    // release() ends the ownership of the Fd, so it does not close the socket while the new
    // descriptor uses it.
    CoIoTcpDescriptor accepted(server.release());
    EXPECT_EQ(accepted.readLine(line, sizeof(line)), 4);
    EXPECT_STREQ(line, "ping");
}

TEST(CoIoTcpDescriptor, ConnectsToAHostName) {
    int port = 0;
    Fd listener = test::listenLoopback(4, &port);
    CoIoTcpDescriptor client;
    EXPECT_TRUE(client.connect("localhost", port, 0, 0, 5)) << client.getLastError();
}

TEST(CoIoTcpDescriptor, RefusedPortFailsWithConnectionRefused) {
    // The inner block closes its listener at the brace, which leaves a port number that was valid
    // a moment ago and on which nothing listens now.
    int port = 0;
    { Fd closed = test::listenLoopback(1, &port); }
    CoIoTcpDescriptor client;
    EXPECT_FALSE(client.connect("127.0.0.1", port, 0, 0, 5));
    EXPECT_EQ(client.getLastError(), textOf(ECONNREFUSED));
}

TEST(CoIoTcpDescriptor, UnresolvableHostFailsWithNoSuchDevice) {
    // The top-level name "invalid" is reserved and never resolves, so the failure comes from the
    // look-up and not from the port or the one-second time-out.
    CoIoTcpDescriptor client;
    EXPECT_FALSE(client.connect("no-such-host.invalid", 7549, 0, 0, 1));
    EXPECT_EQ(client.getLastError(), textOf(ENXIO));
}

TEST(CoIoTcpDescriptor, ConnectTimeOutHonoursMilliseconds) {
    const FullListener full = fullListener();
    ASSERT_NE(full.port, 0) << "the accept queue did not fill";
    CoIoTcpDescriptor client;
    auto start = Clock::now();
    EXPECT_FALSE(client.connectWithTimeoutMs("127.0.0.1", full.port, 0, 0, 300));
    const long long elapsed = test::elapsedMs(start);
    EXPECT_EQ(client.getLastError(), textOf(ETIMEDOUT));
    // The lower bound allows 20 ms for timer and clock differences; the upper one stays under 1000
    // ms, so a wait counted in whole seconds would fail here.
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 950);  // not rounded up to a whole second

    // A time-out of 0 makes one poll that does not wait.
    CoIoTcpDescriptor zero;
    start = Clock::now();
    EXPECT_FALSE(zero.connect("127.0.0.1", full.port, 0, 0, 0));
    EXPECT_EQ(zero.getLastError(), textOf(ETIMEDOUT));
    EXPECT_LT(test::elapsedMs(start), 200);
}

TEST(CoIoTcpDescriptor, StopEndsAConnectInProgress) {
    const FullListener full = fullListener();
    ASSERT_NE(full.port, 0);
    CoIoTcpDescriptor client;
    bool connected = true;
    const auto start = Clock::now();
    std::thread connector([&] { connected = client.connect("127.0.0.1", full.port, 0, 0, 10); });
    // Gives the connect time to reach its wait, so the stop meets an operation under way. The
    // connect alone would last 10 s, so ending within 2 s proves that the stop ended it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.stop();
    connector.join();
    // The plain bool may be read here because join() has ordered the thread's write before it.
    EXPECT_FALSE(connected);
    EXPECT_LT(test::elapsedMs(start), 2000);
    EXPECT_EQ(client.getLastError(), textOf(ECONNABORTED));
    EXPECT_TRUE(client.wasStopped());
}

TEST(CoIoTcpDescriptor, ConnectLeavesTheStopOfAnotherDescriptorAlone) {
    const FullListener full = fullListener();
    ASSERT_NE(full.port, 0);
    // Two descriptors wait at the same time in one process: the reader for a byte that never
    // comes, the client for an answer that never comes. Only the reader is stopped, and the client
    // must still run its full 1000 ms and report its own time-out.
    auto pair = test::tcpPair();
    CoIoTcpDescriptor reader(pair.first.release());
    CoIoTcpDescriptor client;
    std::atomic<int> readResult{0};
    std::atomic<long long> readEndedMs{-1};
    bool connected = true;
    const auto start = Clock::now();
    std::atomic<bool> reading{false};
    std::thread waiting([&] {
        char byte;
        // The operation is opened before the flag is raised, so the main thread cannot call stop()
        // before the reader has begun one. A stop that falls between the flag and blockingRead
        // still belongs to this operation.
        CoIoDescriptor::Operation operation(reader);
        reading = true;
        readResult = reader.blockingRead(&byte, 1);
        readEndedMs = test::elapsedMs(start);
    });
    std::thread connecting(
        [&] { connected = client.connectWithTimeoutMs("127.0.0.1", full.port, 0, 0, 1000); });
    while (!reading)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.stop();
    waiting.join();
    connecting.join();
    EXPECT_EQ(readResult.load(), -1);
    // The client gives up after about 1000 ms. A read that ended before 700 ms was woken by its
    // own stop, sent after about 100 ms, and not by the end of the other wait.
    EXPECT_LT(readEndedMs.load(), 700);
    EXPECT_EQ(reader.getLastError(), textOf(ECONNABORTED));
    EXPECT_FALSE(connected);
    EXPECT_EQ(client.getLastError(), textOf(ETIMEDOUT));
    EXPECT_FALSE(client.wasStopped());
}

// The status of a connection is read once its socket is writable: one that cannot be read
// leaves the connect failed with the reason, rather than counted as made.
TEST(CoIoTcpDescriptor, AConnectionWhoseStatusCannotBeReadIsNotCountedAsMade) {
    const FullListener full = fullListener();
    ASSERT_NE(full.port, 0) << "the accept queue did not fill";
    // Static, so the replacement function can count without capturing anything. It outlives the
    // test body, hence the reset on the next line for repeated runs in one process.
    static std::atomic<int> statusReads{0};
    statusReads = 0;
    // Installed before the connecting thread starts and taken out after it is joined, so no
    // connect is in progress while the function is exchanged.
    socketStatusSeam::setGetSockOpt([](int, int, int, void*, socklen_t*) {
        ++statusReads;
        errno = ENOBUFS;
        return -1;
    });
    // The test follows the connect by its messages, so the filter is opened to the debugging level
    // before they are collected.
    test::FilterLevelGuard level(CoMsg::DEBUGGING_LEVEL);
    test::CollectingRouter router;
    auto said = [&](const std::string& start) {
        for (const CoMsg::Msg& msg : router.msgs()) {
            if (msg.text().rfind(start, 0) == 0)
                return true;
        }
        return false;
    };
    CoIoTcpDescriptor client;
    std::atomic<bool> connected{true};
    std::thread connecting([&] { connected = client.connect("127.0.0.1", full.port, 0, 0, 10); });
    // Its first SYN was dropped by the full queue; once the queue has room the next one is
    // answered, and the socket becomes writable.
    const bool waiting = test::eventually([&] { return said("Waiting "); });
    // Taking one connection off the full queue makes the room. This must come after the "Waiting"
    // message, or the connect could succeed at once without the wait that is tested.
    Fd queued(::accept(full.listener.get(), nullptr, nullptr));
    connecting.join();
    socketStatusSeam::setGetSockOpt(nullptr);
    // Asserted only after the join: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the whole process.
    ASSERT_TRUE(waiting) << "the connect never waited";
    EXPECT_FALSE(connected);
    // One read and no second try: the first failure settles the connect. Its errno value must
    // reach both the last error and the message, and no success may be announced.
    EXPECT_EQ(statusReads.load(), 1);
    EXPECT_EQ(client.getLastError(), textOf(ENOBUFS));
    EXPECT_TRUE(said("Could not get status code for new connection: " + textOf(ENOBUFS)));
    EXPECT_FALSE(said("Connected to "));
}

// The mode of a descriptor whose flags cannot be read is unknown: either way, a failure
// with the reason.
TEST(CoIoTcpDescriptor, SetNonBlockingOnAClosedDescriptorFailsBothWays) {
    int port = 0;
    Fd listener = test::listenLoopback(4, &port);
    CoIoTcpDescriptor client;
    ASSERT_TRUE(client.connect("127.0.0.1", port, 0, 0, 5)) << client.getLastError();
    // The number is kept so that the mode can be checked with fcntl itself, apart from what
    // setNonBlocking returns.
    const int fd = client.getId();
    EXPECT_TRUE(client.setNonBlocking(false));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(client.setNonBlocking(true));
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(client.setNonBlocking(true)) << "already so";

    // From here on reading the flags fails with EBADF. Both wanted modes are tried, because
    // treating unknown flags as "already in that mode" would make one of them look like a success.
    ASSERT_TRUE(client.close());
    test::FilterLevelGuard level(CoMsg::WARNING_LEVEL);
    for (const bool wanted : {true, false}) {
        test::CollectingRouter router;
        // Overwrites the last error, since both rounds expect the same text and the second could
        // otherwise pass on what the first left behind.
        client.setLastErrorText("");
        EXPECT_FALSE(client.setNonBlocking(wanted)) << wanted;
        EXPECT_EQ(client.getLastError(), textOf(EBADF)) << wanted;
        const std::vector<CoMsg::Msg> msgs = router.msgs();
        // A new router in each round makes this count one warning for one failed call.
        ASSERT_EQ(msgs.size(), 1u) << wanted;
        EXPECT_EQ(msgs[0].text(), std::string("Couldn't set socket as nonblocking=") +
                                      (wanted ? "true" : "false") + ": " + textOf(EBADF));
    }
}

// The reply read of a client: data as it comes, 0 when nothing came within the time-out,
// and a stop from another thread ends a receive in progress.
TEST(CoIoTcpDescriptor, ReceiveWithTimeoutReadsTimesOutAndEndsOnStop) {
    auto pair = test::tcpPair();
    CoIoTcpDescriptor client(pair.first.release());
    char buffer[16];
    ASSERT_TRUE(test::writeAll(pair.second.get(), "hello", 5));
    // Five bytes are returned although 16 fit: the call gives what has arrived and does not wait
    // to fill the buffer.
    EXPECT_EQ(client.receiveWithTimeout(buffer, sizeof buffer, 5000), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    auto start = Clock::now();
    EXPECT_EQ(client.receiveWithTimeout(buffer, sizeof buffer, 150), 0);
    EXPECT_GE(test::elapsedMs(start), 140);
    // A time-out is told by 0 alone and must not mark the descriptor as stopped, so a caller can
    // tell the two apart and try again.
    EXPECT_FALSE(client.wasStopped());

    std::atomic<int> result{0};
    std::atomic<bool> receiving{false};
    start = Clock::now();
    std::thread reader([&] {
        // As with a blocking read, the operation starts before the flag, so the stop below cannot
        // be too early even if the receive has not yet begun to wait.
        CoIoDescriptor::Operation operation(client);
        receiving = true;
        result = client.receiveWithTimeout(buffer, sizeof buffer, 20000);
    });
    while (!receiving)
        std::this_thread::yield();
    client.stop();
    reader.join();
    // -1 and not 0: a stop is a failure, while 0 means that the time ran out. The 10 s bound is
    // half the time-out, so a receive that merely expired cannot pass.
    EXPECT_EQ(result.load(), -1);
    EXPECT_LT(test::elapsedMs(start), 10000);
    EXPECT_EQ(client.getLastError(), textOf(ECONNABORTED));
    EXPECT_TRUE(client.wasStopped());
}

TEST(CoIoTcpDescriptor, ReceiveWithTimeoutReportsThePeersClose) {
    auto pair = test::tcpPair();
    CoIoTcpDescriptor client(pair.first.release());
    // An orderly close makes a plain recv return 0, which here already means "nothing came in
    // time". The close is therefore reported as -1 with ECONNRESET, and without waiting for the 5
    // s.
    pair.second.reset();
    char buffer[16];
    EXPECT_EQ(client.receiveWithTimeout(buffer, sizeof buffer, 5000), -1);
    EXPECT_EQ(client.getLastError(), textOf(ECONNRESET));
}

TEST(CoIoTcpDescriptor, AddressTextsAreClassified) {
    // The types seen here are 1 for IPv4, 2 for IPv6, 3 for a host name and 0 for none of them. An
    // underscore, a hyphen at either end and an empty label as in "a..b" each rule out a host
    // name; null is accepted as input and gives 0.
    const struct {
        const char* text;
        int type;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"10.0.0.1", 1},
        {"::1", 2},
        {"fe80::1", 2},
        {"render-node-01", 3},
        {"alpha.beta.gamma", 3},
        {"render_node", 0},
        {"-leading", 0},
        {"trailing-", 0},
        {"a..b", 0},
        {"a", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoIoTcpDescriptor::getAddrType(c.text), c.type) << (c.text ? c.text : "null");
    }
    // A label may have 63 characters; one more makes the whole name invalid.
    EXPECT_EQ(CoIoTcpDescriptor::getAddrType(std::string(63, 'a').c_str()), 3);
    EXPECT_EQ(CoIoTcpDescriptor::getAddrType(std::string(64, 'a').c_str()), 0);
    std::string longName;
    // 64 times "abc." is 256 characters, and the final "d" makes 257. Each label is short enough,
    // so only the total length can be the cause of the 0.
    for (int i = 0; i < 64; ++i) {
        longName += "abc.";
    }
    longName += "d";  // 257 characters of good labels
    EXPECT_EQ(CoIoTcpDescriptor::getAddrType(longName.c_str()), 0);
}

TEST(CoIoTcpDescriptor, HostNamesAreShortenedForDisplay) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"plain", "plain"},
        {"alpha.beta.gamma", "alpha"},
        {"node7.studio", "node7"},
    };
    for (const auto& c : cases) {
        std::string name = c.in;
        CoIoTcpDescriptor::makeDisplayableHostName(name);
        EXPECT_EQ(name, c.out);
    }
    // The prefix of a mapped IPv4 address is matched in either case, and text without it comes
    // back whole.
    EXPECT_STREQ(CoIoTcpDescriptor::skipIPv4InIPv6Prefix("::FFFF:10.0.0.5"), "10.0.0.5");
    EXPECT_STREQ(CoIoTcpDescriptor::skipIPv4InIPv6Prefix("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_STREQ(CoIoTcpDescriptor::skipIPv4InIPv6Prefix("fe80::1"), "fe80::1");
}

TEST(CoIoTcpDescriptor, LookUpsConvertBothWays) {
    EXPECT_EQ(CoIoTcpDescriptor::getIpAddrFromHostName("127.0.0.1"), "127.0.0.1");
    // The form with an output argument returns false and leaves the argument as it was; the form
    // that returns the address has no such way to report failure and throws.
    std::string out = "unchanged";
    EXPECT_FALSE(CoIoTcpDescriptor::getIpAddrFromHostName("no-such-host.invalid", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_THROW(CoIoTcpDescriptor::getIpAddrFromHostName("no-such-host.invalid"), CoException);
    EXPECT_TRUE(CoIoTcpDescriptor::getHostNameFromIpAddr("127.0.0.1", out, false));
    EXPECT_FALSE(out.empty());
}

// A host name looked up when the process has no descriptor left fails with the system's
// reason, whether it is thrown or told by a connect, never the resolver's bare "System
// error".
TEST(CoIoTcpDescriptor, ALookUpWithoutDescriptorsSaysWhy) {
    // Using up the descriptors would upset the test runner and later tests, so it happens in a
    // child, whose printed text is compared afterwards.
    const test::ChildResult result = test::runInChild([] {
        test::CollectingRouter router;
        // What the look-up throws, what the connect tells and its warning.
        const auto lookUps = [&router](const char* name) {
            std::string thrown;
            try {
                CoIoTcpDescriptor::getIpAddrFromHostName(name);
            } catch (const CoException& e) {
                thrown = e.what();
            }
            CoIoTcpDescriptor client;
            const bool connected = client.connect(name, 1, 0, 0, 1);
            const std::string warning = std::string("Could not get info on '") + name + "'";
            std::string warned;
            // The warning is matched with the name in it, so the warm-up call for another name
            // does not count; with several matches the last is kept.
            for (const CoMsg::Msg& msg : router.msgs()) {
                if (msg.text().rfind(warning, 0) == 0)
                    warned = msg.text();
            }
            return thrown + "\n" + (connected ? "connected" : client.getLastError()) + "\n" +
                   warned + "\n";
        };
        // Once while descriptors remain, with a name that fails: the resolver's modules
        // are loaded, and the sanitizer has met every type of the steps (useUpDescriptors
        // says why).
        lookUps("no-such-host.invalid");
        // The vector owns the descriptors that were used up, so the shortage lasts exactly until
        // it is cleared. Everything to be reported is gathered in between.
        std::vector<Fd> hog = test::useUpDescriptors(64);
        const std::string told = lookUps("localhost");
        hog.clear();
        std::printf("%s", told.c_str());
        return 0;
    });
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    // Three lines are expected, from the exception, from the connect's last error and from its
    // warning, each carrying the text of EMFILE.
    EXPECT_EQ(result.out, textOf(EMFILE) + "\n" + textOf(EMFILE) +
                              "\nCould not get info on 'localhost': " + textOf(EMFILE) + "\n");
}

TEST(CoIoTcpDescriptor, NumericLookUpAsksForTheFamilyOfItsPlatform) {
    EXPECT_EQ(CoIoTcpDescriptor::getIpAddrFromHostName("127.0.0.1"), "127.0.0.1");
    // Linux takes any family; macOS takes IPv4 only unless ZK_TCP_IPV6 asks for IPv6.
    std::string out = "unchanged";
    EXPECT_EQ(CoIoTcpDescriptor::getIpAddrFromHostName("::1", out), !test::kMacOSXBodies);
    EXPECT_EQ(out, test::kMacOSXBodies ? "unchanged" : "::1");
}

// The host name and the local IP depend on the machine's name: each case runs in a child
// with a UTS namespace of its own (needs root; skipped otherwise).
int withHostName(const char* name, const std::function<int()>& body) {
    // The namespace must come before the new name, or sethostname would rename the real machine.
    // The codes 77 and 78 differ from those the bodies return, so a failed exit code shows which
    // step went wrong.
    if (::unshare(CLONE_NEWUTS) != 0) {
        return 77;
    }
    if (::sethostname(name, std::strlen(name)) != 0) {
        return 78;
    }
    return body();
}

TEST(CoIoTcpDescriptor, HostNameIsCutAtItsFirstDotUnlessLocal) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a UTS namespace";
    }
    // The endings ".local" and ".localdomain" keep the name whole; other names lose everything
    // from the first dot, and a name without a dot stays as it is.
    const struct {
        const char* machine;
        const char* expected;
    } cases[] = {
        {"alpha.beta.gamma", "alpha"},
        {"studio.local", "studio.local"},
        {"node.localdomain", "node.localdomain"},
        {"single", "single"},
    };
    for (const auto& c : cases) {
        const test::ChildResult result = test::runInChild([&] {
            return withHostName(c.machine, [&] {
                std::string name;
                if (!CoIoTcpDescriptor::getHostName(name)) {
                    return 1;
                }
                // Printed without a newline, since the parent compares the complete output with
                // the expected name.
                std::printf("%s", name.c_str());
                return 0;
            });
        });
        EXPECT_EQ(result.exitCode(), 0) << c.machine << result.err;
        EXPECT_EQ(result.out, c.expected);
    }
}

// Runs `body` with /etc/hosts replaced by `hosts` (a mount namespace of the child's own).
int withHostsFile(const std::string& hosts, const std::function<int()>& body) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return 75;
    }
    // The mount tree is made private first. With shared propagation, as many systems have it, the
    // bind mount on /etc/hosts would also appear outside the child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return 76;
    }
    return body();
}

TEST(CoIoTcpDescriptor, MacOSNamesOfAddressesKeepDotLocalAndNameThisMachine) {
    if (!test::kMacOSXBodies) {
        GTEST_SKIP() << "the Linux look-up asks the resolver for the name alone";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a UTS and a mount namespace";
    }
    test::TempDir dir;
    const std::string hosts = dir.write("hosts",
                                        "127.0.0.1 localhost\n"
                                        "127.0.0.2 studio.local\n"
                                        "127.0.0.3 node7.studio.example\n"
                                        "127.0.0.4 render.local.example\n");
    // The machine names are numbers: 2130706531 is 127.0.0.99 and 2130706433 is
    // 127.0.0.1, so this machine's address needs no name service.
    const struct {
        const char* machine;
        const char* address;
        bool nameRequired;
        const char* expected;  // null: throws
    } cases[] = {
        {"2130706531", "127.0.0.2", true, "studio.local"},
        {"2130706531", "127.0.0.3", true, "node7"},
        {"2130706531", "127.0.0.4", false, "render"},
        {"2130706531", "127.0.0.1", false, "localhost"},
        {"2130706531", "127.0.0.99", true, "2130706531"},
        {"2130706531", "127.0.0.98", false, "127.0.0.98"},
        {"2130706531", "127.0.0.98", true, nullptr},
        {"2130706433", "127.0.0.1", true, "2130706433"},
    };
    for (const auto& c : cases) {
        const test::ChildResult result = test::runInChild([&] {
            // Both namespaces are entered inside the child, so each case starts from the real
            // hosts file and machine name. An exit code from either helper is handed up unchanged.
            return withHostsFile(hosts, [&] {
                return withHostName(c.machine, [&] {
                    CoIoTcpDescriptor::resetCachedValues();  // the parent's may be cached
                    try {
                        std::printf("%s", CoIoTcpDescriptor::getHostNameFromIpAddr(c.address,
                                                                                   c.nameRequired)
                                              .c_str());
                    } catch (const CoException& e) {
                        // The exception is turned into output, so that a throw and a name are
                        // compared in the same way and the exit code stays 0.
                        std::printf("<thrown>");
                    }
                    return 0;
                });
            });
        });
        EXPECT_EQ(result.exitCode(), 0) << c.address << result.err;
        EXPECT_EQ(result.out, c.expected != nullptr ? c.expected : "<thrown>")
            << c.machine << " " << c.address << (c.nameRequired ? " name required" : "");
    }
}

TEST(CoIoTcpDescriptor, LocalIPIsCachedUntilReset) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a UTS namespace";
    }
    // A numeric machine name resolves without any name service: "127.0.0.9" is cut to
    // "127", which reads as the address 0.0.0.127.
    const test::ChildResult result = test::runInChild([] {
        return withHostName("127.0.0.9", [] {
            // The child may have inherited a cached address from its parent, so the first look-up
            // starts from an empty cache.
            CoIoTcpDescriptor::resetCachedValues();
            const std::string first = CoIoTcpDescriptor::getLocalIP();
            if (::sethostname("10", 2) != 0) {
                return 2;
            }
            const std::string cached = CoIoTcpDescriptor::getLocalIP();
            CoIoTcpDescriptor::resetCachedValues();
            const std::string fresh = CoIoTcpDescriptor::getLocalIP();
            std::printf("%s %s %s", first.c_str(), cached.c_str(), fresh.c_str());
            return 0;
        });
    });
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.out, "0.0.0.127 0.0.0.127 0.0.0.10");
}

// Nothing is asserted, because the address depends on the machine. The test exercises look-ups and
// resets of the shared cache at the same time, where a crash or a thread checker would show a
// conflict.
TEST(CoIoTcpDescriptor, LocalIPMayBeAskedFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            for (int round = 0; round < 20; ++round) {
                std::string ip;
                CoIoTcpDescriptor::getLocalIP(ip);
                // Each thread resets 4 times in its 20 rounds, shifted by its index: thread 0 in
                // rounds 0, 5, 10 and 15, thread 1 in rounds 4, 9, 14 and 19. Resets thus tend to
                // fall among the other threads' reads.
                if ((round + i) % 5 == 0) {
                    CoIoTcpDescriptor::resetCachedValues();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
}

TEST(CoIoTcpDescriptor, Ipv6SettingAsksForIPv6AddressesOnly) {
    // This branch runs in the child that the lower half starts with the variable set. Its failed
    // expectations reach the parent through the exit code.
    if (test::isTestChild()) {
        std::string out;
        EXPECT_TRUE(CoIoTcpDescriptor::ipv6Requested());
        // Even a numeric IPv4 address is refused while the setting is on, since the look-up
        // accepts IPv6 results only.
        EXPECT_FALSE(CoIoTcpDescriptor::getIpAddrFromHostName("127.0.0.1", out));
        EXPECT_TRUE(CoIoTcpDescriptor::getIpAddrFromHostName("::1", out));
        EXPECT_EQ(out, "::1");
        return;
    }
    // The parent has to run without the variable in its own environment; this shows that the
    // child's result comes from the setting and not from a default.
    EXPECT_FALSE(CoIoTcpDescriptor::ipv6Requested());
    const test::ChildResult result = test::runThisTest(
        "CoIoTcpDescriptor.Ipv6SettingAsksForIPv6AddressesOnly", {"ZK_TCP_IPV6="});
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
}

}  // namespace
}  // namespace Vantle
