#include "CoIoDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoMsgTestSupport.h"
#include "SocketTestSupport.h"

namespace Vantle {
namespace {

using test::Fd;
using test::textOf;
using Clock = std::chrono::steady_clock;

// A descriptor over one end of a connected pair; the test keeps the other end.
struct Connected {
    explicit Connected(std::pair<Fd, Fd> pair) : peer(std::move(pair.second)) {
        descriptor.setId(pair.first.release());
    }
    CoIoDescriptor descriptor;
    Fd peer;
};

bool cancelPipeIsEmpty() {
    return !test::readableWithin(CoIoDescriptor::SharedCancelPipe::getOut(), 0);
}

TEST(CoIoDescriptor, ErrorCodesGiveTheTextOfTheirErrno) {
    const struct {
        CoIoDescriptor::IoError code;
        int error;
    } cases[] = {
        {CoIoDescriptor::IO_NOENT, ENOENT},
        {CoIoDescriptor::IO_BADF, EBADF},
        {CoIoDescriptor::IO_INTR, EINTR},
        {CoIoDescriptor::IO_AGAIN, EAGAIN},
        {CoIoDescriptor::IO_NOTCONN, ENOTCONN},
        {CoIoDescriptor::IO_CONNABORTED, ECONNABORTED},
        {CoIoDescriptor::IO_CONNRESET, ECONNRESET},
        {CoIoDescriptor::IO_TIMEDOUT, ETIMEDOUT},
        {CoIoDescriptor::IO_CONNREFUSED, ECONNREFUSED},
        {CoIoDescriptor::IO_NXIO, ENXIO},
        {CoIoDescriptor::IO_INVAL, EINVAL},
        {static_cast<CoIoDescriptor::IoError>(13), 0},
    };
    CoIoDescriptor descriptor;
    for (const auto& c : cases) {
        EXPECT_EQ(descriptor.setLastError(c.code), textOf(c.error)) << c.code;
        char buffer[128];
        CoIoDescriptor::getIoError(c.code, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer), textOf(c.error)) << c.code;
    }
    errno = EPIPE;
    EXPECT_EQ(descriptor.setLastError(CoIoDescriptor::IO_SYSTEM), textOf(EPIPE));

    char small[16] = "unchanged";
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_NONE, small, sizeof(small));
    EXPECT_STREQ(small, "");
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_CONNRESET, small, 6);
    EXPECT_EQ(std::string(small), textOf(ECONNRESET).substr(0, 5));
    std::strcpy(small, "kept");
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_CONNRESET, small, 0);
    EXPECT_STREQ(small, "kept");
    EXPECT_STREQ(descriptor.setLastError(CoIoDescriptor::IO_NONE), "");
    EXPECT_TRUE(descriptor.getLastError().empty());
}

TEST(CoIoDescriptor, ErrnoMapsToItsCode) {
    const struct {
        int error;
        CoIoDescriptor::IoError code;
    } cases[] = {
        {ENOENT, CoIoDescriptor::IO_NOENT},
        {EBADF, CoIoDescriptor::IO_BADF},
        {EAGAIN, CoIoDescriptor::IO_AGAIN},
        {ECONNRESET, CoIoDescriptor::IO_CONNRESET},
        {ECONNREFUSED, CoIoDescriptor::IO_CONNREFUSED},
        {EINVAL, CoIoDescriptor::IO_SYSTEM},
        {EPIPE, CoIoDescriptor::IO_SYSTEM},
    };
    for (const auto& c : cases) {
        errno = c.error;
        EXPECT_EQ(CoIoDescriptor::getIoError(), c.code) << c.error;
    }
}

