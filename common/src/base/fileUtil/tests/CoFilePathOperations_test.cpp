/*
 * Exercises the CoFilePath operations that search or change the file system: lookup regardless of
 * letter case, moves within and across file systems, and handing a file to the real user. Tests
 * build their files in temporary directories, act through a CoFilePath, and then look at the
 * result with system calls or TempDir helpers instead of asking the class about itself. Steps that
 * need another identity, failing system calls or a time limit run in a child process, which
 * reports through its exit code and output. The cross-file-system cases depend on /dev/shm being a
 * different mount from the default temporary directory.
 */
#include "CoFilePath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "CoException.h"
#include "CoTime.h"
#include "FailSyscalls.h"
#include "FileTestSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::MessageLog;
using test::TempDir;

// The expected log texts further down spell this ID out as "user 65534", so the two must be
// changed together.
constexpr uid_t kNobody = 65534;

// A failed stat gives 0. Because stat follows links, a link yields the inode of its target.
ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Uses lstat so that a link reports its own owner and not that of its target; a failure gives the
// uid_t value of -1.
uid_t ownerOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// access follows symbolic links, so a dangling link counts as absent. The tests that deal with
// links use lstat for that reason.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

TEST(CoFilePathExists, FindsEachComponentUnderAnyCase) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
    std::string real = dir.write("t/file.txt", "x");
    struct Case {
        std::string asked;
        bool found;
        std::string expected;
    };
    // The first two rows differ in case in the directory and the file, or in the file alone. In
    // "T/other.txt" the directory matches but the last component does not, and in "X/FILE.TXT" the
    // search already fails at the first one below the temporary directory.
    const Case cases[] = {
        {dir.file("T/FILE.TXT"), true, real},
        {dir.file("t/File.Txt"), true, real},
        {real, true, real},
        {dir.file("T/other.txt"), false, ""},
        {dir.file("X/FILE.TXT"), false, ""},
    };
    for (const Case& c : cases) {
        CoFilePath found;
        EXPECT_EQ(CoFilePath(c.asked).exists(found), c.found) << c.asked;
        // On a miss the content of `found` is left unchecked, so callers cannot rely on it from
        // this test.
        if (c.found) {
            EXPECT_EQ(found.path(), c.expected) << c.asked;
        }
    }
}

TEST(CoFilePathExists, HiddenEntriesAreNeverFoundUnderAnotherCase) {
    TempDir dir;
    dir.write(".x", "");
    CoFilePath found;
    EXPECT_FALSE(CoFilePath(dir.file(".X")).exists(found));
    EXPECT_TRUE(CoFilePath(dir.file(".x")).exists(found));
}

TEST(CoFilePathExists, EndsWhenNoDirectoryAboveCanBeSeen) {
    // A working directory the process may not search: even "." is not found, and "." is
    // its own directory.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    test::ChildResult child = test::runInChild(
        [&] {
            // Entering has to come before the identity change: with mode 0700 the user nobody
            // could no longer chdir into the directory.
            if (chdir(dir.path().c_str()) != 0)
                return 2;
            if (geteuid() == 0 && setresuid(kNobody, kNobody, kNobody) != 0)
                return 3;
            CoFilePath found;
            bool relative = CoFilePath("a/B").exists(found);
            bool dot = CoFilePath(".").exists(found);
            return !relative && !dot ? 0 : 1;
        },
        10000);
    // A search that kept climbing from "." to "." would not end by itself; the time limit turns
    // that into a failure here instead of a hanging test run.
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

TEST(CoFilePathMoveFile, WithinOneFileSystemLinksWithoutCopying) {
    TempDir dir;
    std::string from = dir.write("a", "content");
    // Taken before the move, while the old name still exists. Finding the same inode under the new
    // name shows that the file was relinked, since a copy would have its own.
    ino_t inode = inodeOf(from);
    CoFilePath path(from);
    path.moveFile(CoFilePath(dir.file("b")));
    EXPECT_EQ(path.path(), dir.file("b"));
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(inodeOf(dir.file("b")), inode);

    // An existing target is not replaced.
    std::string other = dir.write("c", "other");
    EXPECT_THROW(path.moveFile(CoFilePath(other)), CoException);
    EXPECT_EQ(TempDir::read(other), "other");
    EXPECT_EQ(path.path(), dir.file("b"));
}

TEST(CoFilePathMoveFile, AcrossFileSystemsCopiesKeepsTheModeAndRemovesTheSource) {
    TempDir disk;
    TempDir memory("/dev/shm");
    // The empty file has no bytes to copy, yet it must still appear at the target with its mode.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{200000}}) {
        std::string content(size, 'q');
        std::string name = "clip" + std::to_string(size);
        std::string from = disk.write(name, content);
        // 0604 is an unlikely result of default creation modes and umasks, so the later comparison
        // succeeds only if the mode was really carried over.
        ASSERT_EQ(::chmod(from.c_str(), 0604), 0);
        CoFilePath path(from);
        std::string to = memory.file(name);
        path.moveFile(CoFilePath(to));
        EXPECT_EQ(path.path(), to);
        EXPECT_FALSE(exists(from));
        EXPECT_EQ(TempDir::read(to), content);
        struct stat info {};
        ASSERT_EQ(::stat(to.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u);
    }
}

