/*
 * Exercises a multicast UDP socket class with real datagrams kept on this host. Receivers bind to
 * the group's port and join before anything is sent, while senders bind to any free port and go
 * out through 127.0.0.1. Helpers read the family and port back from the kernel and wait a bounded
 * time for a datagram, so a lost one fails a test instead of hanging it. Other tests cover refused
 * scopes, bind errors and moving the socket.
 */
#include "CoMulticast.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "ChildProcess.h"
#include "CoException.h"
#include "CoIoDescriptor.h"
#include "SocketTestSupport.h"
#include "StringUtil.h"

namespace Vantle {
namespace {

using test::Fd;

// Tests that bind to a fixed port add 0 to 3 to this, so one does not receive another's datagrams.
// 47555 to 47558 also stay below 49152, where the search of bind(true) starts.
constexpr unsigned kGroupPort = 47555;

int familyOf(const CoMulticast& socket) {
    // 0 is neither AF_INET nor AF_INET6, so a failed getsockopt cannot pass for either family.
    int family = 0;
    socklen_t length = sizeof(family);
    ::getsockopt(socket.getSocket(), SOL_SOCKET, SO_DOMAIN, &family, &length);
    return family;
}

unsigned boundPort(const CoMulticast& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(socket.getSocket(), reinterpret_cast<sockaddr*>(&address), &length);
    std::string ip;
    unsigned port = 0;
    CoMulticast::addrToIPAndPort(address, ip, port);
    return port;
}

// Receives one datagram, waiting up to two seconds for it.
std::string receiveOne(CoMulticast& socket, unsigned long capacity, std::string* sender = nullptr) {
    // A timeout gives a text of its own, because an empty string already means that a datagram
    // came and was dropped.
    if (!test::readableWithin(socket.getSocket(), 2000)) {
        return "<nothing>";
    }
    std::string buffer(capacity, '\0');
    // Goes in as the room in the buffer and comes out as the bytes received: 64 becomes 11 for
    // "discover me", and the buffer is then cut to that.
    unsigned long length = capacity;
    sockaddr_storage from{};
    socket.receive(&buffer[0], length, from, false);
    if (sender != nullptr) {
        unsigned port = 0;
        CoMulticast::addrToIPAndPort(from, *sender, port);
    }
    buffer.resize(length);
    return buffer;
}

TEST(CoMulticast, ScopeChoosesTheFamily) {
    // The parent does not return after running the child but makes the same checks itself, so the
    // scope must decide the family both with ZK_TCP_IPV6=1 and in the environment as it is.
    if (!test::isTestChild()) {
        const test::ChildResult result =
            test::runThisTest("CoMulticast.ScopeChoosesTheFamily", {"ZK_TCP_IPV6=1"});
        EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    }
    EXPECT_EQ(familyOf(CoMulticast(kGroupPort, "224.0.0.1", nullptr)), AF_INET);
    EXPECT_EQ(familyOf(CoMulticast(kGroupPort, "ff02::1", nullptr)), AF_INET6);
}

TEST(CoMulticast, EmptyScopeIsRefused) {
    try {
        CoMulticast socket(kGroupPort, "", nullptr);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        // rfind with position 0 tests for a prefix, so text may follow the error and its period.
        EXPECT_EQ(std::string(e.what()).rfind(StringUtil::errnoText(EINVAL) + ".", 0), 0u);
        EXPECT_STREQ(e.expertData(), "Empty scope");
    }
    EXPECT_THROW(CoMulticast(kGroupPort, nullptr, nullptr), CoException);
}

TEST(CoMulticast, DatagramSentToTheGroupArrivesOnLoopback) {
    // The receiver has to be bound and joined before the send, as a datagram is not kept for a
    // later member.
    CoMulticast receiver(kGroupPort, "224.0.0.1", nullptr);
    receiver.bind(false);
    receiver.join();
    CoMulticast sender(kGroupPort, "224.0.0.1", "127.0.0.1");
    sender.setTTL(1);
    // Without loopback the sender's own host, where the receiver is, would get no copy.
    sender.setLoopback(true);
    sender.bind(true);
    EXPECT_EQ(sender.getTTL(), 1);
    EXPECT_TRUE(sender.willLoopback());
    EXPECT_GE(boundPort(sender), 49152u);

    sender.send("discover me", 11);
    std::string from;
    EXPECT_EQ(receiveOne(receiver, 64, &from), "discover me");
    EXPECT_EQ(from, "127.0.0.1");

    // A reply goes straight back to the sender's address and port.
    sockaddr_storage senderAddress{};
    // Filled in by hand, since receiveOne hands back only the sender's IP. With an address as
    // third argument, send goes there and not to the group.
    auto& v4 = reinterpret_cast<sockaddr_in&>(senderAddress);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(boundPort(sender)));
    receiver.send("reply", 5, senderAddress);
    EXPECT_EQ(receiveOne(sender, 64), "reply");
    receiver.drop();
}

TEST(CoMulticast, DatagramLargerThanTheBufferIsDroppedNotCut) {
    CoMulticast receiver(kGroupPort + 1, "224.0.0.1", nullptr);
    receiver.bind(false);
    receiver.join();
    CoMulticast sender(kGroupPort + 1, "224.0.0.1", "127.0.0.1");
    sender.setLoopback(true);
    sender.bind(true);
    const std::string big(2000, 'b');
    sender.send(big.data(), big.size());
    // Empty and not "<nothing>": the 2000 bytes did arrive, but did not fit into 100, so the
    // length comes back as 0.
    EXPECT_EQ(receiveOne(receiver, 100), "");
    // Shows that the large datagram was taken off the queue and does not block the next one.
    sender.send("small", 5);
    EXPECT_EQ(receiveOne(receiver, 100), "small");
}

TEST(CoMulticast, NonBlockingReceiveOnAnEmptyQueueGivesNothing) {
    CoMulticast receiver(kGroupPort + 2, "224.0.0.1", nullptr);
    receiver.bind(false);
    char buffer[16];
    // Starts at 16, so the 0 expected below must have been written by receive.
    unsigned long length = sizeof(buffer);
    sockaddr_storage from{};
    EXPECT_NO_THROW(receiver.receive(buffer, length, from, false));
    EXPECT_EQ(length, 0u);
}

TEST(CoMulticast, AnyPortBindSkipsPortsInUse) {
    // Other tests in the namespace may hold ports from 49152 on as well: take the first
    // free one, which the search must then step over.
    Fd taken(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    unsigned takenPort = 49152;
    // A failed bind leaves the socket unbound, so the same one can try the next port. The limit
    // ends the search after 1000 ports, at 50151.
    for (;; ++takenPort) {
        ASSERT_LT(takenPort, 49152u + 1000u) << "no free port to take";
        address.sin_port = htons(static_cast<uint16_t>(takenPort));
        if (::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            break;
    }
    CoMulticast socket(kGroupPort, "224.0.0.1", nullptr);
    socket.bind(true);
    EXPECT_GT(boundPort(socket), takenPort);
}

TEST(CoMulticast, BindFailureNamesInterfaceAndPort) {
    // An interface address this host does not have.
    CoMulticast socket(kGroupPort + 3, "224.0.0.1", "10.255.255.1");
    try {
        socket.bind(false);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        EXPECT_EQ(std::string(e.what()), StringUtil::errnoText(EADDRNOTAVAIL) + ".");
        EXPECT_EQ(std::string(e.expertData()),
                  "Unable to bind to 10.255.255.1," + std::to_string(kGroupPort + 3));
    }
}

TEST(CoMulticast, MovingHandsOverTheSocket) {
    CoMulticast original(kGroupPort, "224.0.0.1", nullptr);
    const int fd = original.getSocket();
    CoMulticast moved(std::move(original));
    EXPECT_EQ(moved.getSocket(), fd);
    EXPECT_EQ(moved.getPort(), kGroupPort);
    // The moved-from object must give up the descriptor, or both destructors would deal with the
    // same socket.
    EXPECT_EQ(original.getSocket(), -1);
    EXPECT_EQ(original.getPort(), 0u);
}

}  // namespace
}  // namespace Vantle