TEST(CoIoDescriptor, WithoutSocketEveryOperationFailsAsNotConnected) {
    CoIoDescriptor descriptor;
    char buffer[8];
    EXPECT_EQ(descriptor.nonBlockingRead(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(descriptor.getLastError(), textOf(ENOTCONN));
    EXPECT_EQ(descriptor.nonBlockingWrite("x", 1), -1);
    EXPECT_EQ(descriptor.blockingRead(buffer, 1), -1);
    EXPECT_EQ(descriptor.blockingWrite("x", 1), -1);
    EXPECT_EQ(descriptor.nonBlockingReadWithTimeout(buffer, 1, 10), -1);
    EXPECT_EQ(descriptor.nonBlockingWriteWithTimeout("x", 1, 10), -1);
    EXPECT_FALSE(descriptor.isActive());
    EXPECT_EQ(descriptor.readLine(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(descriptor.getLastError(), textOf(ENOTCONN));
    EXPECT_TRUE(descriptor.close());
    EXPECT_TRUE(descriptor.close());
}

// A socket whose connection failed, and the errno it keeps pending until its owner reads
// it: a connect that was refused, an established connection that the peer reset. Invalid
// when the shape could not be made.
std::pair<Fd, int> failedSocket(bool refused) {
    if (refused) {
        int port = 0;
        test::listenLoopback(1, &port);  // closed again at once: nobody listens there
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
        // The refusal may come before the connect returns, which then reads it: another
        // socket is tried then, until one is waiting for its answer.
        for (int i = 0; i < 100; ++i) {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 &&
                errno == EINPROGRESS)
                return {std::move(fd), ECONNREFUSED};
        }
        return {Fd(), 0};
    }
    std::pair<Fd, Fd> pair = test::tcpPair();
    const linger abort{1, 0};
    ::setsockopt(pair.second.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.second.reset();  // a reset, sent at once
    return {std::move(pair.first), ECONNRESET};
}

// Another thread asks whether the peer is still there while the owner waits on the socket
// (the end of a connect, a reply): the error the socket holds stays for the owner to read,
// who then tells why the connection failed, not merely that it is not connected.
TEST(CoIoDescriptor, AskingWhetherThePeerIsThereLeavesTheSocketsErrorToItsOwner) {
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "a refused connect" : "a reset connection");
        std::pair<Fd, int> failed = failedSocket(refused);
        ASSERT_GE(failed.first.get(), 0);
        pollfd entry{failed.first.get(), POLLERR, 0};
        ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "the failure arrives";
        CoIoDescriptor descriptor;
        descriptor.setId(failed.first.release());
        EXPECT_FALSE(descriptor.peerConnected());
        int pending = 0;
        socklen_t length = sizeof pending;
        ASSERT_EQ(::getsockopt(descriptor.getId(), SOL_SOCKET, SO_ERROR, &pending, &length), 0);
        EXPECT_EQ(pending, failed.second) << textOf(pending);
    }
}

TEST(CoIoDescriptor, PeerCloseFailsReadsAndWritesWithConnectionReset) {
    for (auto makePair : {&test::tcpPair, &test::localPair}) {
        Connected c(makePair());
        EXPECT_TRUE(c.descriptor.isActive());
        c.peer.reset();
        EXPECT_FALSE(c.descriptor.isActive());
        EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNRESET));
        char byte;
        EXPECT_EQ(c.descriptor.blockingRead(&byte, 1), -1);
        EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNRESET));
        // A local socket refuses the write at once; TCP takes the first bytes and the
        // peer's reset fails the writes after them.
        int result = 0;
        for (int attempt = 0; attempt < 50 && result >= 0; ++attempt) {
            result = c.descriptor.blockingWrite("hello", 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNRESET));
    }
}

TEST(CoIoDescriptor, WriterBlockedOnAFullSocketNoticesThePeerClosing) {
    Connected c(test::tcpPair());
    std::vector<char> data(64 << 20, 'w');
    int result = 0;
    std::thread writer([&] { result = c.descriptor.blockingWrite(data.data(), data.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(c.peer.get(), SHUT_WR);
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNRESET));
}

TEST(CoIoDescriptor, LargeTransfersArriveWhole) {
    for (auto makePair : {&test::tcpPair, &test::localPair}) {
        auto pair = makePair();
        CoIoDescriptor writer;
        CoIoDescriptor reader;
        writer.setId(pair.first.release());
        reader.setId(pair.second.release());
        std::vector<char> out(8 << 20);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<char>(i * 7 + i / 4096);
        }
        std::vector<char> in(out.size());
        int written = 0;
        std::thread thread([&] { written = writer.blockingWrite(out.data(), out.size()); });
        EXPECT_EQ(reader.blockingRead(in.data(), in.size()), static_cast<int>(in.size()));
        thread.join();
        EXPECT_EQ(written, static_cast<int>(out.size()));
        EXPECT_TRUE(in == out);
    }
}

