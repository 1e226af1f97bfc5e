// The macOS preallocation, file-system table, cache switch and aligned blocks, against the
// stand-in's F_PREALLOCATE and F_NOCACHE and file systems presented through the
// detection seam.
#include "CoFileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "BufferAllocator.h"
#include "CoBuffer.h"
#include "CoDirectIO.h"
#include "CoException.h"
#include "CoSystem.h"
#include "FileTestSupport.h"
#include "MacOSXStandIn.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using P = CoFileIO::Preallocator;
using test::FakeFileSystem;
using test::MessageLog;
using test::TempDir;

// The statfs type numbers of macOS.
constexpr unsigned long kNfs = 2;
// The tests expect 17 and 23 both to come out as FS_HFS, so a change to the detection has to keep
// the two numbers together.
constexpr unsigned long kHfs = 17;
constexpr unsigned long kHfsOld = 23;
constexpr unsigned long kApfs = 24;

class MacFiles : public ::testing::Test {
protected:
    void SetUp() override { macosxStandIn::reset(); }
    void TearDown() override { macosxStandIn::reset(); }
};

// A pair without a routine is reported as a null pointer, so callers must check before calling.
// METHOD_NONE has a routine even for an unknown file system, while F_PREALLOCATE is refused on
// FS_UNKNOWN: the file system must be settled before that method can be used.
TEST_F(MacFiles, RoutineTableOffersPreallocationOnHfsAndApfsOnly) {
    const struct {
        P::Method method;
        P::FileSystem fileSystem;
        bool routine;
    } cases[] = {
        {P::METHOD_NONE, P::FS_UNKNOWN, true},
        {P::METHOD_NONE, P::FS_APFS, true},
        {P::METHOD_F_PREALLOCATE, P::FS_HFS, true},
        {P::METHOD_F_PREALLOCATE, P::FS_APFS, true},
        {P::METHOD_F_PREALLOCATE, P::FS_GENERIC, false},
        {P::METHOD_F_PREALLOCATE, P::FS_NFS, false},
        {P::METHOD_F_PREALLOCATE, P::FS_XFS, false},
        {P::METHOD_F_PREALLOCATE, P::FS_UNKNOWN, false},
        {P::METHOD_FALLOCATE, P::FS_HFS, false},
        {P::METHOD_FALLOCATE, P::FS_GENERIC, false},
        {P::METHOD_RESERVE, P::FS_XFS, false},
        {P::METHOD_INVALID, P::FS_APFS, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P::getPreallocateFunct(c.method, c.fileSystem) != nullptr, c.routine)
            << P::getMethodStr(c.method) << " on " << P::getFileSystemStr(c.fileSystem);
    std::string error;
    // The METHOD_NONE routine reports success without needing a stream, which is why a null one
    // may be passed here.
    EXPECT_TRUE(P::getPreallocateFunct(P::METHOD_NONE, P::FS_UNKNOWN)(nullptr, 0, 10, error));
}

// Numbers other than the four named constants must give FS_GENERIC and not FS_UNKNOWN, which is
// kept for a lookup that failed. The cases 0 and 26 both take this way.
TEST_F(MacFiles, FileSystemsAreToldApartByTheirTypeNumber) {
    TempDir dir;
    const std::string file = dir.write("f", "x");
    const struct {
        unsigned long type;
        P::FileSystem expected;
    } cases[] = {
        {kNfs, P::FS_NFS},       {kHfs, P::FS_HFS},           {kHfsOld, P::FS_HFS},
        {kApfs, P::FS_APFS},     {0, P::FS_GENERIC},          {26, P::FS_GENERIC},
        {0x6969, P::FS_GENERIC}, {0x58465342, P::FS_GENERIC},
    };
    for (const auto& c : cases) {
        // The fake lives for one pass of the loop, so each type number is presented alone. The
        // path and the open stream are then asked in turn and must agree.
        FakeFileSystem fake(dir.path(), c.type);
        // A new log for each case ties a stray message to its type number. The front() in the
        // failure text below is evaluated only when the check fails, and then the list is not
        // empty.
        MessageLog log;
        EXPECT_EQ(P::findFileSystem(CoFilePath(file)), c.expected) << c.type;
        FILE* stream = std::fopen(file.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(P::findFileSystem(stream), c.expected) << c.type;
        std::fclose(stream);
        // Every number is an answer on macOS: nothing to note.
        EXPECT_TRUE(log.texts().empty()) << c.type << ": " << log.texts().front();
    }
}

// The lookup goes up one level only: "not-yet" is answered by its existing directory, but
// "missing/file" has no directory to ask, so it gives FS_UNKNOWN and a warning that carries the
// errno text.
TEST_F(MacFiles, AFileNotYetMadeIsOnItsDirectorysFileSystem) {
    TempDir dir;
    FakeFileSystem apfs(dir.path(), kApfs);
    EXPECT_EQ(P::findFileSystem(CoFilePath(dir.file("not-yet"))), P::FS_APFS);
    MessageLog log;
    const std::string lost = dir.file("missing/file");
    EXPECT_EQ(P::findFileSystem(CoFilePath(lost)), P::FS_UNKNOWN);
    EXPECT_TRUE(log.contains(
        "Could not determine file system type for '" + lost + "': " + std::strerror(ENOENT) + ".",
        CoMsg::WARNING_LEVEL));
}

TEST_F(MacFiles, PreallocationAsksForContiguousSpaceAfterThePhysicalEnd) {
    TempDir dir;
    const std::string path = dir.write("media", std::string(1000, 'm'));
    FakeFileSystem apfs(dir.path(), kApfs);
    // No openFile comes first: preallocate has to open the file itself, and in a way that keeps
    // the 1000 bytes checked at the end.
    CoFileIO file(path);
    P preallocator{CoFilePath(path)};
    EXPECT_EQ(preallocator.getFileSystem(), P::FS_APFS);
    EXPECT_EQ(preallocator.getMethod(), P::METHOD_F_PREALLOCATE);
    file.preallocate(4096, 1 << 20, preallocator);
    std::vector<macosxStandIn::PreallocateRequest> requests = macosxStandIn::preallocateRequests();
    // This has to be fatal, since requests[0] would reach past the end of an empty vector.
    ASSERT_EQ(requests.size(), 1u);
    const fstore_t& store = requests[0].store;
    EXPECT_EQ(store.fst_flags, 6u);
    EXPECT_EQ(store.fst_posmode, 3);
    // Offset and length arrive as they were passed to preallocate, 4096 and 1048576.
    // fst_bytesalloc is the field the system fills in, so it must go in as zero.
    EXPECT_EQ(store.fst_offset, 4096);
    EXPECT_EQ(store.fst_length, 1 << 20);
    EXPECT_EQ(store.fst_bytesalloc, 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The requested range ends far beyond byte 1000, yet only space is asked for: a reader must
    // not see the file grow.
    EXPECT_EQ(info.st_size, 1000) << "the size stays";
    file.closeFile();
    EXPECT_EQ(TempDir::read(path), std::string(1000, 'm'));
}

TEST_F(MacFiles, ElsewhereThePreallocatorFallsBackToNone) {
    TempDir dir;
    const std::string path = dir.write("media", "m");
    for (unsigned long type : {0ul, kNfs}) {
        FakeFileSystem other(dir.path(), type);
        P preallocator{CoFilePath(path)};
        EXPECT_EQ(preallocator.getMethod(), P::METHOD_NONE) << type;
        CoFileIO file(path);
        file.preallocate(0, 1 << 20, preallocator);
    }
    EXPECT_TRUE(macosxStandIn::preallocateRequests().empty());
}

TEST_F(MacFiles, AFailedPreallocationThrowsItsReasonAfterAWarning) {
    TempDir dir;
    const std::string path = dir.write("media", "m");
    FakeFileSystem hfs(dir.path(), kHfs);
    // The failure is set before preallocate runs, so that its request meets ENOSPC as on a full
    // disk.
    macosxStandIn::failCall(macosxStandIn::Call::Preallocate, ENOSPC);
    CoFileIO file(path);
    MessageLog log;
    try {
        file.preallocate(0, 1 << 20, P{CoFilePath(path)});
        // ADD_FAILURE, unlike FAIL, does not leave the test, so the log and the routine are still
        // checked when no exception comes.
        ADD_FAILURE() << "no exception";
    } catch (const CoException& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
    }
    EXPECT_TRUE(
        log.contains(std::string("Could not preallocate space: ") + std::strerror(ENOSPC) + ".",
                     CoMsg::WARNING_LEVEL));
    std::string error;
    CoFileIO::PreallocateFunct routine = P::getPreallocateFunct(P::METHOD_F_PREALLOCATE, P::FS_HFS);
    // Called directly, the routine does not throw: it returns false and leaves the reason in
    // error. Turning that into a warning and an exception is the work of preallocate. A null
    // stream counts as a bad descriptor, hence EBADF.
    EXPECT_FALSE(routine(nullptr, 0, 1, error));
    EXPECT_EQ(error, std::strerror(EBADF));
}

TEST_F(MacFiles, DirectReadsSwitchTheCacheOffAndGoOnWhenTheSwitchFails) {
    TempDir dir;
    const std::string content(8192, 'd');
    const std::string path = dir.write("direct", content);
    CoBuffer block(8192, 512);
    char* buffer = static_cast<char*>(block.getData());
    size_t got = 0;
    // The result is an errno-like code with 0 for success; the number of bytes read comes back
    // through got.
    ASSERT_EQ(CoDirectIO::read(path.c_str(), buffer, 8192, got, 0), 0);
    EXPECT_EQ(std::string(buffer, got), content);
    // One request with true is expected for the whole read, so the cache is not switched back on
    // afterwards.
    EXPECT_EQ(macosxStandIn::noCacheRequests(), std::vector<bool>{true});

    macosxStandIn::failCall(macosxStandIn::Call::NoCache, EINVAL);
    MessageLog log;
    // Clearing the buffer keeps the second comparison from passing on bytes left by the first
    // read.
    std::memset(buffer, 0, 8192);
    // A refused switch costs only speed, so the read must still return 0 with the full content and
    // leave no more than a debugging message.
    ASSERT_EQ(CoDirectIO::read(path.c_str(), buffer, 8192, got, 0), 0);
    EXPECT_EQ(std::string(buffer, got), content);
    EXPECT_TRUE(log.contains(
        "Cannot enable direct I/O for file: '" + path + "' : " + std::strerror(EINVAL) + " ",
        CoMsg::DEBUGGING_LEVEL));
}

// An alignment the system would refuse is raised to one it takes: 24 is no power of two and
// becomes 32, and 3 is held to at least the size of a pointer. Zero asks for page alignment.
TEST_F(MacFiles, BlocksAreAlignedToWhatTheSystemAccepts) {
    BufferAllocator* allocator = BufferAllocator::getInstance();
    const struct {
        size_t alignment;
        size_t expected;
    } cases[] = {
        {0, CoSystem::getPageSize()}, {512, 512}, {3, sizeof(void*)}, {24, 32}, {4096, 4096}};
    for (const auto& c : cases) {
        void* block = allocator->allocate(100, c.alignment, true);
        ASSERT_NE(block, nullptr) << c.alignment;
        // The remainder test sets a lower bound: a block that happens to be aligned more strictly
        // passes too.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.expected, 0u) << c.alignment;
        allocator->free(block);
    }
}

}  // namespace
}  // namespace Vantle
