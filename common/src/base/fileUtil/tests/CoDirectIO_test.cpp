/*
 * Checks direct transfers and their buffered fallback: when direct I/O is chosen, how interrupted,
 * short and refused calls are handled, and what is left on disk after a failure. A scripted plan
 * stands in for the read and write calls where a healthy disk would not misbehave, and a message
 * log shows which path was taken. Settings from the environment are tested by running the same
 * test again in a child, whose branch comes first in the test body. System calls other than read
 * and write are made to fail in a child as well, so this process keeps working.
 */
#include "CoDirectIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FailSyscalls.h"
#include "FileTestSupport.h"
#include "PlatformBodies.h"
#include "StringUtil.h"
#include "TempDir.h"
#include "seams/DirectIOSeam.h"

namespace Vantle {
namespace {

using test::FakeFileSystem;
using test::MessageLog;
using test::TempDir;

// Replaces the transfers of CoDirectIO while it lives; the plan decides each call.
class TransferPlan {
public:
    // The plan is made current before the hooks are set, because they use it without a null check.
    // The destructor goes the other way round: system calls first, then the pointer.
    TransferPlan() {
        current() = this;
        directIOSeam::setReadWrite(&readHook, &writeHook);
    }
    ~TransferPlan() {
        directIOSeam::setReadWrite(nullptr, nullptr);
        current() = nullptr;
    }
    // The hooks find the plan by its address, so a copy would not be the one in use, and its
    // destructor would end the replacement early.
    TransferPlan(const TransferPlan&) = delete;
    TransferPlan& operator=(const TransferPlan&) = delete;