TEST(CoIoDescriptor, TwoLinesInOneReadAreReadOneByOne) {
    Connected c(test::tcpPair());
    ASSERT_TRUE(test::writeAll(c.peer.get(), "first\nsecond\n", 13));
    char line[32];
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), 5);
    EXPECT_STREQ(line, "first");
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), 6);
    EXPECT_STREQ(line, "second");
}

TEST(CoIoDescriptor, LineSplitOverManyReadsIsAssembled) {
    Connected c(test::localPair());
    const std::string text = "a line that arrives one byte at a time\n";
    std::thread writer([&] {
        for (char ch : text) {
            test::writeAll(c.peer.get(), &ch, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    char line[64];
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), static_cast<int>(text.size() - 1));
    EXPECT_EQ(std::string(line) + "\n", text);
    writer.join();
}

TEST(CoIoDescriptor, LongLineKeepsItsStartAndIsConsumedWhole) {
    Connected c(test::tcpPair());
    ASSERT_TRUE(test::writeAll(c.peer.get(), "abcdef\nnext\n", 12));
    char line[4];
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), 3);
    EXPECT_STREQ(line, "abc");
    char next[8];
    EXPECT_EQ(c.descriptor.readLine(next, sizeof(next)), 4);
    EXPECT_STREQ(next, "next");
}

TEST(CoIoDescriptor, BytesAfterALineAreServedToTheNextRead) {
    Connected c(test::tcpPair());
    // A size text followed by raw data, as the frame channel sends it, in one write.
    std::string message = "12\n";
    message += std::string("\0binary\0data", 12);
    message.push_back('\0');
    message += "field";
    message.push_back('\0');
    ASSERT_TRUE(test::writeAll(c.peer.get(), message.data(), message.size()));
    char size[16];
    ASSERT_EQ(c.descriptor.readLine(size, sizeof(size)), 2);
    EXPECT_GT(c.descriptor.bufferedInput(), 0u);
    std::string data(static_cast<size_t>(std::atoi(size)), 'x');
    EXPECT_EQ(c.descriptor.blockingRead(&data[0], data.size()), 12);
    EXPECT_EQ(data, std::string("\0binary\0data", 12));
    char empty[4];
    EXPECT_EQ(c.descriptor.readToken(empty, sizeof(empty), '\0'), 0);
    EXPECT_TRUE(c.descriptor.getLastError().empty());
    char field[16];
    EXPECT_EQ(c.descriptor.readToken(field, sizeof(field), '\0'), 5);
    EXPECT_STREQ(field, "field");
    EXPECT_EQ(c.descriptor.bufferedInput(), 0u);
}

TEST(CoIoDescriptor, LineCutByPeerCloseFailsWithConnectionReset) {
    Connected c(test::tcpPair());
    ASSERT_TRUE(test::writeAll(c.peer.get(), "partial", 7));
    c.peer.reset();
    char line[16];
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), 0);
    EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNRESET));
}

TEST(CoIoDescriptor, ReadWithTimeoutGivesZeroWhenNothingComes) {
    Connected c(test::tcpPair());
    char buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 200), 0);
    EXPECT_GE(test::elapsedMs(start), 190);
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 0), 0);
    ASSERT_TRUE(test::writeAll(c.peer.get(), "data", 4));
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 5000), 4);
}

