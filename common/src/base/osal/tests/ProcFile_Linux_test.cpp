#include "ProcFile_Linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "TempDir.h"

namespace Vantle {
namespace {

using detail::readProcFile;

TEST(ProcFile, ReadsTheFileWholeOrAsMuchAsTheBufferHolds) {
    test::TempDir dir;
    const std::string hundred(100, 'h');
    struct Case {
        std::string content;
        size_t bufferSize;
        std::string expected;
    } cases[] = {
        {"short text", 64, "short text"},
        {hundred, 101, hundred},
        {hundred, 16, hundred.substr(0, 15)},
        {"", 8, ""},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("file", c.content);
        char buffer[128];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_TRUE(readProcFile(path.c_str(), buffer, c.bufferSize)) << c.bufferSize;
        EXPECT_EQ(std::string(buffer), c.expected) << c.bufferSize;
    }
    char buffer[8] = "kept";
    EXPECT_FALSE(readProcFile(dir.file("missing").c_str(), buffer, sizeof buffer));
    EXPECT_FALSE(readProcFile(dir.path().c_str(), buffer, sizeof buffer));  // a directory
}

// A file that comes in pieces is read to its end, not only its first piece.
TEST(ProcFile, ReadsOnAfterAShortRead) {
    test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&fifo] {
        // Without a reader a non-blocking open fails; it is tried until the reader came
        // or the deadline passed, so that the writer never waits for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0)
            return;
        (void)!write(fd, "Name:\tx\n", 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(fd, "Umask:\t0022\n", 12);
        close(fd);
    });
    char buffer[64];
    const bool read = readProcFile(fifo.c_str(), buffer, sizeof buffer);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_STREQ(buffer, "Name:\tx\nUmask:\t0022\n");
}

}  // namespace
}  // namespace Vantle
