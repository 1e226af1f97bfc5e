#include "CoIoMsgQDescriptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DenyNetlink.h"
#include "PlatformBodies.h"
#include "SocketTestSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::Fd;
using test::textOf;

int bufferOf(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof(size);
    ::getsockopt(fd, SOL_SOCKET, option, &size, &length);
    return size;
}

TEST(CoIoMsgQDescriptor, ExchangesBytesThroughASocketFile) {
    test::TempDir dir;
    const std::string path = dir.file("frames.sock");
    Fd listener = test::listenLocal(path);
    ASSERT_GE(listener.get(), 0);
    CoIoMsgQDescriptor client;
    ASSERT_TRUE(client.open(path)) << client.getLastError();
    EXPECT_EQ(client.getPath(), path);
    CoIoMsgQDescriptor server(::accept(listener.get(), nullptr, nullptr));

    std::vector<char> frame(3 << 20);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>(i % 251);
    }
    std::thread writer([&] {
        EXPECT_TRUE(client.writeStr("WriteFrame\n"));
        EXPECT_EQ(client.blockingWrite(frame.data(), frame.size()), static_cast<int>(frame.size()));
    });
    char method[32];
    EXPECT_EQ(server.readLine(method, sizeof(method)), 10);
    EXPECT_STREQ(method, "WriteFrame");
    std::vector<char> received(frame.size());
    EXPECT_EQ(server.blockingRead(received.data(), received.size()),
              static_cast<int>(received.size()));
    writer.join();
    EXPECT_TRUE(received == frame);

    std::string ip;
    client.getPeerIP(ip);
    EXPECT_EQ(ip, "127.0.0.1");
    client.getSocketIP(ip);
    EXPECT_EQ(ip, "127.0.0.1");
}

TEST(CoIoMsgQDescriptor, MissingSocketFileFailsWithItsText) {
    test::TempDir dir;
    CoIoMsgQDescriptor client;
    EXPECT_FALSE(client.open(dir.file("absent.sock")));
    EXPECT_EQ(client.getLastError(), textOf(ENOENT));
    EXPECT_TRUE(client.getPath().empty());
}

TEST(CoIoMsgQDescriptor, PathLongerThanASocketAddressIsRefusedNotCut) {
    test::TempDir dir;
    const size_t capacity = sizeof(sockaddr_un{}.sun_path) - 1;
    const std::string prefix = dir.path() + "/";
    ASSERT_LT(prefix.size() + 10, capacity);
    const std::string longPath = prefix + std::string(capacity + 13 - prefix.size(), 'n');
    // Another server listens on the name the long path would be cut to.
    Fd other = test::listenLocal(longPath.substr(0, capacity));
    ASSERT_GE(other.get(), 0);
    CoIoMsgQDescriptor client;
    EXPECT_FALSE(client.open(longPath));
    EXPECT_EQ(client.getLastError(), textOf(ENAMETOOLONG));
    EXPECT_FALSE(client.isValid());
    EXPECT_FALSE(test::readableWithin(other.get(), 100));
}

TEST(CoIoMsgQDescriptor, BufferSettingSizesBothBuffers) {
    test::TempDir dir;
    const std::string path = dir.file("buffers.sock");
    Fd listener = test::listenLocal(path);
    CoIoMsgQDescriptor client;
    ASSERT_TRUE(client.open(path));
    // Unset, the setting asks for nothing on Linux and for 160 KiB on macOS; 0 always
    // leaves the sizes of a plain socket.
    const char* setting = ::getenv("ZK_MSGQ_BUFSIZE");
    const int kib = setting != nullptr ? std::atoi(setting) : (test::kMacOSXBodies ? 160 : 0);
    auto plain = test::localPair();
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        // The system doubles what it is asked for.
        const int expected = kib != 0 ? 2 * kib * 1024 : bufferOf(plain.first.get(), option);
        EXPECT_EQ(bufferOf(client.getId(), option), expected)
            << (option == SO_SNDBUF ? "send" : "receive") << " buffer, setting "
            << (setting != nullptr ? setting : "unset");
    }
    if (test::isTestChild()) {
        return;
    }
    for (const char* change : {"ZK_MSGQ_BUFSIZE=160", "ZK_MSGQ_BUFSIZE=0"}) {
        const test::ChildResult result =
            test::runThisTest("CoIoMsgQDescriptor.BufferSettingSizesBothBuffers", {change});
        EXPECT_EQ(result.exitCode(), 0) << change << result.out << result.err;
    }
}