    // Each returns the result of one call: -errno, a byte count, or kReal to do it.
    static constexpr ssize_t kReal = -1000;
    std::vector<ssize_t> reads;   // consumed in order; then real calls
    std::vector<ssize_t> writes;  // consumed in order; then real calls
    ssize_t writeAlways = 0;      // when not 0, every write after the list gives it
    std::vector<size_t> writeSizes;

private:
    // The seam takes plain function pointers, which cannot carry an object, so the hooks reach the
    // plan through this static pointer. Only one plan can be in force at a time.
    static TransferPlan*& current() {
        static TransferPlan* plan = nullptr;
        return plan;
    }
    // Takes the next result from the front of the list. Once the list is empty it gives the fixed
    // result, or a real call when that is 0.
    static ssize_t next(std::vector<ssize_t>& list, ssize_t always) {
        if (list.empty())
            return always != 0 ? always : kReal;
        ssize_t value = list.front();
        list.erase(list.begin());
        return value;
    }
    static ssize_t apply(ssize_t planned, ssize_t real) {
        // Turns a planned -errno into what a system call does: errno set and -1 returned.
        if (planned < 0 && planned != kReal) {
            errno = static_cast<int>(-planned);
            return -1;
        }
        return real;
    }
    // A planned count does not fake data: it limits a real read, so the file position moves and
    // the caller gets true content, only less of it.
    static ssize_t readHook(int fd, void* buffer, size_t size) {
        ssize_t planned = next(current()->reads, 0);
        if (planned == kReal)
            return ::read(fd, buffer, size);
        if (planned < 0)
            return apply(planned, 0);
        return ::read(fd, buffer, std::min(size, static_cast<size_t>(planned)));
    }
    static ssize_t writeHook(int fd, const void* data, size_t size) {
        TransferPlan& plan = *current();
        // Notes the size asked for, before the plan decides, so failed and shortened calls are
        // counted too.
        plan.writeSizes.push_back(size);
        ssize_t planned = next(plan.writes, plan.writeAlways);
        if (planned == kReal)
            return ::write(fd, data, size);
        if (planned < 0)
            return apply(planned, 0);
        return ::write(fd, data, std::min(size, static_cast<size_t>(planned)));
    }
};

// Letters that depend on the position and on the 512-byte sector: index 0 gives 'a', index 512
// gives (3584 + 1) % 26 = 23, an 'x'. Sectors that were skipped, repeated or read from the wrong
// offset show up in a comparison.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 512) % 26);
    return data;
}

// Entries of a directory other than "." and "..".
std::vector<std::string> entries(const std::string& directory) {
    // Names come in the order of the directory, unsorted, which is enough for the callers here:
    // they expect a single file.
    std::vector<std::string> names;
    DIR* handle = opendir(directory.c_str());
    while (const dirent* entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(handle);
    return names;
}

TEST(CoDirectIO, AlignmentRulesAre512Bytes) {
    EXPECT_EQ(CoDirectIO::getDirectIORequiredTransferSizeMultiple(), 512);
    EXPECT_EQ(CoDirectIO::getDirectIORequiredUserBufferAlignment(), 512);
    EXPECT_EQ(CoDirectIO::getDirectIORequiredFileOffsetMultiple(), 512);
}

TEST(CoDirectIO, DecisionReportsTheFirstMisalignment) {
    TempDir dir;
    CoFilePath path(dir.file("f"));
    CoBuffer block(4096, 512);
    const char* aligned = static_cast<const char*>(block.getData());
    struct Case {
        const char* buffer;
        size_t size;
        off_t offset;
        std::string message;
    };
    char shown[64];
    // The message contains the address, so the expected text is made with %p from the same
    // pointer.
    std::snprintf(shown, sizeof shown, "%p", static_cast<const void*>(aligned + 1));
    // The first case breaks the rules for buffer, size and offset, the second those for size and
    // offset, the third only the last. This fixes the order of the checks and shows that one
    // message is posted per decision.
    const Case cases[] = {
        {aligned + 1, 1000, 100,
         std::string("Direct I/O disabled, misaligned buffer ") + shown +
             " not aligned on 512-bytes."},
        {aligned, 1000, 100, "Direct I/O disabled, I/O size 1000 not multiple of 512."},
        {aligned, 1024, 100, "Direct I/O disabled, offset 100 not multiple of 512."},
    };
    for (const Case& c : cases) {
        MessageLog log;
        EXPECT_FALSE(CoDirectIO::canDoDirectIO(path, c.buffer, c.size, c.offset));
        EXPECT_EQ(log.texts(CoMsg::WARNING_LEVEL), std::vector<std::string>{c.message});
    }
    EXPECT_TRUE(CoDirectIO::canDoDirectIO(path, aligned, 4096, 512));
}

TEST(CoDirectIO, NetworkFileSystemsAreNeverDirect) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir dir;
    CoBuffer block(4096, 512);
    const char* aligned = static_cast<const char*>(block.getData());
    for (unsigned long magic :
         {FakeFileSystem::kNfs, FakeFileSystem::kSmb, FakeFileSystem::kCifs}) {
        FakeFileSystem network(dir.path(), magic);
        MessageLog log;
        EXPECT_FALSE(CoDirectIO::canDoDirectIO(CoFilePath(dir.file("f")), aligned, 4096, 0));
        // A network file system is a normal reason to go buffered, so unlike a misalignment it is
        // not warned about.
        EXPECT_TRUE(log.texts(CoMsg::WARNING_LEVEL).empty());
    }
    // The same path with suitable alignment is accepted as soon as it appears to be on XFS, so the
    // refusals above came from the file-system type alone.
    FakeFileSystem xfs(dir.path(), FakeFileSystem::kXfs);
    EXPECT_TRUE(CoDirectIO::canDoDirectIO(CoFilePath(dir.file("f")), aligned, 4096, 0));
}

TEST(CoDirectIO, EnvironmentDisablesDirectIOWithOneWarning) {
    // Child branch: the variable is already set when the process starts. Two decisions are made
    // and a single warning is expected.
    if (test::isTestChild()) {
        CoBuffer block(4096, 512);
        const char* aligned = static_cast<const char*>(block.getData());
        MessageLog log;
        EXPECT_FALSE(CoDirectIO::canDoDirectIO(CoFilePath("/tmp"), aligned, 4096, 0));
        EXPECT_FALSE(CoDirectIO::canDoDirectIO(CoFilePath("/tmp"), aligned, 4096, 0));
        EXPECT_EQ(log.count("Direct I/O disabled by env. var."), 1u);
        return;
    }
    // An empty value and "0" both disable direct I/O: it counts that the variable exists, not what
    // it says.
    for (const char* variable : {"ZK_DISABLE_DIRECT_IO=", "ZK_BDSIO_DISABLE=0"}) {
        test::ChildResult child =
            test::runThisTest("CoDirectIO.EnvironmentDisablesDirectIOWithOneWarning", {variable});
        EXPECT_EQ(child.exitCode(), 0) << variable << "\n" << child.out << child.err;
    }
}

TEST(CoDirectIO, ReadsUpToTheEndOfTheFile) {
    TempDir dir;
    std::string content = pattern(100);
    std::string path = dir.write("small", content);
    std::vector<char> buffer(4096, 'x');
    // Starts with a wrong count, so a call that did not set it would be noticed.
    size_t bytesRead = 99;
    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer.data(), buffer.size(), bytesRead, 0), 0);
    EXPECT_EQ(bytesRead, 100u);
    EXPECT_EQ(std::string(buffer.data(), 100), content);

    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer.data(), 10, bytesRead, 50), 0);
    EXPECT_EQ(std::string(buffer.data(), bytesRead), content.substr(50, 10));
    // A negative offset counts as the start of the file.
    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer.data(), 10, bytesRead, -7), 0);
    EXPECT_EQ(std::string(buffer.data(), bytesRead), content.substr(0, 10));

    MessageLog log;
    std::string missing = dir.file("missing");
    EXPECT_EQ(CoDirectIO::read(missing.c_str(), buffer.data(), 10, bytesRead, 0), ENOENT);
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_TRUE(log.contains("Unable to open file '" + missing + "': " + strerror(ENOENT),
                             CoMsg::ERROR_LEVEL));
}

