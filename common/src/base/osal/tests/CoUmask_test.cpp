/*
 * Checks that setting the file mode mask and nesting guards change it and put it back, and that
 * reading it in one thread does not disturb files created in another. The mask belongs to the
 * whole process, so the fixture restores it after each test.
 */
#include "CoUmask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "PlatformBodies.h"
#include "TempDir.h"

namespace Vantle {
namespace {

class CoUmaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // umask tells the old mask only by setting a new one, so a second call puts it back at
        // once.
        _saved = umask(022);
        umask(_saved);
    }
    void TearDown() override { CoUmask::setCurrent(_saved); }
    unsigned _saved = 0;
};

TEST_F(CoUmaskTest, SetAndGuardsRecordTheMaskAndPutItBack) {
    EXPECT_EQ(CoUmask::getCurrent(), _saved);
    EXPECT_EQ(CoUmask::setCurrent(077), _saved);
    EXPECT_EQ(CoUmask::getInitial(), 077u);
    EXPECT_EQ(CoUmask::getCurrent(), 077u);
    {
        CoUmask::Guard outer(022);
        EXPECT_EQ(CoUmask::getCurrent(), 022u);
        EXPECT_EQ(CoUmask::getInitial(), 022u);
        {
            CoUmask::Guard inner(0);
            EXPECT_EQ(CoUmask::getCurrent(), 0u);
        }
        // The inner guard puts back the 022 it found, not the 077 from before both guards.
        EXPECT_EQ(CoUmask::getCurrent(), 022u);
    }
    EXPECT_EQ(CoUmask::getCurrent(), 077u);
    EXPECT_EQ(CoUmask::getInitial(), 077u);
}

TEST_F(CoUmaskTest, ReadingTheMaskNeverLeavesAnotherThreadsFileUnmasked) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS cannot read the mask without setting it";
    CoUmask::setCurrent(077);
    test::TempDir dir;
    std::atomic<bool> creating{true};
    std::thread reader([&] {
        for (int i = 0; i < 20000 && creating; ++i)
            ASSERT_EQ(CoUmask::getCurrent(), 077u);
    });
    int unmasked = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string path = dir.file("f" + std::to_string(i));
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        struct stat info {};
        fstat(fd, &info);
        close(fd);
        unlink(path.c_str());
        // 0666 under mask 077 gives 0600; if a read set the mask to 0 for a moment, a file created
        // then would show 0666.
        if ((info.st_mode & 0777) != 0600)
            ++unmasked;
    }
    creating = false;
    reader.join();
    EXPECT_EQ(unmasked, 0);
}

}  // namespace
}  // namespace Vantle
