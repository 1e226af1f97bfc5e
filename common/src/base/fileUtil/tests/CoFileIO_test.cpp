/*
 * Drives CoFileIO against real temporary files, pipes, /dev/full and a child process, and then the
 * Preallocator that decides how it reserves space. Failures are checked in two places: the
 * exception, with the errno text in what() and the context in expertData(), and the message log,
 * where a destructor or a detection that cannot throw leaves its report. A Preallocator pairs a
 * method with a file system, and the pair selects the routine that preallocate runs.
 * FakeFileSystem and MessageLog must be in place before the call they are to influence or record.
 * Tests bound to Linux routines or numbers skip themselves when the macOS bodies are built in.
 */
#include "CoFileIO.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ChildProcess.h"
#include "CoException.h"
#include "FileTestSupport.h"
#include "PlatformBodies.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::FakeFileSystem;
using test::MessageLog;
using test::TempDir;
using Preallocator = CoFileIO::Preallocator;

// The expert data names the operation and the path, while what() holds only the reason, so tests
// compare the two separately.
std::string details(const CoException& e) {
    return e.expertData();
}

TEST(CoFileIO, OpeningAMissingFileThrowsWithPathAndModeAndStaysClosed) {
    TempDir dir;
    CoFileIO file(dir.file("missing").c_str());
    try {
        file.openFile("r");
        FAIL() << "no exception";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), strerror(ENOENT));
        EXPECT_EQ(details(e), "Could not open \"" + dir.file("missing") + "\" (flags:r)");
    }
    EXPECT_FALSE(file.isOpen());
    // The underscored form reports the same failure as a returned errno value instead of an
    // exception.
    EXPECT_EQ(file._openFile("r"), ENOENT);
}

// The writes build "abcdef 42 x\n!": "abc" takes offsets 0 to 2, "def " offsets 3 to 6, and the
// number starts at 7. The later seeks and reads depend on these positions.
TEST(CoFileIO, WritesReadsSeeksAndScansThroughTheStream) {
    TempDir dir;
    CoFileIO file(dir.path().c_str(), "data.txt");
    file.openFile("w+");
    EXPECT_EQ(file.write(std::string("abc")), 3u);
    file.putStr("def ");
    EXPECT_EQ(file.print("%d %s\n", 42, "x"), 5);
    EXPECT_EQ(file.putChar('!'), '!');
    file.flushFile();
    // C requires a flush or a reposition between writing and reading on an update stream, so the
    // read below depends on this step as well as on the position.
    file.seek(0);
    // Three bytes are read into four zeroed ones, which leaves the terminator that the string
    // comparison needs.
    char head[4] = {};
    EXPECT_EQ(file.read(head, 1, 3), 3u);
    EXPECT_STREQ(head, "abc");
    EXPECT_EQ(file.getChar(), 'd');
    file.seek(7);
    int number = 0;
    char word[8] = {};
    // The width 7 leaves room for the terminator in word[8]. Scanning stops before the newline, so
    // the next getChar returns it.
    EXPECT_EQ(file.scan("%d %7s", &number, word), 2);
    EXPECT_EQ(number, 42);
    EXPECT_STREQ(word, "x");
    EXPECT_EQ(file.getChar(), '\n');
    EXPECT_EQ(file.getChar(), '!');
    EXPECT_EQ(file.getChar(), EOF);
    EXPECT_EQ(file.read(head, 1, 3), 0u);  // the end of the file is no error
    file.closeFile();
    EXPECT_EQ(TempDir::read(dir.file("data.txt")), "abcdef 42 x\n!");
}

// The stream is open for reading only, so the C library refuses both writes, and each refusal must
// surface as an exception instead of a short count.
TEST(CoFileIO, StreamErrorsThrowWithTheErrnoText) {
    TempDir dir;
    CoFileIO file(dir.write("ro", "content").c_str());
    file.openFile("r");
    EXPECT_THROW(file.write(std::string("x")), CoException);
    EXPECT_THROW(file.putChar('x'), CoException);
    try {
        // The largest unsigned value becomes negative as a file offset, which makes the seek fail.
        // The message must still show the number as the caller gave it, unsigned.
        file.seek(~0ull);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        EXPECT_EQ(details(e),
                  "Could not seek to " + std::to_string(~0ul) + " in \"" + dir.file("ro") + "\"");
    }
}