TEST(CoDirectIO, ReadIntoABufferRoundsItsSizeForDirectTransfers) {
    TempDir dir;
    std::string content = pattern(1000);
    std::string path = dir.write("f", content);
    struct Case {
        off_t offset;
        size_t capacity;
        size_t bytes;
        size_t from;
    };
    // A negative offset reads from the start and sizes the buffer for the whole file.
    const Case cases[] = {{0, 1024, 1000, 0}, {-300, 1024, 1000, 0}, {512, 512, 488, 512}};
    for (const Case& c : cases) {
        CoBuffer buffer;
        size_t bytesRead = 7;
        EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer, bytesRead, c.offset), 0) << c.offset;
        EXPECT_EQ(buffer.getCapacity(), c.capacity) << c.offset;
        EXPECT_EQ(bytesRead, c.bytes) << c.offset;
        if (c.bytes != 0) {
            EXPECT_TRUE(reinterpret_cast<uintptr_t>(buffer.getData()) % 512 == 0);
            EXPECT_EQ(std::string(static_cast<char*>(buffer.getData()), bytesRead),
                      content.substr(c.from));
        }
    }
}

// A read of nothing fails, saying that the file is empty: an empty file, the end of a
// file read into a buffer, or an empty buffer.
TEST(CoDirectIO, AReadOfNothingFailsSayingTheFileIsEmpty) {
    TempDir dir;
    const std::string empty = dir.write("empty", "");
    const std::string path = dir.write("f", "12345");
    const struct {
        const char* what;
        std::string path;
        bool intoBuffer;
        off_t offset;
    } cases[] = {
        {"an empty file into a buffer", empty, true, 0},
        {"a file from its end into a buffer", path, true, 5},
        {"no bytes asked", path, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageLog log;
        size_t bytesRead = 5;
        CoBuffer buffer(100);
        char byte;
        // The two forms of read() differ in who sets the size: the buffer form takes it from the
        // file, the other from the caller, here 0 bytes.
        EXPECT_EQ(c.intoBuffer ? CoDirectIO::read(c.path.c_str(), buffer, bytesRead, c.offset)
                               : CoDirectIO::read(c.path.c_str(), &byte, 0, bytesRead, c.offset),
                  ENOENT);
        EXPECT_EQ(bytesRead, 0u);
        const std::vector<std::string> errors = log.texts(CoMsg::ERROR_LEVEL);
        // Two errors are expected, the cause first and then the failed transfer with its offset.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "File \"" + c.path + "\" is empty.");
        EXPECT_EQ(errors[1], "Unable to read 0 bytes from '" + c.path + "' @ " +
                                 std::to_string(c.offset) + ": " + StringUtil::errnoText(ENOENT));
    }
    CoBuffer buffer(100);
    size_t bytesRead = 5;
    // Offset 5 of this 5-byte file is its end and gives ENOENT; 6 lies beyond it and is an invalid
    // argument.
    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer, bytesRead, 6), EINVAL);
    EXPECT_EQ(bytesRead, 0u);
}

