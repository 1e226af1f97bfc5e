/*
 * Pins down the CoFilePath interface, from pure text handling such as joining, extensions and
 * cleaning to calls that touch the disk, such as types, permissions, links and ownership. Text
 * rules are mostly written as tables of input and expected result, walked by a loop. Error cases
 * pass a lambda to caught(), which hands back the exception so that its message and expert data
 * can be compared. Changes to the environment, the user IDs or the behaviour of system calls are
 * made in child processes, because they would otherwise carry over into later tests.
 */
#include "CoFilePath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "CoException.h"
#include "FailSyscalls.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::TempDir;

// Returns the exception by value so that it outlives the handler. If nothing is thrown, the test
// is marked as failed but goes on with an empty exception, because a fatal assertion cannot be
// used in a function that returns a value. Callers that ignore the result use it as a plain check
// that something was thrown.
CoException caught(const std::function<void()>& action) {
    try {
        action();
    } catch (const CoException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    return CoException(0, "");
}

// Every access system call of the process fails with `error`.
bool failAccessCalls(int error) {
#ifdef SYS_access
    // Some architectures, arm64 among them, have no plain access system call and so do not define
    // its number.
    return test::failSyscalls({SYS_faccessat, SYS_faccessat2, SYS_access}, error);
#else
    return test::failSyscalls({SYS_faccessat, SYS_faccessat2}, error);
#endif
}

TEST(CoFilePath, ThreePartConstructorJoinsNonEmptyParts) {
    // One separator is put between parts, and one slash on each side of the joint is absorbed:
    // "a/" and "/b" give "a/b", but "a/" and "//b" keep the second slash and give "a//b". Null and
    // empty parts add neither text nor separator.
    struct Case {
        const char *a, *b, *c, *expected;
    } cases[] = {
        {"a", "b", "c", "a/b/c"},        {"a/", "/b", nullptr, "a/b"},   {"", "x", nullptr, "x"},
        {nullptr, nullptr, "/x", "/x"},  {"a/", "//b", nullptr, "a//b"}, {"a/", "b", "", "a/b"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CoFilePath(c.a, c.b, c.c).path(), c.expected) << c.expected;
}

TEST(CoFilePath, ConcatenateJoinsTheWholeTextWhateverTheLengthHint) {
    CoFilePath p("dir");
    // The hint of 3 is shorter than the eight characters of "file.txt"; the text must not be cut
    // to "fil".
    p.concatenate("file.txt", 3);
    EXPECT_EQ(p.path(), "dir/file.txt");
    EXPECT_STREQ(p.extension(), "txt");
    p.concatenate(nullptr).concatenate("");
    EXPECT_EQ(p.path(), "dir/file.txt");
    // Unlike concatenate, += adds the text as it stands, without a separator. The extension was
    // asked for earlier, so this also shows that a remembered "txt" is dropped.
    p += ".bak";
    EXPECT_EQ(p.path(), "dir/file.txt.bak");
    EXPECT_STREQ(p.extension(), "bak");
}

TEST(CoFilePath, ExtensionFollowsThePxzRule) {
    // A final "pxz" in either case takes the component before it into the extension, and this
    // repeats: "a.b.pxz.pxz" gives "b.pxz.pxz", while "a.b.c" gives just "c". A dot that starts
    // the file name or ends the path does not begin an extension, nor does one in a directory
    // name.
    struct Case {
        const char *path, *extension, *pruned, *name;
    } cases[] = {
        {"a.txt", "txt", "a", "a"},
        {"a.tar.pxz", "tar.pxz", "a", "a"},
        {"a.TAR.PXZ", "TAR.PXZ", "a", "a"},
        {"clip.pxz", "pxz", "clip", "clip"},
        {"a.b.pxz.pxz", "b.pxz.pxz", "a", "a"},
        {"a.b.c", "c", "a.b", "a.b"},
        {".profile", "", ".profile", ".profile"},
        {"dir/.hidden", "", "dir/.hidden", ".hidden"},
        {"a.", "", "a.", "a."},
        {"dir.d/file", "", "dir.d/file", "file"},
        {"dir/clip.tar.pxz", "tar.pxz", "dir/clip", "clip"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        CoFilePath p(c.path);
        EXPECT_STREQ(p.extension(), c.extension) << c.path;
        EXPECT_EQ(p.name(), c.name) << c.path;
        p.pruneExtension();
        EXPECT_EQ(p.path(), c.pruned) << c.path;
        // Pruning "a.b.c" leaves "a.b", and the extension must still be empty and not "b". The
        // object therefore has to remember that it has none, instead of searching the shortened
        // text again.
        EXPECT_STREQ(p.extension(), "") << c.path;
    }
}

TEST(CoFilePath, AppendedExtensionsAndBaseTextsKeepTheCacheRight) {
    // The leading dot is optional: both spellings must give one dot, not two or none.
    for (const char* ext : {".raw", "raw"}) {
        CoFilePath p("f");
        p.appendExtension(ext);
        EXPECT_EQ(p.path(), "f.raw");
        EXPECT_STREQ(p.extension(), "raw");
    }
    CoFilePath p("f.tar.pxz");
    EXPECT_STREQ(p.extension(), "tar.pxz");
    // The text goes in before the whole extension, so "f.tar.pxz" becomes "f_2.tar.pxz". The
    // extension was asked for just before, which means a remembered position would now be three...
    // two characters off unless it is updated.
    p.appendToBase("_2");
    EXPECT_EQ(p.path(), "f_2.tar.pxz");
    EXPECT_STREQ(p.extension(), "tar.pxz");
    CoFilePath plain("f");
    plain.appendToBase("_2").appendToBase(nullptr).appendToBase("");
    EXPECT_EQ(plain.path(), "f_2");
    EXPECT_STREQ(plain.extension(), "");
    plain.appendExtension(nullptr);
    EXPECT_EQ(plain.path(), "f_2");
}

TEST(CoFilePath, CopiesAndMovesComputeTheirOwnExtension) {
    // The path is too long for the small buffer that common std::string implementations keep
    // inside the object, so its text lives on the heap.
    CoFilePath original("some/long/enough/path/clip.raw");
    const char* cached = original.extension();
    CoFilePath copy(original);
    // extension() returns a pointer into the object's own text. A copy that took over the pointer
    // would refer to the original's buffer and dangle once that is gone.
    EXPECT_NE(copy.extension(), cached);
    // "raw" has three characters, so the pointer must lie exactly three before the end of the
    // copy's own text.
    EXPECT_EQ(copy.extension(), copy.c_str() + copy.path().size() - 3);
    CoFilePath assigned;
    assigned = original;
    EXPECT_EQ(assigned.extension(), assigned.c_str() + assigned.path().size() - 3);
    CoFilePath moved(std::move(copy));
    EXPECT_STREQ(moved.extension(), "raw");
}

TEST(CoFilePath, DirectoryAndBaseNames) {
    // One trailing slash is ignored before the split at the last remaining one: "a/b/" gives "a"
    // and "b". In "a//" one slash is left after that, so the directory is "a" and the base name is
    // empty. A path without a directory part reports ".".
    struct Case {
        const char *path, *directory, *base;
    } cases[] = {
        {"", ".", ""},       {".", ".", "."},       {"..", ".", ".."}, {"/", "/", ""},
        {"/a", "/", "a"},    {"a", ".", "a"},       {"a/", ".", "a"},  {"a/b/", "a", "b"},
        {"a//b", "a/", "b"}, {"a/b/c", "a/b", "c"}, {"/a/", "/", "a"}, {"a//", "a", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoFilePath(c.path).directoryName(), c.directory) << c.path;
        EXPECT_EQ(CoFilePath(c.path).baseName(), c.base) << c.path;
    }
}

TEST(CoFilePath, PartsOfPathsLongerThan1024CharactersAreWhole) {
    // The parts are longer than 1024 characters, so a fixed buffer of that size would cut them.
    // Nothing is created on disk, where a single name of 1500 characters would usually be refused.
    const std::string dir = "/" + std::string(1500, 'd');
    CoFilePath p(dir.c_str(), "clip.raw");
    EXPECT_EQ(p.directoryName(), dir);
    EXPECT_EQ(p.baseName(), "clip.raw");
    EXPECT_EQ(p.name(), "clip");

    const std::string windows = "C:\\" + std::string(1500, 'x') + "\\file";
    std::string generic;
    CoFilePath(windows).genericPath(generic);
    EXPECT_EQ(generic, "C:/" + std::string(1500, 'x') + "/file");
    CoFilePath set;
    set.setGenericPath(CoFilePath(windows));
    EXPECT_EQ(set.path(), generic);
}

TEST(CoFilePath, GenericPathDecidesByTheFirstSeparator) {
    std::string out;
    // In "C:\\data\\clips" a backslash comes first, so the backslashes are converted. In "/a\\b"
    // the slash comes first, and the backslash is kept as part of a name.
    EXPECT_STREQ(CoFilePath("C:\\data\\clips").genericPath(out), "C:/data/clips");
    EXPECT_STREQ(CoFilePath("/a\\b").genericPath(out), "/a\\b");
    EXPECT_STREQ(CoFilePath("name").genericPath(out), "name");
    CoFilePath mixed;
    // setGenericPath does not follow the first-separator rule: the same "/a\\b" that genericPath
    // leaves alone becomes "/a/b".
    mixed.setGenericPath(CoFilePath("/a\\b"));
    EXPECT_EQ(mixed.path(), "/a/b");
}

TEST(CoFilePath, CleanRemovesDoubledSeparatorsAndDotComponents) {
    // Dot components go only where slashes enclose them, so a leading "./" and a trailing "/."
    // stay. For example "/.//./a//" shrinks to "/a/", and "././a" to "./a". ".." is kept, because
    // dropping it together with its parent could name another place when that parent is a link.
    struct Case {
        const char *path, *cleaned;
    } cases[] = {
        {"a//b", "a/b"},      {"/a/./b", "/a/b"},   {"x/./y/./z", "x/y/z"}, {"a/./", "a/"},
        {"/.//./a//", "/a/"}, {"a/../b", "a/../b"}, {"./a", "./a"},         {"././a", "./a"},
        {"a/.", "a/."},       {"/./.", "/."},       {"/a/b/", "/a/b/"},     {".", "."},
        {"/", "/"},           {"//", "/"},          {"a/.../b", "a/.../b"}, {"a/.b/./c", "a/.b/c"},
    };
    for (const Case& c : cases) {
        CoFilePath p(c.path);
        EXPECT_EQ(p.clean().path(), c.cleaned) << c.path;
    }
}

TEST(CoFilePath, SimpleQueries) {
    EXPECT_TRUE(CoFilePath("/a").isAbsolute());
    EXPECT_FALSE(CoFilePath("a/b").isAbsolute());
    EXPECT_FALSE(CoFilePath("").isAbsolute());
    for (const char* bad : {"a*", "a?b", "a,b", "a;b", "<a", "a>"})
        EXPECT_TRUE(CoFilePath(bad).pathContainsInvalidChars()) << bad;
    EXPECT_FALSE(CoFilePath("/ok/name-1.txt").pathContainsInvalidChars());
    EXPECT_TRUE(CoFilePath::isPathSeparator('/'));
    // The backslash does not count as a separator here, although genericPath may convert it.
    EXPECT_FALSE(CoFilePath::isPathSeparator('\\'));
}

TEST(CoFilePath, TypeIsAskedAgainUntilTheFileExists) {
    TempDir dir;
    // The same object is used before and after the file appears, so an undetermined type must not
    // be remembered as the final answer.
    CoFilePath p(dir.file("late").c_str());
    EXPECT_EQ(p.getType(), CoFilePath::UNDETERMINED);
    EXPECT_FALSE(p.exists());
    dir.write("late", "x");
    EXPECT_EQ(p.getType(), CoFilePath::REGULAR_FILE);
    EXPECT_TRUE(p.exists());
    EXPECT_TRUE(CoFilePath(dir.path()).isDirectory());
    // The device exists and still has no determined type, so UNDETERMINED must not be read as
    // "missing".
    EXPECT_EQ(CoFilePath("/dev/null").getType(), CoFilePath::UNDETERMINED);
    EXPECT_EQ(CoFilePath("").getType(), CoFilePath::UNDETERMINED);
}

TEST(CoFilePath, CreateDirMakesParentsAndToleratesOnlyWhenAsked) {
    TempDir dir;
    CoFilePath deep(dir.path().c_str(), "x/y/z");
    const CoFilePath::Permissions rwx(7, 5, 5);
    deep.createDir(rwx, {CoFilePath::CREATE_PARENTS, CoFilePath::IGNORE_EXISTING});
    EXPECT_TRUE(deep.isDirectory());
    deep.createDir(rwx, {CoFilePath::CREATE_PARENTS, CoFilePath::IGNORE_EXISTING});
    // CREATE_PARENTS tolerates existing parents but not an existing last directory; that takes
    // IGNORE_EXISTING as well. The expert data names the failed call and the path.
    CoException e = caught([&] { deep.createDir(rwx, CoFilePath::CREATE_PARENTS); });
    EXPECT_STREQ(e.what(), strerror(EEXIST));
    EXPECT_EQ(std::string(e.expertData()), "mkdir " + deep.path());

    deep.removeDir();
    EXPECT_FALSE(deep.exists());
    // The directory is already gone, so this call succeeds only because of the flag; the next one
    // without it must throw.
    deep.removeDir(CoFilePath::IGNORE_MISSING);
    e = caught([&] { deep.removeDir(); });
    EXPECT_EQ(std::string(e.expertData()), "rmdir " + deep.path());
}

TEST(CoFilePath, RemoveFileIgnoresMissingOnlyWhenAsked) {
    TempDir dir;
    CoFilePath p(dir.file("gone").c_str());
    p.removeFile(CoFilePath::IGNORE_MISSING);
    // The same missing file that was ignored a line earlier is now an error, since no flag is
    // given.
    CoException e = caught([&] { p.removeFile(); });
    EXPECT_STREQ(e.what(), strerror(ENOENT));
    EXPECT_EQ(std::string(e.expertData()), "unlink " + p.path());
    p.createFile(CoFilePath::Permissions(6, 4, 4), true);
    EXPECT_TRUE(p.exists());
    p.removeFile();
    EXPECT_FALSE(p.exists());
}

TEST(CoFilePath, CreateFileNeverFollowsALinkPlantedAtThePath) {
    TempDir dir;
    std::string victim = dir.write("victim", "precious");
    std::string planted = dir.file("planted");
    std::string dangling = dir.file("dangling");
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dangling.c_str()), 0);
    // `path` is a reference, so the strings it names must outlive the table.
    struct Case {
        const std::string& path;
        bool exclusive;
        int error;
    };
    // The expected error depends on the mode. Opening without following links fails with ELOOP at
    // a link, whereas exclusive creation treats the link itself as an existing entry and fails
    // with EEXIST, even if it dangles.
    const Case cases[] = {
        {planted, false, ELOOP},
        {planted, true, EEXIST},
        {dangling, false, ELOOP},
        {dangling, true, EEXIST},
    };
    for (const Case& c : cases) {
        CoException e = caught([&] { CoFilePath(c.path).createFile({6, 0, 0}, c.exclusive); });
        EXPECT_STREQ(e.what(), strerror(c.error)) << c.path << " " << c.exclusive;
    }
    EXPECT_EQ(TempDir::read(victim), "precious");
    // The link's missing target must not have been created by way of the link.
    EXPECT_NE(::access(dir.file("elsewhere").c_str(), F_OK), 0);

    // A plain existing file is still truncated unless the creation is exclusive.
    CoFilePath(victim).createFile({6, 0, 0}, false);
    EXPECT_EQ(TempDir::read(victim), "");
}

TEST(CoFilePath, PermissionsMapToTheNineModeBits) {
    TempDir dir;
    CoFilePath p(dir.file("f").c_str());
    p.createFile(CoFilePath::Permissions(6, 0, 0), true);
    // The file exists by now, so a second exclusive creation has to throw; which error it reports
    // is not compared.
    caught([&] { p.createFile(CoFilePath::Permissions(6, 0, 0), true); });
    // The three digits stand for owner, group and others and give 0751. chmod is not subject to
    // the umask, so the mode can be compared exactly.
    p.chmod(CoFilePath::Permissions(7, 5, 1));
    struct stat info {};
    ASSERT_EQ(stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(p.getPermissions(), CoFilePath::Permissions(7, 5, 1));
    EXPECT_TRUE(p.access(CoFilePath::Permissions::READ | CoFilePath::Permissions::EXECUTE));
    CoException e = caught([&] { CoFilePath(dir.file("none").c_str()).chmod({}); });
    EXPECT_EQ(std::string(e.expertData()), "chmod " + dir.file("none"));
}

TEST(CoFilePath, AccessThrowsForErrorsOtherThanMissingOrDenied) {
    TempDir dir;
    dir.write("file", "x");
    // The path leads through a regular file, which gives ENOTDIR. That is neither "missing" nor
    // "denied", so exists() has to throw instead of answering false.
    CoFilePath underFile(dir.file("file/x").c_str());
    CoException e = caught([&] { underFile.exists(); });
    EXPECT_STREQ(e.what(), strerror(ENOTDIR));
    EXPECT_EQ(std::string(e.expertData()), underFile.path());
}

TEST(CoFilePath, IoErrorsAndTimeOutsAreReportedNotTakenForMissing) {
    for (int error : {EIO, ETIMEDOUT}) {
        // The failing calls stay in force for the process, so each error gets its own child. The
        // exit codes tell the outcomes apart: 3 if the calls could not be made to fail, 4 for a
        // wrong message, 5 if no exception came.
        test::ChildResult r = test::runInChild([error] {
            if (!failAccessCalls(error))
                return 3;
            try {
                CoFilePath("/").exists();
            } catch (const CoException& e) {
                return std::strcmp(e.what(), strerror(error)) == 0 ? 0 : 4;
            }
            return 5;
        });
        EXPECT_EQ(r.exitCode(), 0) << strerror(error) << r.err;
    }
    test::ChildResult readOnly = test::runInChild([] {
        // For a write request EROFS is a proper "no" and gives false. For a read request it says
        // nothing about the permission asked for, so it must be thrown.
        if (!failAccessCalls(EROFS))
            return 3;
        if (CoFilePath("/").access(CoFilePath::Permissions::WRITE))
            return 4;
        try {
            CoFilePath("/").access(CoFilePath::Permissions::READ);
        } catch (const CoException&) {
            return 0;
        }
        return 5;
    });
    EXPECT_EQ(readOnly.exitCode(), 0) << readOnly.err;
}

TEST(CoFilePath, LinksRenamesAndRealPath) {
    TempDir dir;
    CoFilePath target(dir.write("target", "12345").c_str());
    CoFilePath link(dir.file("link").c_str());
    // The second argument chooses the kind: true makes a symbolic link, false a hard link.
    link.createLink(target, true);
    EXPECT_TRUE(link.isSymLink());
    EXPECT_FALSE(target.isSymLink());
    // The size is that of the file behind the link, the five bytes of "12345". The link's own size
    // would be the length of the path it holds.
    EXPECT_EQ(link.size(), 5u);
    // Both sides are resolved, because the temporary directory may itself be reached through a
    // link.
    EXPECT_EQ(link.realPath().path(), target.realPath().path());
    CoFilePath hard(dir.file("hard").c_str());
    hard.createLink(target, false);
    EXPECT_FALSE(hard.isSymLink());
    EXPECT_GT(hard.lastModified(), 0);

    CoFilePath moved(dir.file("moved").c_str());
    // A successful rename also moves the object on to the new path. The symbolic link still holds
    // the old name and dangles from here on, so it is not used again.
    target.renameTo(moved);
    EXPECT_EQ(target.path(), moved.path());
    EXPECT_EQ(target.getType(), CoFilePath::REGULAR_FILE);
    CoFilePath before = target;
    // A failed rename must leave the object at its present path, which is compared with the copy
    // taken before.
    caught([&] { target.renameTo(CoFilePath(dir.file("no/such/dir").c_str())); });
    EXPECT_EQ(target.path(), before.path());
    caught([] { CoFilePath("/no/such/path").realPath(); });
    caught([] { CoFilePath("/no/such/path").size(); });
}

TEST(CoFilePath, AvailableSpaceNeedsAnExistingDirectory) {
    TempDir dir;
    // The file itself does not exist; its directory is enough to find the file system.
    CoFilePath(dir.file("f").c_str()).getAvailSpaceMB();
    caught([] { CoFilePath("/no/such/dir/f").getAvailSpaceMB(); });
}

TEST(CoFilePath, ChownByNameReportsUnknownUsersAndGroups) {
    TempDir dir;
    CoFilePath p(dir.write("f", "").c_str());
    CoException e = caught([&] { p.chown("no-such-user-vantle", nullptr); });
    EXPECT_STREQ(e.expertData(), "Error while retrieve user 'no-such-user-vantle' information.");
    // The user "root" can be looked up, so the error has to come from the group.
    e = caught([&] { p.chown("root", "no-such-group-vantle"); });
    EXPECT_STREQ(e.expertData(), "Error while retrieve group 'no-such-group-vantle' information.");
    struct stat info {};
    ASSERT_EQ(stat(p.c_str(), &info), 0);
    // Setting the IDs the file already has is allowed to its owner, so this call works without
    // root too.
    p.chown(static_cast<int>(info.st_uid), static_cast<int>(info.st_gid));
}

TEST(CoFilePath, ChownByIdsChangesALinkItselfWhileChownByNameFollowsIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string target = dir.write("target", "");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto ownerOf = [](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    };
    constexpr int kNobody = 65534;
    // By the system's convention an ID of -1 leaves that part unchanged, here the group.
    CoFilePath(link).chown(kNobody, -1);
    EXPECT_EQ(ownerOf(link), static_cast<uid_t>(kNobody));
    EXPECT_EQ(ownerOf(target), 0u);

    // The call by name follows the link, so now the target changes owner. The check relies on the
    // system mapping "nobody" to 65534.
    CoFilePath(link).chown("nobody", nullptr);
    EXPECT_EQ(ownerOf(target), static_cast<uid_t>(kNobody));
    CoException e = caught([&] { CoFilePath(dir.file("none")).chown(0, 0); });
    EXPECT_STREQ(e.what(), strerror(ENOENT));
    EXPECT_EQ(std::string(e.expertData()),
              "Error while changing ownership of '" + dir.file("none") + "'");
}

// A trailing slash makes the system resolve a link before the no-follow flag applies:
// "link/" must still change the link, never the directory it points at.
TEST(CoFilePath, ChownByIdsThroughATrailingSlashChangesTheLinkNotItsTarget) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uid_t kNobody = 65534;
    auto ownerOf = [](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    };
    // The third row takes the same path through changeToRealOwner, which picks the user from the
    // real ID instead of an argument.
    struct Case {
        const char* suffix;
        bool viaChangeToRealOwner;
    } cases[] = {{"/", false}, {"//", false}, {"/", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + (c.viaChangeToRealOwner ? " changeToRealOwner" : ""));
        // Each row gets a fresh directory, so the owners changed by one row cannot make the next
        // one pass.
        TempDir dir;
        std::string target = dir.file("system");
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        std::string link = dir.file("link");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        CoFilePath path(link + c.suffix);
        if (c.viaChangeToRealOwner) {
            // changeToRealOwner needs a real user that differs from the effective one, and the
            // child takes that identity without affecting the test process.
            test::ChildResult child = test::runInChild([&] {
                if (setresuid(kNobody, 0, 0) != 0)
                    return 10;
                return path.changeToRealOwner() ? 0 : 1;
            });
            ASSERT_EQ(child.exitCode(), 0) << child.out << child.err;
        } else {
            path.chown(static_cast<int>(kNobody), -1);
        }
        EXPECT_EQ(ownerOf(link), kNobody);
        EXPECT_EQ(ownerOf(target), 0u) << "the directory behind the link stays root's";
    }

    // A real directory with a slash is itself; a file with one is no directory.
    TempDir dir;
    std::string real = dir.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    CoFilePath(real + "/").chown(static_cast<int>(kNobody), -1);
    EXPECT_EQ(ownerOf(real), kNobody);
    std::string file = dir.write("file", "");
    // Removing the slash to reach a link must not make "file/" acceptable: the path still fails
    // with ENOTDIR and the owner stays root.
    CoException e = caught([&] { CoFilePath(file + "/").chown(static_cast<int>(kNobody), -1); });
    EXPECT_STREQ(e.what(), strerror(ENOTDIR));
    EXPECT_EQ(ownerOf(file), 0u);
}

TEST(CoFilePath, ExpandTakesOnlyALeadingTildeAndRealVariableNames) {
    // The child keeps the changes to HOME and ROOT away from other tests. It counts failures and
    // prints details to stderr, and the parent shows that text if the count is not zero.
    test::ChildResult r = test::runInChild([] {
        setenv("HOME", "/home/editor", 1);
        setenv("ROOT", "/opt/root", 1);
        unsetenv("VANTLE_UNSET_VARIABLE");
        // A tilde counts only at the start of the path, alone or followed by a user name, so
        // "take~" and "a/~/b" stay. A dollar sign needs a name after it that does not begin with a
        // digit, which leaves "cost$", "$/x" and "$1/x" as they are.
        struct Case {
            const char *path, *expanded;
        } cases[] = {
            {"~", "/home/editor"},
            {"~/x", "/home/editor/x"},
            {"~root/cfg", "/root/cfg"},
            {"$ROOT//bin", "/opt/root/bin"},
            {"a/$ROOT/b", "a//opt/root/b"},
            {"take~", "take~"},
            {"a/~/b", "a/~/b"},
            {"cost$", "cost$"},
            {"$/x", "$/x"},
            {"$1/x", "$1/x"},
            {"a$$", "a$$"},
        };
        int failures = 0;
        for (const Case& c : cases) {
            CoFilePath p(c.path);
            p.expand();
            // The expected text is cleaned before the comparison, so expand() has to deliver a
            // cleaned path: "a/$ROOT/b" must come out as "a/opt/root/b", without the doubled slash
            // of the plain substitution.
            if (p.path() != CoFilePath(c.expanded).clean().path()) {
                std::fprintf(stderr, "%s gave %s\n", c.path, p.c_str());
                ++failures;
            }
        }
        for (const char* bad : {"$VANTLE_UNSET_VARIABLE/x", "~no-such-user-vantle/x"}) {
            CoFilePath p(bad);
            try {
                p.expand();
                std::fprintf(stderr, "%s did not throw\n", bad);
                ++failures;
            } catch (const CoException&) {
                // An unknown variable or user must leave the path as it was before the call.
                if (p.path() != bad)
                    ++failures;
            }
        }
        // This comes last because the table above needs HOME. Without the variable, "~" falls back
        // to "/var/tmp".
        unsetenv("HOME");
        CoFilePath home("~");
        if (home.expand().path() != "/var/tmp")
            ++failures;
        return failures;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST(CoFilePath, CurrentWorkingDirIsAbsolute) {
    CoFilePath p;
    p.currentWorkingDir();
    EXPECT_TRUE(p.isAbsolute());
    EXPECT_TRUE(p.isDirectory());
}

}  // namespace
}  // namespace Vantle