// Each member has to check for a stream first, because passing a null FILE* to the C library is
// undefined. Closing is the exception: with nothing open it does nothing.
TEST(CoFileIO, StreamMembersWithoutAStreamThrowInsteadOfReachingTheCLibrary) {
    CoFileIO file("/nonexistent/never-opened");
    char buffer[4];
    EXPECT_THROW(file.read(buffer, 1, 4), CoException);
    EXPECT_THROW(file.getChar(), CoException);
    EXPECT_THROW(file.flushFile(), CoException);
    EXPECT_THROW(file.lock(), CoException);
    EXPECT_NO_THROW(file.closeFile());
}

// A stream handed in through setFilePtr stays the caller's property. The object also drops its
// path, since "some/path" does not describe the foreign stream.
TEST(CoFileIO, ForeignStreamIsUsedButNeverClosed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* foreign = fdopen(fds[1], "w");
    ASSERT_NE(foreign, nullptr);
    {
        CoFileIO file("some/path");
        file.setFilePtr(foreign);
        EXPECT_EQ(file.path(), "");
        file.putStr("hi");
        file.flushFile();
    }
    EXPECT_EQ(fputs("!", foreign), 1);  // still open after the object went
    // The close succeeds only because the object left the stream alone, and it pushes the buffered
    // "!" into the pipe ahead of the read below.
    EXPECT_EQ(fclose(foreign), 0);
    char got[4] = {};
    // All three bytes are in the pipe by now, so a single read gets them, and the fourth byte of
    // got remains as terminator.
    EXPECT_EQ(::read(fds[0], got, sizeof got), 3);
    EXPECT_STREQ(got, "hi!");
    close(fds[0]);
}

// The move must leave the source without a stream. Otherwise both destructors would close the same
// FILE*.
TEST(CoFileIO, MovedObjectTakesPathAndStream) {
    TempDir dir;
    CoFileIO source(dir.file("m").c_str());
    source.openFile("w");
    CoFileIO moved(std::move(source));
    EXPECT_EQ(moved.path(), dir.file("m"));
    EXPECT_TRUE(moved.isOpen());
    EXPECT_FALSE(source.isOpen());  // NOLINT: the moved-from state is the point
    moved.putStr("kept");
    moved.closeFile();
    EXPECT_EQ(TempDir::read(dir.file("m")), "kept");
}

TEST(CoFileIO, LostBufferedWritesAreReportedByCloseAndByTheDestructor) {
    // /dev/full takes the open and refuses the data when the buffer is flushed.
    CoFileIO file("/dev/full");
    // The open succeeds and the short text only reaches the stdio buffer, so closing is the first
    // moment at which ENOSPC can show.
    file.openFile("w");
    file.putStr("buffered");
    try {
        file.closeFile();
        FAIL() << "a close that lost data succeeded";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), strerror(ENOSPC));
        EXPECT_EQ(details(e), "Could not close \"/dev/full\"");
    }
    // A failed close still gives up the stream: after fclose the FILE* may not be used again,
    // whatever it returned.
    EXPECT_FALSE(file.isOpen());

    // A destructor has no caller to throw to, so the same loss has to end up as an error in the
    // log. The inner block ends the object's life before the log is checked.
    MessageLog log;
    {
        CoFileIO dropped("/dev/full");
        dropped.openFile("w");
        dropped.putStr("buffered");
    }
    EXPECT_TRUE(log.contains(std::string("Could not close \"/dev/full\": ") + strerror(ENOSPC),
                             CoMsg::ERROR_LEVEL));
}

TEST(CoFileIO, ReopeningReportsTheLostWritesOfTheOldStream) {
    CoFileIO file("/dev/full");
    file.openFile("w");
    file.putStr("buffered");
    // Opening again closes the old stream first. Its ENOSPC is returned, and no new stream is
    // opened, so the caller cannot miss the lost data.
    EXPECT_EQ(file._openFile("w"), ENOSPC);
    EXPECT_FALSE(file.isOpen());
}