TEST(CoDirectIO, InterruptedReadCompletes) {
    TempDir dir;
    std::string content = pattern(3000);
    std::string path = dir.write("f", content);
    TransferPlan plan;
    // An interruption, a short read of 1000 bytes and another interruption; real calls then
    // deliver the other 2000. The result must continue after the first 1000 bytes and not start
    // again.
    plan.reads = {-EINTR, 1000, -EINTR};
    std::vector<char> buffer(3000);
    size_t bytesRead = 0;
    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer.data(), buffer.size(), bytesRead, 0), 0);
    EXPECT_EQ(bytesRead, 3000u);
    EXPECT_EQ(std::string(buffer.data(), bytesRead), content);
}

TEST(CoDirectIO, RefusedDirectReadIsRepeatedBufferedFromTheStart) {
    TempDir dir;
    std::string content = pattern(8192);
    std::string path = dir.write("f", content);
    // Covers the negative offset, the start and an aligned place in the middle, because the retry
    // has to return to each of them.
    for (off_t offset : {off_t{-1}, off_t{0}, off_t{4096}}) {
        // The direct attempt moves the file position, then fails.
        TransferPlan plan;
        // The first call really reads 1024 bytes, then the second fails. A retry that did not go
        // back to the starting offset would miss those bytes.
        plan.reads = {1024, -EIO};
        MessageLog log;
        CoBuffer buffer;
        size_t bytesRead = 0;
        ASSERT_EQ(CoDirectIO::read(path.c_str(), buffer, bytesRead, offset), 0);
        size_t from = offset < 0 ? 0 : static_cast<size_t>(offset);
        EXPECT_EQ(bytesRead, content.size() - from);
        EXPECT_EQ(std::string(static_cast<char*>(buffer.getData()), bytesRead),
                  content.substr(from))
            << offset;
        EXPECT_TRUE(log.contains(
            std::string("Read failed (") + strerror(EIO) + ").  Retrying without Direct IO",
            CoMsg::DEBUGGING_LEVEL));
    }
}

// Direct I/O that could not be switched on is counted as on: a transfer the system
// refuses is made again buffered, as after a refusal of a true direct transfer.
TEST(CoDirectIO, ATransferWhoseDirectIOCouldNotBeSwitchedOnIsStillRetriedBuffered) {
    TempDir dir;
    const std::string content = pattern(4096);
    const std::string path = dir.write("f", content);
    CoBuffer block(4096, 512);
    std::memcpy(block.getData(), content.data(), content.size());
    const std::string written = dir.file("w");
    test::ChildResult child = test::runInChild([&] {
        // Makes fcntl fail, so switching direct I/O on does not work, while opening, reading and
        // writing still do.
        if (!test::failSyscalls({SYS_fcntl}, EPERM))
            return 2;
        MessageLog log;
        TransferPlan plan;
        // One refusal for the read and one for the write; the repeated calls are real and succeed.
        plan.reads = {-EIO};
        plan.writes = {-EINVAL};
        CoBuffer buffer;
        size_t bytesRead = 0;
        if (CoDirectIO::read(path.c_str(), buffer, bytesRead, 0) != 0 || bytesRead != 4096)
            return 3;
        if (CoDirectIO::write(written.c_str(), static_cast<const char*>(block.getData()), 4096,
                              false, CoDirectIO::DIO_ENABLE, false, 0) != 0)
            return 4;
        const std::string enable = std::string("Cannot enable direct I/O for file: '");
        return log.contains(enable + path + "' : " + strerror(EPERM) + " ") &&
                       log.contains(enable + written + "' : " + strerror(EPERM) + " ") &&
                       log.contains("Write failed (4096 bytes to " + written +
                                    ").Retrying without Direct IO")
                   ? 0
                   : 5;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
    // Read by the parent, where the system calls still work.
    EXPECT_EQ(TempDir::read(written), content);
}

TEST(CoDirectIO, FailedReadIsReported) {
    TempDir dir;
    std::string path = dir.write("f", pattern(100));
    TransferPlan plan;
    // Only one failure is planned and a second call would succeed. Getting ENOSPC back therefore
    // shows that this read was not repeated.
    plan.reads = {-ENOSPC};
    MessageLog log;
    char buffer[100];
    size_t bytesRead = 0;
    EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer, 100, bytesRead, 0), ENOSPC);
    EXPECT_TRUE(
        log.contains("Unable to read 100 bytes from '" + path + "' @ 0: " + strerror(ENOSPC),
                     CoMsg::ERROR_LEVEL));
}