// What tells the process behind a socket file: who listens on it, who listens on a TCP
// port and which process holds such a listener. The macOS bodies cannot tell.
TEST(CoIoMsgQDescriptor, TellsWhoListensOnTheSocketAndOnATcpPort) {
    test::TempDir dir;
    const std::string path = dir.file("peer.sock");
    Fd listener = test::listenLocal(path);
    CoIoMsgQDescriptor client;
    ASSERT_TRUE(client.open(path));
    int port = 0;
    Fd tcp = test::listenLoopback(4, &port);
    ASSERT_GE(tcp.get(), 0);
    uid_t uid = 12345;
    pid_t pid = 0;
    std::vector<CoIoMsgQDescriptor::TcpListener> listeners;
    if (test::kMacOSXBodies) {
        EXPECT_FALSE(client.getPeerCredentials(uid, pid));
        EXPECT_FALSE(CoIoMsgQDescriptor::findTcpListeners(port, listeners));
        EXPECT_EQ(CoIoMsgQDescriptor::processHoldsListener(::getpid(), listeners), -1);
        return;
    }
    ASSERT_TRUE(client.getPeerCredentials(uid, pid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(pid, ::getpid());

    ASSERT_TRUE(CoIoMsgQDescriptor::findTcpListeners(port, listeners));
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].uid, ::geteuid());
    EXPECT_EQ(CoIoMsgQDescriptor::processHoldsListener(::getpid(), listeners), 1);
    // A connection to the port, or one accepted from it, is no listener.
    auto pair = test::tcpPair();
    std::vector<CoIoMsgQDescriptor::TcpListener> none;
    int connectedPort = 0;
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(pair.first.get(), reinterpret_cast<sockaddr*>(&address), &length);
        connectedPort = ntohs(address.sin_port);
    }
    ASSERT_TRUE(CoIoMsgQDescriptor::findTcpListeners(connectedPort, none));
    EXPECT_TRUE(none.empty());

    // Seen from another process; a process that holds none of them, or that is gone.
    const test::ChildResult child = test::runInChild([&] {
        tcp.reset();
        const int parent = CoIoMsgQDescriptor::processHoldsListener(::getppid(), listeners);
        const int self = CoIoMsgQDescriptor::processHoldsListener(::getpid(), listeners);
        return parent == 1 && self == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << "the parent holds it, the child no longer does";
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_EQ(CoIoMsgQDescriptor::processHoldsListener(gone, listeners), 0);
    EXPECT_EQ(CoIoMsgQDescriptor::processHoldsListener(0, listeners), -1) << "out of view";
}

// The sockets of both families listening on one port, found alike where the kernel's socket
// diagnostics answer and, through /proc, where a process may make no netlink socket.
TEST(CoIoMsgQDescriptor, FindsTheListenersOfAPortWithAndWithoutNetlink) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "the macOS bodies do not tell";
    int port = 0;
    Fd v4 = test::listenLoopback(4, &port);
    ASSERT_GE(v4.get(), 0);
    std::vector<unsigned long long> expected;
    struct stat status {};
    ASSERT_EQ(::fstat(v4.get(), &status), 0);
    expected.push_back(status.st_ino);
    // The same port on ::1, where this namespace has IPv6.
    Fd v6(::socket(AF_INET6, SOCK_STREAM, 0));
    const int only = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (v6.get() >= 0 &&
        ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0 &&
        ::bind(v6.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(v6.get(), 4) == 0) {
        ASSERT_EQ(::fstat(v6.get(), &status), 0);
        expected.push_back(status.st_ino);
    }
    std::sort(expected.begin(), expected.end());
    // The inodes found, sorted, or none when the list could not be read.
    const auto found = [port] {
        std::vector<CoIoMsgQDescriptor::TcpListener> listeners;
        std::vector<unsigned long long> inodes;
        if (!CoIoMsgQDescriptor::findTcpListeners(port, listeners))
            return inodes;
        for (const CoIoMsgQDescriptor::TcpListener& listener : listeners) {
            if (listener.uid == ::geteuid())
                inodes.push_back(listener.inode);
        }
        std::sort(inodes.begin(), inodes.end());
        return inodes;
    };
    EXPECT_EQ(found(), expected);
    const test::ChildResult child = test::runInChild([&] {
        if (!test::denyNetlinkSockets())
            return 2;
        return found() == expected ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << "1: other listeners read from /proc";
}

using Acceptor = CoIoMsgQDescriptor::TcpAcceptor;

// A user of this host other than the test's, by number alone: the kernel needs no name.
constexpr uid_t kOther = 60123;

// A TCP listener on 127.0.0.1 of a forked child running as `uid`, which takes one
// connection from its queue when told to (a byte on its pipe) and holds it until killed.
class ListenerOf {
public:
    explicit ListenerOf(uid_t uid) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            // Async-signal-safe calls only: the test is threaded.
            if (::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                ::_exit(1);
            const uint16_t port = ntohs(address.sin_port);
            char byte = 0;
            if (::write(ready[1], &port, sizeof port) != sizeof port ||
                ::read(go[0], &byte, 1) != 1 || ::accept(fd, nullptr, nullptr) < 0 ||
                ::write(ready[1], &port, sizeof port) != sizeof port)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        ::close(go[0]);
        _ready = ready[0];
        _go = go[1];
        uint16_t port = 0;
        _port = _pid > 0 && ::read(_ready, &port, sizeof port) == sizeof port ? port : 0;
    }
    ~ListenerOf() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_ready);
        ::close(_go);
    }
    ListenerOf(const ListenerOf&) = delete;
    ListenerOf& operator=(const ListenerOf&) = delete;

    int port() const { return _port; }
    // Takes the connection waiting in its queue; true once it has.
    bool accept() const {
        uint16_t port = 0;
        return ::write(_go, "a", 1) == 1 && ::read(_ready, &port, sizeof port) == sizeof port;
    }

private:
    pid_t _pid = -1;
    int _ready = -1;
    int _go = -1;
    int _port = 0;
};

struct Found {
    int result;
    Acceptor acceptor;
};

Found acceptorOf(const Fd& connected) {
    Found found{-2, {Acceptor::CLOSING, 12345, 12345}};
    found.result = CoIoMsgQDescriptor::findTcpAcceptor(connected.get(), found.acceptor);
    return found;
}

unsigned long long inodeOf(const Fd& fd) {
    struct stat status {};
    return ::fstat(fd.get(), &status) == 0 ? status.st_ino : 0;
}

// The socket at the other end of a connection of this process is found from the handshake
// on, waiting in its listener's queue (of a listener that never takes it too) and once
// taken, with its user, through the kernel's socket diagnostics and, where no netlink
// socket may be made, through /proc; a connection whose other end was reset has none.
TEST(CoIoMsgQDescriptor, FindsTheSocketThatAcceptedAConnectionOfThisProcess) {
    auto pair = test::localPair();
    Acceptor acceptor{};
    if (test::kMacOSXBodies) {
        auto tcp = test::tcpPair();
        EXPECT_EQ(CoIoMsgQDescriptor::findTcpAcceptor(tcp.first.get(), acceptor), -1);
        EXPECT_EQ(errno, ENOSYS);
        return;
    }
    EXPECT_EQ(CoIoMsgQDescriptor::findTcpAcceptor(pair.first.get(), acceptor), -1);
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
    std::unique_ptr<ListenerOf> theirs;
    Fd toTheirs;
    if (::geteuid() == 0) {
        theirs = std::make_unique<ListenerOf>(kOther);
        ASSERT_NE(theirs->port(), 0);
        toTheirs = test::connectWithin(theirs->port(), 5000, why);
        ASSERT_GE(toTheirs.get(), 0) << why;
    }
    // Each as a line "result state uid inode" in both ways of asking.
    auto seen = [&](const Fd& connected) {
        const Found found = acceptorOf(connected);
        if (found.result != 1)
            return std::to_string(found.result);
        return std::to_string(found.result) + " " + std::to_string(found.acceptor.state) + " " +
               std::to_string(found.acceptor.uid) + " " + std::to_string(found.acceptor.inode);
    };
    auto throughProc = [&](const Fd& connected) {
        int out[2];
        if (::pipe(out) != 0)
            return std::string("no pipe");
        const test::ChildResult child = test::runInChild([&] {
            if (!test::denyNetlinkSockets())
                return 2;
            const std::string line = seen(connected);
            return ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())
                       ? 0
                       : 3;
        });
        ::close(out[1]);
        char text[128] = {};
        const ssize_t length = ::read(out[0], text, sizeof text - 1);
        ::close(out[0]);
        return child.exitCode() == 0 && length > 0 ? std::string(text, length)
                                                   : "child " + std::to_string(child.exitCode());
    };
    const std::string ours = std::to_string(::geteuid());
    const std::string established = "1 " + std::to_string(Acceptor::ESTABLISHED) + " ";
    // In the queue nobody holds it yet; some kernels tell root for such a socket.
    const std::string waiting = seen(queued);
    EXPECT_TRUE(waiting == established + ours + " 0" || waiting == established + "0 0") << waiting;
    EXPECT_EQ(throughProc(queued), seen(queued));
    EXPECT_EQ(seen(reset), "0");
    EXPECT_EQ(throughProc(reset), "0");
    if (theirs != nullptr) {
        const std::string theirsWaiting = seen(toTheirs);
        EXPECT_TRUE(theirsWaiting == established + std::to_string(kOther) + " 0" ||
                    theirsWaiting == established + "0 0")
            << theirsWaiting;
        EXPECT_EQ(throughProc(toTheirs), theirsWaiting);
        ASSERT_TRUE(theirs->accept());
        const Found taken = acceptorOf(toTheirs);
        ASSERT_EQ(taken.result, 1);
        EXPECT_EQ(taken.acceptor.state, Acceptor::ESTABLISHED);
        EXPECT_EQ(taken.acceptor.uid, kOther);
        EXPECT_NE(taken.acceptor.inode, 0u);
        EXPECT_EQ(throughProc(toTheirs), seen(toTheirs));
    }
    const Fd taken(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(taken.get(), 0);
    EXPECT_EQ(seen(queued), established + ours + " " + std::to_string(inodeOf(taken)));
    EXPECT_EQ(throughProc(queued), seen(queued));
    // The accepted end's own acceptor is this process's connecting socket.
    EXPECT_EQ(seen(taken), established + ours + " " + std::to_string(inodeOf(queued)));
}

}  // namespace
}  // namespace Vantle
