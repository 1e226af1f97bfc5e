/*
 * These tests drive a descriptor that connects to a socket file, over real sockets in a temporary
 * directory of their own. Each starts a listener on a path, opens the client on it, or on a path
 * that must be refused, and compares results, error texts and kernel settings with what the system
 * itself reports. The buffer test also runs itself again in child processes, because its setting
 * comes from the environment. Where the platform bodies differ, the expectation is picked by
 * test::kMacOSXBodies.
 */
#include "CoIoMsgQDescriptor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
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

    // 3 MiB is far more than a local socket normally buffers, so the write has to wait for the
    // reader and go on in parts; that is why it runs on its own thread. The pattern repeats every
    // 251 bytes, which divides no power of two, so a lost or swapped block shows up.
    std::vector<char> frame(3 << 20);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>(i % 251);
    }
    std::thread writer([&] {
        EXPECT_TRUE(client.writeStr("WriteFrame\n"));
        EXPECT_EQ(client.blockingWrite(frame.data(), frame.size()), static_cast<int>(frame.size()));
    });
    char method[32];
    // Eleven bytes were sent and 10 are counted: the newline is consumed but not stored. The line
    // read must leave the frame bytes behind it for blockingRead, or that would wait for bytes
    // already taken.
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
    // One byte of sun_path is kept for the closing NUL. With the 108 bytes of Linux, capacity is
    // 107 and longPath gets 120 characters. The assertion keeps the subtraction below from
    // wrapping and puts the cut inside the file name, not the directory.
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
    // A connection made to the shortened name would wait in this accept queue and make the
    // listener readable.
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
    // For 160 the expected size is 2 * 160 * 1024 = 327680 bytes.
    const int kib = setting != nullptr ? std::atoi(setting) : (test::kMacOSXBodies ? 160 : 0);
    auto plain = test::localPair();
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        // The system doubles what it is asked for.
        const int expected = kib != 0 ? 2 * kib * 1024 : bufferOf(plain.first.get(), option);
        EXPECT_EQ(bufferOf(client.getId(), option), expected)
            << (option == SO_SNDBUF ? "send" : "receive") << " buffer, setting "
            << (setting != nullptr ? setting : "unset");
    }
    // The child checks only the setting it was given; without this return each child would start
    // further children.
    if (test::isTestChild()) {
        return;
    }
    for (const char* change : {"ZK_MSGQ_BUFSIZE=160", "ZK_MSGQ_BUFSIZE=0"}) {
        const test::ChildResult result =
            test::runThisTest("CoIoMsgQDescriptor.BufferSettingSizesBothBuffers", {change});
        EXPECT_EQ(result.exitCode(), 0) << change << result.out << result.err;
    }
}

// Who listens on the socket file: its process and user. The macOS bodies cannot tell.
TEST(CoIoMsgQDescriptor, TellsWhoListensOnTheSocketFile) {
    test::TempDir dir;
    const std::string path = dir.file("peer.sock");
    Fd listener = test::listenLocal(path);
    CoIoMsgQDescriptor client;
    ASSERT_TRUE(client.open(path));
    // Start values that differ from the expected ones in an ordinary run, so outputs left
    // unwritten are noticed.
    uid_t uid = 12345;
    pid_t pid = 0;
    if (test::kMacOSXBodies) {
        EXPECT_FALSE(client.getPeerCredentials(uid, pid));
        EXPECT_EQ(errno, ENOSYS);
        return;
    }
    ASSERT_TRUE(client.getPeerCredentials(uid, pid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(pid, ::getpid());
}

}  // namespace
}  // namespace Vantle
