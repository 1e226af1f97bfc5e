// The fault proxy itself: what each fault does to the bytes, since the fault tests of the
// client rely on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "FaultProxyProcess.h"
#include "SocketTestSupport.h"

namespace Vantle::test {
namespace {

// A failed connect gives an empty Fd, which the caller's next assertion on a descriptor or a write
// reports.
Fd connectTo(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return fd;
}

// Waiting for readability first keeps a connection that never arrives from blocking the test in
// accept; the result is then an empty Fd.
Fd acceptWithin(const Fd& listener, int ms) {
    if (!readableWithin(listener.get(), ms))
        return Fd();
    return Fd(::accept(listener.get(), nullptr, nullptr));
}

// The bytes run 0, 131, 6 (262 modulo 256) and so on. The i / 251 term keeps the sequence from
// repeating every 256 bytes: byte 256 is 1 where byte 0 is 0. A block lost, doubled or moved by
// 256 therefore shows up in the comparison.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 251);
    return bytes;
}

// Everything until the end or an error (errno kept in `error`), each read within 10 s.
std::string readToEnd(int fd, int& error) {
    // What arrived before an error is still returned, so a test can check the bytes and the way
    // the connection ended separately.
    std::string got;
    error = 0;
    char buffer[65536];
    while (readableWithin(fd, 10000)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Member order matters. targetPort gets its 0 first, then listenLoopback stores the real port in
// it, and the proxy is started with that value. Declared after listener, targetPort would be set
// back to 0. Destruction runs the other way, so the proxy is stopped before its target's listener
// closes.
struct Plumbing {
    explicit Plumbing(const std::vector<std::string>& faults)
        : listener(listenLoopback(16, &targetPort)), proxy(targetPort, faults) {}
    int targetPort = 0;
    Fd listener;
    FaultProxy proxy;
};

TEST(FaultProxy, ShapingFaultsPassEveryByteIntactBothWays) {
    for (const std::vector<std::string>& faults : {std::vector<std::string>{},
                                                   {"--slice", "7", "--slice-gap-us", "50"},
                                                   {"--latency-ms", "5", "--jitter-ms", "20"},
                                                   {"--bandwidth", "4000000"}}) {
        SCOPED_TRACE(testing::PrintToString(faults));
        Plumbing p(faults);
        ASSERT_TRUE(p.proxy.started()) << p.proxy.error();
        Fd client = connectTo(p.proxy.port());
        Fd server = acceptWithin(p.listener, 10000);
        ASSERT_GE(server.get(), 0);
        // Shaped runs send less to stay quick: 64 KiB in slices of 7 is 9363 writes, about 0.5 s
        // of 50 us gaps, where 1 MiB would take about 7.5 s.
        const std::string up = pattern(faults.empty() ? 1 << 20 : 64 * 1024);
        const std::string down = pattern(3000);
        ASSERT_TRUE(writeAll(client.get(), up.data(), up.size()));
        ::shutdown(client.get(), SHUT_WR);
        int error = 0;
        // The client has shut down its sending side, so this read can reach the end while the
        // reply direction stays open. Comparing inside EXPECT_TRUE keeps a mismatch from printing
        // the whole payload.
        EXPECT_TRUE(readToEnd(server.get(), error) == up);
        ASSERT_TRUE(writeAll(server.get(), down.data(), down.size()));
        server.reset();
        EXPECT_TRUE(readToEnd(client.get(), error) == down);
        // Each readToEnd clears error first, so this speaks for the client's read: an orderly end,
        // not a reset.
        EXPECT_EQ(error, 0);
    }
}

TEST(FaultProxy, CloseAfterPassesExactlyThatManyBytesThenEnds) {
    Plumbing p({"--close-after", "10"});
    ASSERT_TRUE(p.proxy.started()) << p.proxy.error();
    Fd client = connectTo(p.proxy.port());
    Fd server = acceptWithin(p.listener, 10000);
    ASSERT_GE(server.get(), 0);
    // Six bytes more than the limit, so passing too many would show as well as passing too few.
    ASSERT_TRUE(writeAll(client.get(), "0123456789abcdef", 16));
    int error = 0;
    EXPECT_EQ(readToEnd(server.get(), error), "0123456789");
    EXPECT_EQ(readToEnd(client.get(), error), "");
    EXPECT_EQ(error, 0);
}

TEST(FaultProxy, ResetAfterResetsTheClientsSide) {
    Plumbing p({"--reset-after", "4"});
    ASSERT_TRUE(p.proxy.started()) << p.proxy.error();
    Fd client = connectTo(p.proxy.port());
    Fd server = acceptWithin(p.listener, 10000);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(writeAll(server.get(), "abcdefgh", 8));
    int error = 0;
    // The received bytes are not compared, because a reset can discard data the client has not
    // read yet.
    readToEnd(client.get(), error);
    EXPECT_EQ(error, ECONNRESET);
}

TEST(FaultProxy, BlackHoleNeverForwardsAndResetsItsConnectionsWhenSwitchedOff) {
    Plumbing p({});
    ASSERT_TRUE(p.proxy.started()) << p.proxy.error();
    Fd before = connectTo(p.proxy.port());
    Fd server = acceptWithin(p.listener, 10000);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(p.proxy.setFaults({"--black-hole"})) << p.proxy.error();
    Fd during = connectTo(p.proxy.port());
    ASSERT_GE(during.get(), 0) << "a black hole accepts";
    ASSERT_TRUE(writeAll(before.get(), "held", 4));
    ASSERT_TRUE(writeAll(during.get(), "held", 4));
    // These 300 ms also give the held bytes time to leak through, which is why the two checks
    // after it need no wait of their own.
    EXPECT_FALSE(readableWithin(p.listener.get(), 300)) << "the target was reached";
    EXPECT_FALSE(readableWithin(server.get(), 0)) << "bytes went through";
    EXPECT_FALSE(readableWithin(before.get(), 0));

    ASSERT_TRUE(p.proxy.setFaults({})) << p.proxy.error();
    // One connection was open before the fault and one was made during it; both must end in a
    // reset without having received a byte.
    for (const Fd* client : {&before, &during}) {
        int error = 0;
        EXPECT_EQ(readToEnd(client->get(), error), "");
        EXPECT_EQ(error, ECONNRESET);
    }
    int error = 0;
    EXPECT_EQ(readToEnd(server.get(), error), "") << "what the black hole held came out";
    // The connection made during the black hole must not be passed on to the target afterwards
    // either.
    EXPECT_FALSE(readableWithin(p.listener.get(), 300)) << "the target was reached";
}

// One process carries a second forward to its own target port, as `ssh -L` carries several.
TEST(FaultProxy, AlsoForwardCarriesAnotherPortInTheSameProcess) {
    int firstPort = 0;
    int secondPort = 0;
    const Fd first = listenLoopback(4, &firstPort);
    const Fd second = listenLoopback(4, &secondPort);
    // Port 0 lets the proxy choose the second listening port, which the test then learns from
    // alsoPorts().
    FaultProxy proxy(firstPort, {}, FaultProxy::Start{{}, {{0, secondPort}}});
    ASSERT_TRUE(proxy.started()) << proxy.error();
    ASSERT_EQ(proxy.alsoPorts().size(), 1u);
    for (const auto& way :
         {std::make_pair(proxy.port(), &first), std::make_pair(proxy.alsoPorts()[0], &second)}) {
        Fd client = connectTo(way.first);
        // Accepting on the listener paired with the port shows that each forward reaches its own
        // target and not the other's.
        Fd server = acceptWithin(*way.second, 10000);
        ASSERT_GE(server.get(), 0) << "through port " << way.first;
        ASSERT_TRUE(writeAll(client.get(), "both", 4));
        client.reset();
        int error = 0;
        EXPECT_EQ(readToEnd(server.get(), error), "both");
    }
}

TEST(FaultProxy, RefusesAFaultItDoesNotKnow) {
    Plumbing p({});
    ASSERT_TRUE(p.proxy.started()) << p.proxy.error();
    // The refusal line is stored whole as the error, so the reason the proxy gives after the
    // generation number can be searched for.
    EXPECT_FALSE(p.proxy.setFaults({"--drop-everything"}));
    EXPECT_NE(p.proxy.error().find("unknown switch --drop-everything"), std::string::npos)
        << p.proxy.error();
}

}  // namespace
}  // namespace Vantle::test