TEST(CoDirectIO, WriteWithoutReplaceKeepsTheRestOfTheFile) {
    TempDir dir;
    std::string path = dir.write("f", "0123456789");
    // Two bytes at offset 0 overwrite "01", and two at offset 8 below overwrite "89"; the file is
    // neither cut nor made longer.
    EXPECT_EQ(CoDirectIO::write(path.c_str(), "ab", 2, false, CoDirectIO::DIO_AUTO, false, 0), 0);
    EXPECT_EQ(TempDir::read(path), "ab23456789");
    EXPECT_EQ(CoDirectIO::write(path.c_str(), "XY", 2, false, CoDirectIO::DIO_DISABLE, true, 8), 0);
    EXPECT_EQ(TempDir::read(path), "ab234567XY");

    EXPECT_EQ(CoDirectIO::write(path.c_str(), "new", 3, true, CoDirectIO::DIO_AUTO, true, 0), 0);
    EXPECT_EQ(TempDir::read(path), "new");
    // The temporary file used for a replacement has taken the target's name, so one entry remains.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});

    std::string zero = dir.file("zero");
    // Writing nothing still creates the file, and replacing with nothing, as below, empties an
    // existing one.
    EXPECT_EQ(CoDirectIO::write(zero.c_str(), "", 0, false, CoDirectIO::DIO_AUTO, false, 0), 0);
    EXPECT_EQ(::access(zero.c_str(), F_OK), 0);
    EXPECT_EQ(CoDirectIO::write(path.c_str(), "", 0, true, CoDirectIO::DIO_AUTO, false, 0), 0);
    EXPECT_EQ(TempDir::read(path), "");
}