TEST(CoFileIO, WholeFileReadsGiveRawBytesOrATerminatedText) {
    TempDir dir;
    // The explicit length 3 matters: built from the literal alone, the string would stop at the
    // zero byte after "a".
    CoFileIO file(dir.write("three", std::string("a\0b", 3)).c_str());
    std::string raw = file.openAndReadRawBuffer();
    EXPECT_EQ(raw, std::string("a\0b", 3));
    // The text form adds one zero byte after the content, so 3 bytes become a string of size 4. It
    // can follow the raw read directly because each whole-file read opens and closes the file
    // itself.
    std::string text = file.openAndReadASCIIFile();
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[3], '\0');
    EXPECT_FALSE(file.isOpen());

    CoFileIO empty(dir.write("empty", "").c_str());
    EXPECT_EQ(empty.openAndReadRawBuffer(), "");
    // An empty file still gets its terminator, so the text form is never an empty string and its
    // data can be handed on as C text.
    EXPECT_EQ(empty.openAndReadASCIIFile(), std::string(1, '\0'));

    CoFileIO missing(dir.file("none").c_str());
    EXPECT_THROW(missing.openAndReadRawBuffer(), CoException);
}

TEST(CoFileIO, FileShorterThanItsSizeGivesWhatWasReadNotAZeroTail) {
    // A kernel attribute file claims a page and holds a few bytes, like a file that
    // shrank between measuring and reading.
    CoFileIO file("/sys/devices/system/cpu/online");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    std::string content = file.openAndReadRawBuffer();
    // The check is fatal because the test means nothing unless the size from stat exceeds what can
    // be read.
    ASSERT_LT(content.size(), static_cast<size_t>(info.st_size));
    EXPECT_EQ(content.find('\0'), std::string::npos);
    EXPECT_EQ(content.back(), '\n');
    std::string text = file.openAndReadASCIIFile();
    // The terminator follows the bytes really read, not the size measured beforehand: n bytes of
    // content give n + 1.
    EXPECT_EQ(text.size(), content.size() + 1);
}

TEST(CoFileIO, AdvisoryLockExcludesOtherProcessesUntilUnlocked) {
    TempDir dir;
    std::string path = dir.write("locked", "x");
    CoFileIO file(path.c_str());
    file.openFile("r");
    file.lock();
    // The child opens the file anew because flock belongs to the open file description; an
    // inherited descriptor would share the parent's lock. LOCK_NB makes it fail at once instead of
    // waiting. Exit code 0 means the lock was obtained, 1 that another holds it, 2 another error.
    auto tryLock = [&] {
        return test::runInChild([&] {
            int fd = ::open(path.c_str(), O_RDONLY);
            return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 2);
        });
    };
    EXPECT_EQ(tryLock().exitCode(), 1);
    file.unlock();
    // The child's own lock disappears with its exit, so nothing needs to be released here.
    EXPECT_EQ(tryLock().exitCode(), 0);
}