TEST(CoIoDescriptor, WriteWithTimeoutGivesZeroWhileTheSocketIsFull) {
    Connected c(test::localPair());
    std::vector<char> chunk(65536, 'f');
    int guard = 0;
    while (c.descriptor.nonBlockingWrite(chunk.data(), chunk.size()) > 0 && ++guard < 10000) {
    }
    const auto start = Clock::now();
    EXPECT_EQ(c.descriptor.nonBlockingWriteWithTimeout(chunk.data(), chunk.size(), 100), 0);
    EXPECT_GE(test::elapsedMs(start), 90);
    std::vector<char> sink(1 << 20);
    ASSERT_GT(::read(c.peer.get(), sink.data(), sink.size()), 0);
    EXPECT_GT(c.descriptor.nonBlockingWriteWithTimeout(chunk.data(), chunk.size(), 2000), 0);
}

TEST(CoIoDescriptor, StopFromAnotherThreadEndsABlockedReadAtOnce) {
    Connected c(test::tcpPair());
    std::atomic<bool> reading{false};
    int result = 0;
    Clock::time_point stoppedAt;
    std::thread reader([&] {
        char byte;
        // Begun before the stop can come: a stop before it would be forgotten.
        CoIoDescriptor::Operation operation(c.descriptor);
        reading = true;
        result = c.descriptor.blockingRead(&byte, 1);
    });
    while (!reading) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stoppedAt = Clock::now();
    c.descriptor.stop();
    reader.join();
    // Well within the one-second poll slice: the pipe woke it.
    EXPECT_LT(test::elapsedMs(stoppedAt), 500);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNABORTED));
    EXPECT_TRUE(c.descriptor.wasStopped());
    EXPECT_FALSE(c.descriptor.isStopRequested());
    EXPECT_TRUE(cancelPipeIsEmpty());
}

TEST(CoIoDescriptor, StoppedLineReadReportsTheStopNotAReset) {
    Connected c(test::localPair());
    CoIoDescriptor::Operation operation(c.descriptor);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.descriptor.stop();
    });
    char line[16];
    EXPECT_EQ(c.descriptor.readLine(line, sizeof(line)), 0);
    stopper.join();
    EXPECT_EQ(c.descriptor.getLastError(), textOf(ECONNABORTED));
    EXPECT_TRUE(c.descriptor.wasStopped());
}