TEST(CoFilePathMoveFile, FailedCrossFileSystemMoveKeepsSourceAndTarget) {
    TempDir disk;
    TempDir memory("/dev/shm");
    std::string from = disk.write("clip", "source");
    std::string existing = memory.write("clip", "target");
    CoFilePath path(from);
    // A try block is used here because both texts of the exception are compared, which
    // EXPECT_THROW alone does not allow.
    try {
        path.moveFile(CoFilePath(existing));
        FAIL() << "an existing target was replaced";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), strerror(EEXIST));
        EXPECT_STREQ(e.expertData(), "");
    }
    EXPECT_EQ(TempDir::read(existing), "target");
    EXPECT_EQ(TempDir::read(from), "source");
    EXPECT_EQ(path.path(), from);

    // Here the target cannot even be created, because its parent directory is missing; the source
    // and the path object must stay as they were in this case too.
    EXPECT_THROW(path.moveFile(CoFilePath(memory.file("no-dir/clip"))), CoException);
    EXPECT_EQ(TempDir::read(from), "source");
    EXPECT_EQ(path.path(), from);
}

TEST(CoFilePathMoveFile, SourceThatCannotBeRemovedLeavesNoSecondCopy) {
    // The source directory is not writable for the mover, the targets are.
    TempDir disk;
    TempDir memory("/dev/shm");
    // Mode 0755 lets the mover reach and read the source but not unlink it, since removing a name
    // needs write permission on its directory.
    ASSERT_EQ(::chmod(disk.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(memory.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(disk.file("out").c_str(), 0777), 0);
    // The umask may have reduced the mode given to mkdir, so it is set again explicitly.
    ASSERT_EQ(::chmod(disk.file("out").c_str(), 0777), 0);
    std::string from = disk.write("clip", "source");
    // Owned by the mover, so that linking it is allowed.
    ASSERT_EQ(::chown(from.c_str(), kNobody, kNobody), 0);
    test::ChildResult child = test::runInChild([&] {
        if (setresuid(kNobody, kNobody, kNobody) != 0)
            return 10;
        // The bits add up over both rounds: 1 for a move that went through, 2 for an error other
        // than EACCES, 4 for a leftover target or a changed path. A move that wrongly succeeds
        // therefore gives 1 | 4 = 5, while 10 means the identity could not be taken.
        int result = 0;
        // The first target lies on the other file system and needs a copy, the second lies on the
        // same one and needs only a link. Either way the new entry has to be taken back when the
        // source cannot be removed.
        for (const std::string& to : {memory.file("clip"), disk.file("out/clip")}) {
            CoFilePath path(from);
            try {
                path.moveFile(CoFilePath(to));
                result |= 1;
            } catch (const CoException& e) {
                if (std::strcmp(e.what(), strerror(EACCES)) != 0)
                    result |= 2;
            }
            if (exists(to) || path.path() != from)
                result |= 4;
        }
        return result;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
    EXPECT_EQ(TempDir::read(from), "source");
}

// A move keeps what it moves: a symbolic link stays a link to the same place, on the
// same file system or another, and its target is left alone.
TEST(CoFilePathMoveFile, ALinkMovesAsALink) {
    TempDir disk;
    TempDir memory("/dev/shm");
    std::string target = disk.write("target", "target content");
    for (const std::string& destination : {disk.file("moved"), memory.file("moved")}) {
        // With the two destinations this makes four combinations. The dangling target shows that
        // the move works on the link without opening what it points at.
        for (const std::string& pointsAt : {target, disk.file("dangling")}) {
            SCOPED_TRACE(destination + " -> " + pointsAt);
            std::string from = disk.file("link");
            ASSERT_EQ(::symlink(pointsAt.c_str(), from.c_str()), 0);
            CoFilePath path(from);
            path.moveFile(CoFilePath(destination));
            EXPECT_EQ(path.path(), destination);
            struct stat info {};
            EXPECT_NE(::lstat(from.c_str(), &info), 0) << "the source link is gone";
            ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            char text[PATH_MAX] = {};
            // readlink does not terminate the text. The zeroed buffer and the one byte held back
            // from the size keep it a valid C string.
            ASSERT_GT(::readlink(destination.c_str(), text, sizeof text - 1), 0);
            EXPECT_EQ(std::string(text), pointsAt);
            EXPECT_EQ(TempDir::read(target), "target content");
            // The next round uses the same destination again, and an existing target would make
            // its move fail.
            ASSERT_EQ(::unlink(destination.c_str()), 0);
        }
    }
}

// Only a file's bytes can be copied to another file system: a FIFO would block the copy
// for good (and a device could be read without end), so such a move is refused at once
// and the source stays.
TEST(CoFilePathMoveFile, AcrossFileSystemsWhatIsNeitherFileNorLinkIsRefused) {
    TempDir disk;
    TempDir memory("/dev/shm");
    std::string fifo = disk.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string directory = disk.file("directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    for (const std::string& from : {fifo, directory}) {
        // The child and its time limit keep a move that blocks on the FIFO from stopping the whole
        // run.
        test::ChildResult child = test::runInChild(
            [&] {
                CoFilePath path(from);
                try {
                    path.moveFile(CoFilePath(memory.file("moved")));
                    return 1;
                } catch (const CoException& e) {
                    // The exit code has no room for the message, so it travels through standard
                    // output and is compared with the EXDEV text in the parent.
                    std::printf("%s", e.what());
                }
                return path.path() == from ? 0 : 2;
            },
            10000);
        EXPECT_FALSE(child.timedOut) << from;
        EXPECT_EQ(child.exitCode(), 0) << from << child.err;
        EXPECT_EQ(child.out, strerror(EXDEV)) << from;
        EXPECT_TRUE(exists(from));
        EXPECT_FALSE(exists(memory.file("moved")));
    }
}

TEST(CoFilePathChangeToRealOwner, NothingToDoWhenRealAndEffectiveUserAgree) {
    TempDir dir;
    std::string file = dir.write("f", "");
    EXPECT_TRUE(CoFilePath(file).changeToRealOwner());
    EXPECT_EQ(ownerOf(file), geteuid());
}

// Runs `body` as a root process working for the user nobody (real ID nobody, effective
// and saved ID root).
test::ChildResult asRootForNobody(const std::function<int()>& body) {
    // The IDs are changed in a child so that the test process keeps its own. Keeping the effective
    // ID at 0 leaves the child the right to change owners, while the real ID names the user to
    // work for.
    return test::runInChild([&] {
        if (geteuid() != 0)
            return 0;  // only root can take this identity; nothing to prove then
        if (setresuid(kNobody, 0, 0) != 0)
            return 10;
        return body();
    });
}

TEST(CoFilePathChangeToRealOwner, HandsTheFileOrTheLinkItselfToTheRealUser) {
    TempDir dir;
    TempDir elsewhere;
    std::string file = dir.write("f", "");
    std::string target = elsewhere.write("system", "");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    test::ChildResult child = asRootForNobody([&] {
        return CoFilePath(file).changeToRealOwner() && CoFilePath(link).changeToRealOwner() ? 0 : 1;
    });
    ASSERT_EQ(child.exitCode(), 0) << child.out << child.err;
    // Without root the child returned 0 before doing anything, so the ownership checks below would
    // have nothing to look at.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EQ(ownerOf(file), kNobody);
    EXPECT_EQ(ownerOf(link), kNobody);
    EXPECT_EQ(ownerOf(target), 0u);  // the link's target stays with root
}

TEST(CoFilePathChangeToRealOwner, RefusalIsRetriedAsConfiguredThenReported) {
    TempDir dir;
    std::string file = dir.write("f", "");
    struct Case {
        const char* retries;
        size_t retryWarnings;
    };
    // The retry count equals the number of retry warnings: "0" goes straight to the final message,
    // "1" logs one warning first. The final message is expected once in both cases.
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}}) {
        test::ChildResult child = asRootForNobody([&] {
            setenv("ZK_CHOWN_NUM_RETRIES", c.retries, 1);
            // Several chown variants are blocked, so the refusal does not depend on which of them
            // the library call ends up using. This has to be in place before changeToRealOwner
            // runs.
            if (!test::failSyscalls({SYS_fchownat, SYS_fchown, SYS_chown, SYS_lchown}, EPERM))
                return 2;
            MessageLog log;
            uint64_t start = CoTime::getTime();
            bool changed = CoFilePath(file).changeToRealOwner();
            // The division turns microseconds into milliseconds. Without retries the result must
            // lie below 900, with one retry from 1000 up to but not including 1900.
            uint64_t elapsedMs = (CoTime::getTime() - start) / 1000;
            // The retry text contains a fixed "Permission denied", whereas the final one carries
            // the text of the actual error, here EPERM. Both are matched as whole messages, down
            // to the space before the colon.
            std::string retry = "Unable to set the ownership from user 0 to user 65534 for link " +
                                file + ": Permission denied. Retrying.";
            std::string final = "Unable to set the ownership from user 0 to user 65534 for " +
                                file + " : " + strerror(EPERM) + ".";
            if (changed || log.count(retry) != c.retryWarnings || log.count(final) != 1)
                return 3;
            // One second between attempts, none after the last.
            return elapsedMs >= 1000 * c.retryWarnings && elapsedMs < 1000 * c.retryWarnings + 900
                       ? 0
                       : 4;
        });
        EXPECT_EQ(child.exitCode(), 0) << c.retries << child.out << child.err;
    }
}

}  // namespace
}  // namespace Vantle