// Without a stream, preallocate opens the file itself. An existing file must not be truncated by
// that, and a missing one has to be created.
TEST(CoFileIO, PreallocatingWithoutAStreamKeepsAnExistingFilesContent) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir dir;
    std::string path = dir.write("frames", "precious");
    {
        CoFileIO file(path.c_str());
        file.preallocate(0, 1 << 20, Preallocator(CoFilePath(path)));
        EXPECT_TRUE(file.isOpen());
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Unlike a reservation, this method extends the file: 8 bytes become 1048576, and the added
    // part reads as zeros.
    EXPECT_EQ(info.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes, so at least 2048 of them show that the space is really
    // allocated and not a hole.
    EXPECT_GE(info.st_blocks * 512, 1 << 20);
    EXPECT_EQ(TempDir::read(path).substr(0, 8), "precious");

    CoFileIO fresh(dir.file("new").c_str());
    // The pair is given without a known file system, on a file that does not exist yet. The result
    // is a file of 4096 zero bytes.
    fresh.preallocate(0, 4096,
                      Preallocator(Preallocator::METHOD_FALLOCATE, Preallocator::FS_UNKNOWN));
    fresh.closeFile();
    EXPECT_EQ(TempDir::read(dir.file("new")), std::string(4096, '\0'));
}

// An ordinary creating open follows a link and would make the file at its target, in a directory
// the caller never named. METHOD_NONE reserves nothing, so the exception can only come from
// opening.
TEST(CoFileIO, PreallocatingNeverCreatesAFileThroughADanglingLink) {
    TempDir dir;
    TempDir elsewhere;
    std::string target = elsewhere.file("planted");
    std::string link = dir.file("frames");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    CoFileIO file(link.c_str());
    EXPECT_THROW(file.preallocate(
                     0, 4096, Preallocator(Preallocator::METHOD_NONE, Preallocator::FS_GENERIC)),
                 CoException);
    // The exception alone is not enough: the target must still be absent afterwards.
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(Preallocator, NamesParseInAnyCaseAndOthersWarn) {
    EXPECT_EQ(Preallocator::getMethodFromStr("reserve"), Preallocator::METHOD_RESERVE);
    EXPECT_EQ(Preallocator::getMethodFromStr("FALLOCATE"), Preallocator::METHOD_FALLOCATE);
    EXPECT_EQ(Preallocator::getMethodFromStr("none"), Preallocator::METHOD_NONE);
    EXPECT_EQ(Preallocator::getFileSystemFromStr("xfs"), Preallocator::FS_XFS);
    EXPECT_EQ(Preallocator::getFileSystemFromStr("smb/cifs"), Preallocator::FS_SMB_CIFS);
    EXPECT_EQ(Preallocator::getFileSystemFromStr("hfs/hfs plus"), Preallocator::FS_HFS);
    EXPECT_STREQ(Preallocator::getMethodStr(Preallocator::METHOD_F_PREALLOCATE), "F_Preallocate");
    EXPECT_STREQ(Preallocator::getFileSystemStr(Preallocator::FS_APFS), "APFS");
    // A value outside the enumeration gives an empty string, not a null pointer, so the result can
    // be printed or streamed without a check. FS_UNKNOWN is treated the same way.
    EXPECT_STREQ(Preallocator::getMethodStr(static_cast<Preallocator::Method>(9)), "");
    EXPECT_STREQ(Preallocator::getFileSystemStr(Preallocator::FS_UNKNOWN), "");

    MessageLog log;
    EXPECT_EQ(Preallocator::getMethodFromStr("fast"), Preallocator::METHOD_INVALID);
    // "Invalid" and "Unknown" lead to the same values as an unrecognised name, so a caller cannot
    // tell the two cases apart by the result.
    EXPECT_EQ(Preallocator::getMethodFromStr("Invalid"), Preallocator::METHOD_INVALID);
    EXPECT_EQ(Preallocator::getFileSystemFromStr("ext4"), Preallocator::FS_UNKNOWN);
    EXPECT_EQ(Preallocator::getFileSystemFromStr("Unknown"), Preallocator::FS_UNKNOWN);
    EXPECT_TRUE(
        log.contains("Invalid media preallocation type string 'fast'", CoMsg::WARNING_LEVEL));
    EXPECT_TRUE(log.contains("Invalid file system type string 'ext4'", CoMsg::WARNING_LEVEL));

    Preallocator preallocator(Preallocator::METHOD_NONE, Preallocator::FS_GENERIC);
    preallocator.setMethod("Reserve");
    preallocator.setFileSystem("NFS");
    EXPECT_STREQ(preallocator.getMethodStr(), "Reserve");
    EXPECT_STREQ(preallocator.getFileSystemStr(), "NFS");
    // The setters take any pair of known names. Whether a routine exists for Reserve on NFS is
    // answered only by isSupported.
    EXPECT_FALSE(preallocator.isSupported());
}

// Fallocate is offered even on NFS, while Reserve needs XFS: the same method gives null for
// FS_GENERIC. F_Preallocate has no routine here.
TEST(Preallocator, LinuxRoutinesByMethodAndFileSystem) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    using P = Preallocator;
    EXPECT_NE(P::getPreallocateFunct(P::METHOD_NONE, P::FS_UNKNOWN), nullptr);
    EXPECT_NE(P::getPreallocateFunct(P::METHOD_FALLOCATE, P::FS_NFS), nullptr);
    EXPECT_EQ(P::getPreallocateFunct(P::METHOD_RESERVE, P::FS_GENERIC), nullptr);
    EXPECT_NE(P::getPreallocateFunct(P::METHOD_RESERVE, P::FS_XFS), nullptr);
    EXPECT_EQ(P::getPreallocateFunct(P::METHOD_F_PREALLOCATE, P::FS_XFS), nullptr);
    EXPECT_EQ(P::getPreallocateFunct(P::METHOD_INVALID, P::FS_XFS), nullptr);
    std::string error;
    EXPECT_TRUE(P::getPreallocateFunct(P::METHOD_NONE, P::FS_GENERIC)(nullptr, 0, 1, error));
}

TEST(Preallocator, ChoosesReserveOnXfsAndFallocateElsewhere) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir ext4;
    // /dev/shm gives a second real file system, so the default choice is checked on more than the
    // one that holds the temporary directory.
    TempDir tmpfs("/dev/shm");
    EXPECT_EQ(Preallocator(CoFilePath(ext4.path())).getMethod(), Preallocator::METHOD_FALLOCATE);
    EXPECT_EQ(Preallocator(CoFilePath(ext4.path())).getFileSystem(), Preallocator::FS_GENERIC);
    EXPECT_EQ(Preallocator(CoFilePath(tmpfs.path())).getMethod(), Preallocator::METHOD_FALLOCATE);

    // The fake comes after the real checks because it covers the same directory. From here on the
    // directory counts as XFS, and a file not yet made takes that answer.
    FakeFileSystem xfs(ext4.path(), FakeFileSystem::kXfs);
    Preallocator onXfs{CoFilePath(ext4.file("not-yet"))};
    EXPECT_EQ(onXfs.getFileSystem(), Preallocator::FS_XFS);
    EXPECT_EQ(onXfs.getMethod(), Preallocator::METHOD_RESERVE);
}