// A stop made while nothing is in progress is forgotten by the next operation, whichever
// wait it makes; one made during an operation, before its wait begins, ends that wait at
// once.
TEST(CoIoDescriptor, AStopBetweenOperationsIsForgottenOneWithinAnOperationIsNot) {
    const struct {
        const char* what;
        std::pair<Fd, Fd> (*makePair)();
        int (*wait)(CoIoDescriptor&);  // waits about 50 ms when nothing stops it
        int stopped;                   // what the wait gives when a stop ends it
    } cases[] = {
        {"timed read", &test::tcpPair,
         [](CoIoDescriptor& d) {
             char byte;
             return d.nonBlockingReadWithTimeout(&byte, 1, 50);
         },
         -1},
        {"timed read over a local socket", &test::localPair,
         [](CoIoDescriptor& d) {
             char byte;
             return d.nonBlockingReadWithTimeout(&byte, 1, 50);
         },
         -1},
        {"timed write on a full socket", &test::tcpPair,
         [](CoIoDescriptor& d) {
             static const std::vector<char> chunk(1 << 20, 'w');
             while (d.nonBlockingWrite(chunk.data(), chunk.size()) > 0) {
             }
             return d.nonBlockingWriteWithTimeout(chunk.data(), chunk.size(), 50);
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connected connected(c.makePair());
        CoIoDescriptor& descriptor = connected.descriptor;
        descriptor.stop();
        EXPECT_TRUE(cancelPipeIsEmpty());  // nobody was waiting, nobody needs waking
        const auto start = Clock::now();
        EXPECT_EQ(c.wait(descriptor), 0);
        EXPECT_GE(test::elapsedMs(start), 45);
        EXPECT_FALSE(descriptor.wasStopped());
        EXPECT_FALSE(descriptor.isStopRequested());

        {
            CoIoDescriptor::Operation operation(descriptor);
            descriptor.stop();
            EXPECT_EQ(c.wait(descriptor), c.stopped);
            EXPECT_EQ(descriptor.getLastError(), textOf(ECONNABORTED));
            EXPECT_TRUE(descriptor.wasStopped());
            // Taken by that wait: the next one of the same operation runs its course.
            EXPECT_FALSE(descriptor.isStopRequested());
        }
        EXPECT_TRUE(cancelPipeIsEmpty());
    }
}

// Time-limited and line reads wait inside the receive itself, where no cancel pipe is
// watched: a stop from another thread ends such a wait at once by shutting the
// connection down.
TEST(CoIoDescriptor, StopEndsAWaitInsideTheReceiveAtOnce) {
    const struct {
        const char* what;
        std::pair<Fd, Fd> (*makePair)();
        bool line;
    } cases[] = {
        {"timed read over TCP", &test::tcpPair, false},
        {"timed read over a local socket", &test::localPair, false},
        {"line read over TCP", &test::tcpPair, true},
        {"line read over a local socket", &test::localPair, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connected connected(c.makePair());
        CoIoDescriptor& descriptor = connected.descriptor;
        std::atomic<bool> reading{false};
        int result = 1;
        std::thread reader([&] {
            char buffer[16];
            CoIoDescriptor::Operation operation(descriptor);
            reading = true;
            result = c.line ? descriptor.readLine(buffer, sizeof(buffer))
                            : descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 20000);
        });
        while (!reading) {
            std::this_thread::yield();
        }
        // Most likely inside the receive by now; a stop that comes first ends it as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto stoppedAt = Clock::now();
        descriptor.stop();
        reader.join();
        EXPECT_LT(test::elapsedMs(stoppedAt), 5000);
        EXPECT_EQ(result, c.line ? 0 : -1);
        EXPECT_EQ(descriptor.getLastError(), textOf(ECONNABORTED));
        EXPECT_TRUE(descriptor.wasStopped());
        EXPECT_TRUE(cancelPipeIsEmpty());
    }
}

// The wait inside the receive needs a blocking socket: one that another hand made
// non-blocking again still waits out its time, and still gets its data.
TEST(CoIoDescriptor, ATimedReadWaitsOnASocketMadeNonBlockingAgain) {
    Connected c(test::tcpPair());
    char buffer[8];
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 20), 0);
    const int flags = ::fcntl(c.descriptor.getId(), F_GETFL);
    ASSERT_EQ(::fcntl(c.descriptor.getId(), F_SETFL, flags | O_NONBLOCK), 0);
    const auto start = Clock::now();
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 200), 0);
    EXPECT_GE(test::elapsedMs(start), 190);
    ASSERT_TRUE(test::writeAll(c.peer.get(), "data", 4));
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof(buffer), 5000), 4);
}

// Runs `step`, which may block on `fd`; after five seconds a byte written to `release`
// ends such a block. The time the step took.
long long boundedStep(int release, const std::function<void()>& step) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return finished; })) {
            (void)!::write(release, "!", 1);
        }
    });
    const auto start = Clock::now();
    step();
    const long long took = test::elapsedMs(start);
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_one();
    releaser.join();
    return took;
}