TEST(CoDirectIO, NewFilesGetTheUsualModeAndReplacementKeepsItsOwnName) {
    TempDir dir;
    // Fixes the umask so that 0666 less 022 gives 0644 on any machine. It belongs to the process
    // and is set back at the end for the tests that follow.
    mode_t old = umask(022);
    std::string path = dir.file("f");
    EXPECT_EQ(CoDirectIO::write(path.c_str(), "x", 1, false, CoDirectIO::DIO_AUTO, false, 0), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(CoDirectIO::write(path.c_str(), "y", 1, true, CoDirectIO::DIO_AUTO, false, 0), 0);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // A replacement comes from a temporary file; the final mode must be the usual one and not that
    // file's.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    umask(old);
}

TEST(CoDirectIO, AlignedWriteGoesDirectAndUnalignedFallsBackBuffered) {
    TempDir dir;
    CoBuffer block(8192, 512);
    std::string content = pattern(8192);
    std::memcpy(block.getData(), content.data(), content.size());
    const char* data = static_cast<const char*>(block.getData());
    std::string path = dir.file("direct");
    {
        MessageLog log;
        EXPECT_EQ(CoDirectIO::write(path.c_str(), data, 8192, false, CoDirectIO::DIO_AUTO, true, 0),
                  0);
        // No warning and no "Retrying" means that the direct transfer went through, and was not
        // quietly made again buffered.
        EXPECT_TRUE(log.texts(CoMsg::WARNING_LEVEL).empty());
        for (const std::string& text : log.texts())
            EXPECT_EQ(text.find("Retrying"), std::string::npos) << text;
    }
    EXPECT_EQ(TempDir::read(path), content);

    MessageLog log;
    std::string unaligned = dir.file("unaligned");
    // DIO_ENABLE asks for direct I/O despite the 1000 bytes, which are not a multiple of 512. The
    // data has to arrive all the same, through the buffered retry.
    EXPECT_EQ(
        CoDirectIO::write(unaligned.c_str(), data, 1000, false, CoDirectIO::DIO_ENABLE, true, 0),
        0);
    EXPECT_EQ(TempDir::read(unaligned), content.substr(0, 1000));
    // macOS's cache switch takes any alignment: nothing fails there.
    if (!test::kMacOSXBodies) {
        EXPECT_TRUE(log.contains(
            "Write failed (1000 bytes to " + unaligned + ").Retrying without Direct IO",
            CoMsg::DEBUGGING_LEVEL));
    }
}

TEST(CoDirectIO, WritesAreCutIntoChunksOfTheConfiguredSize) {
    if (test::isTestChild()) {
        TempDir dir;
        std::string content = pattern(3 * 1048576 + 1);
        std::string path = dir.file("f");
        TransferPlan plan;
        EXPECT_EQ(CoDirectIO::write(path.c_str(), content.data(), content.size(), false,
                                    CoDirectIO::DIO_DISABLE, false, 0),
                  0);
        // 3 * 1048576 + 1 bytes make three full chunks and one of a single byte: the last chunk is
        // not padded. The data is unaligned, hence DIO_DISABLE above.
        EXPECT_EQ(plan.writeSizes, (std::vector<size_t>{1048576, 1048576, 1048576, 1}));
        EXPECT_EQ(TempDir::read(path), content);

        // Reads are cut the same way.
        std::vector<char> buffer(content.size());
        size_t bytesRead = 0;
        plan.reads = {-EINTR};
        EXPECT_EQ(CoDirectIO::read(path.c_str(), buffer.data(), buffer.size(), bytesRead, 0), 0);
        EXPECT_EQ(bytesRead, content.size());
        return;
    }
    // The setting has to be in the environment before the process starts, so the parent runs this
    // test again and only looks at the exit code.
    test::ChildResult child =
        test::runThisTest("CoDirectIO.WritesAreCutIntoChunksOfTheConfiguredSize",
                          {"ZK_DIO_OPTIMAL_CHUNK_SIZE=1048576"});
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

TEST(CoDirectIO, NonsenseSettingsKeepTheDefaults) {
    if (test::isTestChild()) {
        TempDir dir;
        std::string content = pattern(5000);
        std::string path = dir.file("f");
        TransferPlan plan;
        // Two interruptions need a third attempt, so the write succeeds only if the retry limit of
        // -3 was ignored.
        plan.writes = {-EINTR, -EINTR};
        EXPECT_EQ(CoDirectIO::write(path.c_str(), content.data(), content.size(), false,
                                    CoDirectIO::DIO_DISABLE, false, 0),
                  0);
        // The whole content goes out in one call, so the chunk size of 0 was not used either.
        EXPECT_EQ(plan.writeSizes.back(), 5000u);
        EXPECT_EQ(TempDir::read(path), content);
        return;
    }
    test::ChildResult child =
        test::runThisTest("CoDirectIO.NonsenseSettingsKeepTheDefaults",
                          {"ZK_DIO_OPTIMAL_CHUNK_SIZE=0", "ZK_DIO_MAX_CHUNK_WRITE_RETRIES=-3"});
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

TEST(CoDirectIO, PartialWritesGoOnWithoutUsingAttempts) {
    TempDir dir;
    std::string content = pattern(1000);
    std::string path = dir.file("f");
    TransferPlan plan;
    // Ten calls of 100 bytes complete the 1000 bytes; the last two entries stay unused. Short
    // writes are progress and must not be counted like failures.
    plan.writes = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    MessageLog log;
    EXPECT_EQ(CoDirectIO::write(path.c_str(), content.data(), content.size(), false,
                                CoDirectIO::DIO_DISABLE, false, 0),
              0);
    EXPECT_EQ(TempDir::read(path), content);
    EXPECT_TRUE(
        log.contains("Partially written chunk  (offset:0 written:100/1000 bytes to " + path + ").",
                     CoMsg::DEBUGGING_LEVEL));
}

TEST(CoDirectIO, WriteThatMakesNoProgressFailsAfterItsAttempts) {
    TempDir dir;
    std::string content = pattern(1000);
    std::string path = dir.file("f");
    TransferPlan plan;
    plan.writeAlways = 0;
    plan.writes = std::vector<ssize_t>(10, -EINTR);
    // Keeps interrupting after the list is used up, so a loop without a limit would never end, and
    // one with a higher limit would show more than ten calls.
    plan.writeAlways = -EINTR;
    MessageLog log;
    EXPECT_NE(CoDirectIO::write(path.c_str(), content.data(), content.size(), false,
                                CoDirectIO::DIO_DISABLE, false, 0),
              0);
    // Ten calls for the single chunk: this is the number of attempts without a setting from the
    // environment.
    EXPECT_EQ(plan.writeSizes.size(), 10u);
    EXPECT_TRUE(log.contains("Unable to write 1000 bytes to '" + path + "': " + strerror(EINTR),
                             CoMsg::ERROR_LEVEL));
}

TEST(CoDirectIO, FailedReplacementLeavesTheOldContentAndNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.write("frame", "old content");
    std::string content = pattern(4096);
    {
        TransferPlan plan;
        // Part of the new content is on disk when the space runs out. It must be in the temporary
        // file, not in the target.
        plan.writes = {1000, -ENOSPC};
        MessageLog log;
        EXPECT_EQ(CoDirectIO::write(path.c_str(), content.data(), content.size(), true,
                                    CoDirectIO::DIO_DISABLE, true, 0),
                  ENOSPC);
        EXPECT_TRUE(
            log.contains("Unable to write 4096 bytes to '" + path + "': " + strerror(ENOSPC),
                         CoMsg::ERROR_LEVEL));
    }
    EXPECT_EQ(TempDir::read(path), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"frame"});

    // A failing sync is reported, and the old content still stands.
    test::ChildResult child = test::runInChild([&] {
        // The writes succeed here and only the sync fails. It has to happen before the new file
        // takes the old name, or the old content would already be lost.
        if (!test::failSyscalls({SYS_fsync, SYS_fdatasync}, EIO))
            return 2;
        return CoDirectIO::write(path.c_str(), content.data(), content.size(), true,
                                 CoDirectIO::DIO_AUTO, true, 0) == EIO
                   ? 0
                   : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
    EXPECT_EQ(TempDir::read(path), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"frame"});
}

TEST(CoDirectIO, SyncIsMadeAndCheckedForDirectWritesToo) {
    TempDir dir;
    CoBuffer block(4096, 512);
    std::memset(block.getData(), 'd', 4096);
    std::string path = dir.file("f");
    // A direct write bypasses the page cache but does not replace the sync, so the failure must
    // come back for each of the three settings.
    for (auto flag : {CoDirectIO::DIO_ENABLE, CoDirectIO::DIO_AUTO, CoDirectIO::DIO_DISABLE}) {
        test::ChildResult child = test::runInChild([&] {
            if (!test::failSyscalls({SYS_fsync, SYS_fdatasync}, EIO))
                return 2;
            return CoDirectIO::write(path.c_str(), static_cast<const char*>(block.getData()), 4096,
                                     false, flag, true, 0) == EIO
                       ? 0
                       : 1;
        });
        EXPECT_EQ(child.exitCode(), 0) << flag << child.out << child.err;
    }
}

TEST(CoDirectIO, NewFileIsNeverCreatedThroughADanglingLink) {
    TempDir dir;
    TempDir elsewhere;
    std::string target = elsewhere.file("planted");
    std::string link = dir.file("frame");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The name exists as a link but its target does not. Creating the file through it would put
    // data in a directory the caller did not name, so the write has to fail.
    EXPECT_NE(CoDirectIO::write(link.c_str(), "x", 1, false, CoDirectIO::DIO_AUTO, false, 0), 0);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    // An existing file reached through a link is written as before.
    std::string real = elsewhere.write("real", "abc");
    std::string toReal = dir.file("to-real");
    ASSERT_EQ(::symlink(real.c_str(), toReal.c_str()), 0);
    EXPECT_EQ(CoDirectIO::write(toReal.c_str(), "X", 1, false, CoDirectIO::DIO_AUTO, false, 0), 0);
    EXPECT_EQ(TempDir::read(real), "Xbc");
}

TEST(CoDirectIO, CopyKeepsModeAndContentAndNeverReplaces) {
    TempDir from;
    // /dev/shm is usually a file system of its own in memory, so source and target are then on
    // different ones and the content has to be transferred.
    TempDir to("/dev/shm");
    // An empty file, a single byte, a multiple of 512 and a larger size that is not one.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{70000}}) {
        std::string content = pattern(size);
        std::string source = from.write("s" + std::to_string(size), content);
        ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
        std::string target = to.file("t" + std::to_string(size));
        ASSERT_EQ(CoDirectIO::copyFile(source.c_str(), target.c_str()), 0) << size;
        EXPECT_EQ(TempDir::read(target), content) << size;
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
    std::string existing = to.write("existing", "keep me");
    // The copy reports the existing file and leaves it alone; replacing is left to the caller.
    EXPECT_EQ(CoDirectIO::copyFile(from.file("s1").c_str(), existing.c_str()), EEXIST);
    EXPECT_EQ(TempDir::read(existing), "keep me");
}

// A FIFO (or a device) has no end to copy to: the copy refuses it at once rather than
// wait for a writer that may never come.
TEST(CoDirectIO, CopyRefusesWhatIsNotAFileWithoutBlocking) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* source : {fifo.c_str(), "/dev/null"}) {
        std::string target = dir.file("copy");
        // Opening a FIFO for reading normally waits for a writer. The child has a time limit, so a
        // copy that blocks fails this test instead of stopping the whole run.
        test::ChildResult child = test::runInChild(
            [&] { return CoDirectIO::copyFile(source, target.c_str()) == EINVAL ? 0 : 1; }, 10000);
        EXPECT_FALSE(child.timedOut) << source;
        EXPECT_EQ(child.exitCode(), 0) << source << child.err;
        // The source is refused before a target is created, so no empty file is left.
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << source;
    }
}

// The new content goes to a temporary file beside the target first: a target that is
// valid must not fail because that name is longer.
TEST(CoDirectIO, ReplacingAndCopyingWorkUpToTheLongestPath) {
    TempDir from;
    std::string source = from.write("source", "copied");
    // The longest valid path, one 20 characters shorter and one well below the limit. A temporary
    // name that adds characters would be too long for the first, may or may not fit for the
    // second, and has ample room with the third.
    for (size_t length : {size_t{PATH_MAX - 1}, size_t{PATH_MAX - 21}, size_t{PATH_MAX - 200}}) {
        TempDir dir;
        std::string path = dir.deepPath(length);
        ASSERT_EQ(path.size(), length);
        EXPECT_EQ(CoDirectIO::write(path.c_str(), "old", 3, false, CoDirectIO::DIO_AUTO, false, 0),
                  0);
        EXPECT_EQ(CoDirectIO::write(path.c_str(), "new", 3, true, CoDirectIO::DIO_AUTO, true, 0), 0)
            << length;
        EXPECT_EQ(TempDir::read(path), "new") << length;
        // The copy needs a free name, since it does not replace an existing file.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        EXPECT_EQ(CoDirectIO::copyFile(source.c_str(), path.c_str()), 0) << length;
        EXPECT_EQ(TempDir::read(path), "copied") << length;
    }
}

}  // namespace
}  // namespace Vantle