TEST(Preallocator, FileSystemDetectionByMagicOfPathOrStream) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir dir;
    struct Case {
        unsigned long magic;
        Preallocator::FileSystem kind;
    };
    // SMB and CIFS carry different numbers but share one FileSystem value, so both must be listed
    // in the detection.
    const Case cases[] = {
        {FakeFileSystem::kXfs, Preallocator::FS_XFS},
        {FakeFileSystem::kNfs, Preallocator::FS_NFS},
        {FakeFileSystem::kSmb, Preallocator::FS_SMB_CIFS},
        {FakeFileSystem::kCifs, Preallocator::FS_SMB_CIFS},
        {0xEF53, Preallocator::FS_GENERIC},
    };
    std::string path = dir.write("f", "x");
    for (const Case& c : cases) {
        FakeFileSystem fake(dir.path(), c.magic);
        EXPECT_EQ(Preallocator::findFileSystem(CoFilePath(path)), c.kind) << std::hex << c.magic;
        FILE* stream = fopen(path.c_str(), "r");
        EXPECT_EQ(Preallocator::findFileSystem(stream), c.kind) << std::hex << c.magic;
        fclose(stream);
    }
}

// No fake is used: the number comes from the file system that really holds the temporary
// directory. It is logged in hexadecimal without a prefix, and the answer is still FS_GENERIC,
// since only special treatment depends on knowing the type.
TEST(Preallocator, UnknownMagicIsGenericWithADebugNote) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir dir;
    MessageLog log;
    EXPECT_EQ(Preallocator::findFileSystem(CoFilePath(dir.path())), Preallocator::FS_GENERIC);
    EXPECT_TRUE(log.contains("Unknown file system type: ef53", CoMsg::DEBUGGING_LEVEL));
}