// A timed read leaves the socket blocking (it waits in the receive), yet a non-waiting
// read of an empty socket, a non-waiting write to a full one and the liveness test still
// return at once: each passes MSG_DONTWAIT. A pipe keeps its O_NONBLOCK, on which its
// plain reads rely, and its line reads work.
TEST(CoIoDescriptor, NoNonWaitingTransferBlocksAfterATimedRead) {
    for (auto makePair : {&test::tcpPair, &test::localPair}) {
        Connected c(makePair());
        char buffer[16];
        EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof buffer, 20), 0);
        EXPECT_LT(
            boundedStep(c.peer.get(),
                        [&] { EXPECT_EQ(c.descriptor.nonBlockingRead(buffer, sizeof buffer), 0); }),
            2000);
        EXPECT_TRUE(c.descriptor.isActive());
        const std::vector<char> chunk(1 << 20, 'w');
        // Writes until the socket is full, at most `limit` of them, each returning at once.
        const auto fill = [&](int limit) {
            int writes = 0;
            while (writes < limit && c.descriptor.nonBlockingWrite(chunk.data(), chunk.size()) > 0)
                ++writes;
            return writes;
        };
        EXPECT_LT(fill(1024), 1024);
        EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof buffer, 20), 0);
        // Full still, or nearly: the kernel may meanwhile have moved some of what it held
        // to the peer's side and take a little more, but no write waits for room.
        const auto start = Clock::now();
        EXPECT_LT(fill(64), 64);
        EXPECT_LT(test::elapsedMs(start), 2000);
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd writeEnd(fds[1]);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    CoIoDescriptor pipe;
    pipe.setId(fds[0]);
    char buffer[16];
    EXPECT_EQ(pipe.nonBlockingReadWithTimeout(buffer, sizeof buffer, 20), 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_LT(boundedStep(writeEnd.get(),
                          [&] { EXPECT_EQ(pipe.nonBlockingRead(buffer, sizeof buffer), 0); }),
              2000);
    ASSERT_EQ(::write(writeEnd.get(), "line\n", 5), 5);
    EXPECT_EQ(pipe.readLine(buffer, sizeof buffer), 4) << pipe.getLastError();
    EXPECT_STREQ(buffer, "line");
}

// A receive that ends early with EAGAIN (another hand gave the socket a shorter receive
// time-out) leaves the rest of its wait to poll: the caller's deadline holds, it is not
// waited for once more from the start.
TEST(CoIoDescriptor, ATimedReadEndedEarlyByTheSocketStillEndsAtItsDeadline) {
    Connected c(test::tcpPair());
    char buffer[16];
    // Data at once: the receive time-out of 1000 ms is set up without being waited for.
    ASSERT_TRUE(test::writeAll(c.peer.get(), "x", 1));
    ASSERT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof buffer, 1000), 1);
    const timeval shorter{0, 500000};
    ASSERT_EQ(::setsockopt(c.descriptor.getId(), SOL_SOCKET, SO_RCVTIMEO, &shorter, sizeof shorter),
              0);
    const auto start = Clock::now();
    EXPECT_EQ(c.descriptor.nonBlockingReadWithTimeout(buffer, sizeof buffer, 1000), 0);
    const long long waited = test::elapsedMs(start);
    EXPECT_GE(waited, 990);
    EXPECT_LT(waited, 1400) << "the wait began again after the early end";
    EXPECT_TRUE(c.descriptor.getLastError().empty()) << c.descriptor.getLastError();
}

// Stops land while the owner waits, closes its socket and takes another: the shutdown of
// a stop reaches only a socket a receive waits in, never one that took a closed
// socket's number meanwhile.
TEST(CoIoDescriptor, StopsRacingTimedReadsAndClosesLeaveOtherSocketsAlone) {
    test::FilterLevelGuard quiet(CoMsg::ERROR_LEVEL);  // a notice per stop
    CoIoDescriptor descriptor;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) {
            descriptor.stop();
        }
    });
    for (int round = 0; round < 300; ++round) {
        auto pair = test::localPair();
        Fd peer = std::move(pair.second);
        descriptor.setId(pair.first.release());
        char byte;
        descriptor.nonBlockingReadWithTimeout(&byte, 1, 1);
        descriptor.close();
        // Likely to take the number just closed.
        auto other = test::localPair();
        ASSERT_TRUE(test::writeAll(other.second.get(), "x", 1)) << round;
        ASSERT_TRUE(test::readAll(other.first.get(), &byte, 1)) << round;
        ASSERT_TRUE(test::writeAll(other.first.get(), "y", 1)) << round;
        ASSERT_TRUE(test::readAll(other.second.get(), &byte, 1)) << round;
    }
    done = true;
    stopper.join();
}

TEST(CoIoDescriptor, StopOfAnIdleDescriptorDoesNotWakeOtherWaiters) {
    Connected idle(test::tcpPair());
    Connected busy(test::tcpPair());
    idle.descriptor.stop();
    char byte;
    const double cpuBefore = test::threadCpuMs();
    const auto start = Clock::now();
    EXPECT_EQ(busy.descriptor.nonBlockingReadWithTimeout(&byte, 1, 300), 0);
    EXPECT_GE(test::elapsedMs(start), 290);
    // A byte left in the shared pipe would make this wait spin at full speed.
    EXPECT_LT(test::threadCpuMs() - cpuBefore, 100.0);
    EXPECT_TRUE(busy.descriptor.getLastError().empty());
}