TEST(Preallocator, MissingFileIsDetectedByItsDirectoryAndAMissingDirectoryIsUnknown) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    TempDir dir;
    FakeFileSystem xfs(dir.path(), FakeFileSystem::kXfs);
    EXPECT_EQ(Preallocator::findFileSystem(CoFilePath(dir.file("later"))), Preallocator::FS_XFS);

    MessageLog log;
    std::string lost = dir.file("no-dir/later");
    EXPECT_EQ(Preallocator::findFileSystem(CoFilePath(lost)), Preallocator::FS_UNKNOWN);
    EXPECT_TRUE(log.contains(
        "Could not determine file system type for '" + lost + "': " + strerror(ENOENT) + ".",
        CoMsg::WARNING_LEVEL));
    // A null stream is not dereferenced but reported as EBADF. The message is an error here, while
    // a path that cannot be resolved only warns.
    EXPECT_EQ(Preallocator::findFileSystem(static_cast<FILE*>(nullptr)), Preallocator::FS_UNKNOWN);
    EXPECT_TRUE(
        log.contains(std::string("Could not determine file system type: ") + strerror(EBADF) + ".",
                     CoMsg::ERROR_LEVEL));
}

// There is no skip because neither platform has an F_Preallocate routine for a generic file
// system.
TEST(Preallocator, UnsupportedPairThrowsAfterNamingBoth) {
    TempDir dir;
    CoFileIO file(dir.file("f").c_str());
    file.openFile("w");
    MessageLog log;
    // A named object is needed: preallocate stores the file system it detects in it, and the test
    // reads that back.
    Preallocator macOnly(Preallocator::METHOD_F_PREALLOCATE, Preallocator::FS_UNKNOWN);
    try {
        file.preallocate(0, 100, macOnly);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), "Unsupported preallocation type");
    }
    // The unknown file system was found from the stream first.
    EXPECT_EQ(macOnly.getFileSystem(), Preallocator::FS_GENERIC);
    EXPECT_TRUE(
        log.contains("Unsupported preallocation type 'F_Preallocate' on filesystem type "
                     "'Generic'.",
                     CoMsg::ERROR_LEVEL));
}

TEST(Preallocator, ReservationAllocatesSpaceWithoutChangingTheSize) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    // Linux serves the XFS reservation request on every file system that can preallocate,
    // so the routine runs here as it would on XFS.
    TempDir dir;
    std::string path = dir.write("f", "abc");
    CoFileIO file(path.c_str());
    // "r+" allows writing without truncating, so "abc" is still there when space is reserved
    // around it.
    file.openFile("r+");
    file.preallocate(0, 1 << 20, Preallocator(Preallocator::METHOD_RESERVE, Preallocator::FS_XFS));
    file.closeFile();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The size stays at 3 while the block count rises to a megabyte or more. That is the
    // difference from Fallocate, which moves the end of the file.
    EXPECT_EQ(info.st_size, 3);
    EXPECT_GE(info.st_blocks * 512, 1 << 20);
    EXPECT_EQ(TempDir::read(path), "abc");
}

TEST(Preallocator, FailingRoutineThrowsItsErrorAfterAWarning) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "Linux routines and file-system numbers (macOS: CoFileIO_MACOSX_test)";
    struct Case {
        Preallocator::Method method;
        Preallocator::FileSystem fileSystem;
    };
    const Case cases[] = {
        {Preallocator::METHOD_RESERVE, Preallocator::FS_XFS},
        {Preallocator::METHOD_FALLOCATE, Preallocator::FS_GENERIC},
    };
    for (const Case& c : cases) {
        // A pipe has no space to reserve.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        FILE* stream = fdopen(fds[1], "w");
        CoFileIO file("pipe");
        // The object only borrows the stream, so the test must close it and the read end itself in
        // every pass.
        file.setFilePtr(stream);
        MessageLog log;
        std::string error;
        try {
            file.preallocate(0, 4096, Preallocator(c.method, c.fileSystem));
            // A fatal failure would leave the function with both ends of the pipe open and the
            // second method untried.
            ADD_FAILURE() << "no exception for " << Preallocator::getMethodStr(c.method);
        } catch (const CoException& e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty());
        // The reason depends on the routine, so the expected log line is built from the caught
        // text. This shows that warning and exception carry the same reason.
        EXPECT_TRUE(
            log.contains("Could not preallocate space: " + error + ".", CoMsg::WARNING_LEVEL));
        fclose(stream);
        close(fds[0]);
    }
}

}  // namespace
}  // namespace Vantle