TEST(CoIoDescriptor, StopEndsOnlyTheStoppedOfTwoWaiters) {
    Connected first(test::tcpPair());
    Connected second(test::localPair());
    std::atomic<int> firstResult{0};
    std::atomic<int> secondResult{0};
    char a;
    char b;
    std::atomic<bool> reading{false};
    std::thread one([&] {
        CoIoDescriptor::Operation operation(first.descriptor);
        reading = true;
        firstResult = first.descriptor.blockingRead(&a, 1);
    });
    std::thread two([&] { secondResult = second.descriptor.blockingRead(&b, 1); });
    while (!reading) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.descriptor.stop();
    one.join();
    EXPECT_EQ(firstResult.load(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(secondResult.load(), 0);  // still waiting
    ASSERT_TRUE(test::writeAll(second.peer.get(), "z", 1));
    two.join();
    EXPECT_EQ(secondResult.load(), 1);
    EXPECT_EQ(b, 'z');
    EXPECT_FALSE(second.descriptor.wasStopped());
    EXPECT_TRUE(cancelPipeIsEmpty());
}

TEST(CoIoDescriptor, ManyStopsAcrossThreadsLeaveThePipeEmpty) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<Connected> pairs;
    pairs.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        pairs.emplace_back(test::tcpPair());
    }
    std::vector<std::thread> waiters;
    std::atomic<int> aborted{0};
    std::atomic<int> begun{0};
    for (int i = 0; i < kThreads; ++i) {
        waiters.emplace_back([&, i] {
            char byte;
            // One operation: a stop that lands between two reads ends the next one.
            CoIoDescriptor::Operation operation(pairs[i].descriptor);
            ++begun;
            for (int round = 0; round < kRounds; ++round) {
                if (pairs[i].descriptor.nonBlockingReadWithTimeout(&byte, 1, 2000) < 0) {
                    ++aborted;
                }
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (begun.load() < kThreads && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    for (int round = 0; round < kRounds; ++round) {
        for (auto& p : pairs) {
            p.descriptor.stop();
        }
        // Each stop is taken before the next one is made, so none can merge with another.
        while (aborted.load() < (round + 1) * kThreads && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (auto& w : waiters) {
        w.join();
    }
    // Every stop ended a wait (none was lost), and nothing is left in the pipe.
    EXPECT_EQ(aborted.load(), kThreads * kRounds);
    EXPECT_TRUE(cancelPipeIsEmpty());
}

// The same with complete reads, whose waits watch the shared pipe: every stop is
// delivered, none is lost or left behind. A reader a stop never reached is released by
// data once the rounds are over, and counts as not stopped.
TEST(CoIoDescriptor, ManyStopsOfCompleteReadsAcrossThreadsLeaveThePipeEmpty) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<Connected> pairs;
    pairs.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        pairs.emplace_back(test::tcpPair());
    }
    std::vector<std::thread> waiters;
    std::atomic<int> aborted{0};
    std::atomic<int> begun{0};
    for (int i = 0; i < kThreads; ++i) {
        waiters.emplace_back([&, i] {
            char byte;
            CoIoDescriptor::Operation operation(pairs[i].descriptor);
            ++begun;
            for (int round = 0; round < kRounds; ++round) {
                if (pairs[i].descriptor.blockingRead(&byte, 1) < 0) {
                    ++aborted;
                }
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (begun.load() < kThreads && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    for (int round = 0; round < kRounds; ++round) {
        for (auto& p : pairs) {
            p.descriptor.stop();
        }
        while (aborted.load() < (round + 1) * kThreads && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const std::string release(kRounds, 'r');
    for (auto& p : pairs) {
        test::writeAll(p.peer.get(), release.data(), release.size());
    }
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(aborted.load(), kThreads * kRounds);
    EXPECT_TRUE(cancelPipeIsEmpty());
}

// The wait protocol without a socket, driven as fast as it goes.
struct WaitProtocol : CoIoDescriptor {
    using CoIoDescriptor::enterWait;
    using CoIoDescriptor::leaveWait;
};

// A stop lands while its descriptor goes from one wait to the next and then stops
// waiting: a wait that ends while the stop is recording its wake-up must still take that
// wake-up back, or the byte would stay in the pipe for good and wake every waiter of the
// process.
TEST(CoIoDescriptor, StopDuringBackToBackWaitsLeavesNoWakeBehind) {
    test::FilterLevelGuard quiet(CoMsg::ERROR_LEVEL);
    constexpr int kRounds = 20000;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    WaitProtocol descriptor;
    std::atomic<int> round{0};     // the round both threads may start
    std::atomic<int> finished{0};  // threads done with the current round
    std::atomic<bool> over{false};
    auto awaitRound = [&](int r) {
        while (round.load() < r && !over.load()) {
            std::this_thread::yield();
        }
        return !over.load();
    };
    std::thread stopper([&] {
        for (int r = 1; awaitRound(r); ++r) {
            descriptor.stop();
            ++finished;
        }
    });
    std::thread waiter([&] {
        for (int r = 1; awaitRound(r); ++r) {
            // The first wait takes the stop; the second lasts a moment, as a poll does.
            if (descriptor.enterWait()) {
                (void)descriptor.leaveWait();
            }
            if (descriptor.enterWait()) {
                for (volatile int spin = 0; spin < 1000; spin = spin + 1) {
                }
                (void)descriptor.leaveWait();
            }
            ++finished;
        }
    });
    int leaks = 0;
    int r = 1;
    for (; r <= kRounds && Clock::now() < deadline; ++r) {
        finished = 0;
        round = r;
        while (finished.load() < 2 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Nobody waits now: a byte in the pipe is a wake-up nobody will take back.
        if (!cancelPipeIsEmpty()) {
            ++leaks;
        }
    }
    over = true;
    stopper.join();
    waiter.join();
    EXPECT_EQ(leaks, 0) << "in " << r - 1 << " rounds";
}

TEST(CoIoDescriptor, BlockedWriteEndsAfterTheStallTimeoutOrAStop) {
    for (bool byStop : {false, true}) {
        Connected c(test::tcpPair());
        c.descriptor.setWriteStallTimeout(byStop ? 0 : 200);
        std::vector<char> data(64 << 20, 'w');  // far more than the socket buffers hold
        int result = 0;
        std::atomic<bool> writing{false};
        const auto start = Clock::now();
        std::thread writer([&] {
            CoIoDescriptor::Operation operation(c.descriptor);
            writing = true;
            result = c.descriptor.blockingWrite(data.data(), data.size());
        });
        if (byStop) {
            while (!writing) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.descriptor.stop();
        }
        writer.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(c.descriptor.getLastError(), textOf(byStop ? ECONNABORTED : ETIMEDOUT));
        EXPECT_LT(test::elapsedMs(start), 5000);
    }
}

TEST(CoIoDescriptor, MovingHandsOverTheSocket) {
    Connected c(test::tcpPair());
    const int fd = c.descriptor.getId();
    CoIoDescriptor moved(std::move(c.descriptor));
    EXPECT_EQ(moved.getId(), fd);
    EXPECT_FALSE(c.descriptor.isValid());
    EXPECT_TRUE(moved.writeStr("ok"));
    char buffer[2];
    EXPECT_TRUE(test::readAll(c.peer.get(), buffer, 2));
}

TEST(CoIoDescriptorDeathTest, NullTextsAreHardAssertions) {
    CoIoDescriptor descriptor;
    EXPECT_DEATH(descriptor.writeStr(nullptr), "str != 0");
    EXPECT_DEATH(descriptor.readLine(nullptr, 4), "buff != 0");
    std::string ip;
    EXPECT_DEATH(descriptor.getPeerIP(ip), "false");
}

}  // namespace
}  // namespace Vantle
