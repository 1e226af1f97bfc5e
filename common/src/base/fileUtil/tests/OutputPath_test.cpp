#include "OutputPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LocalUser.h"
#include "OpeningWatcher.h"
#include "TempDir.h"

namespace Vantle::fileCreation {
namespace {

using test::TempDir;

// Another user of the host, by number alone: the kernel needs no name.
constexpr uid_t kOther = 60123;

struct stat statusOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status;
}

// The files of other users are made by root: a test of the rules runs as root.
class OutputPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the files of other users are made by root";
        _umask = ::umask(022);
        ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
        ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(theirs.path().c_str(), 01777), 0);
        ASSERT_EQ(::chown(theirs.path().c_str(), kOther, kOther), 0);
        precious = elsewhere.write("precious", "precious");
        ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    }
    void TearDown() override {
        if (::geteuid() == 0)
            ::umask(_umask);
    }

    // A symbolic link at `path` to `target`, of the user `owner`.
    static void link(const std::string& target, const std::string& path, uid_t owner) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    }
    static void file(const std::string& path, const std::string& content, uid_t owner,
                     mode_t mode) {
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr) << path;
        std::fputs(content.c_str(), out);
        std::fclose(out);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // Writes `content` where the path leads, as a tool writes its output; the reason of
    // a refusal, or "".
    static std::string replace(const std::string& path, const std::string& content) {
        ReplacingFile output;
        std::string error;
        if (!output.open(path, 0666, error))
            return error;
        if (::write(output.fd(), content.data(), content.size()) !=
            static_cast<ssize_t>(content.size()))
            return std::strerror(errno);
        const int failure = output.commit();
        return failure == 0 ? "" : std::strerror(failure);
    }

    TempDir shared;     // sticky, everybody may write: /tmp
    TempDir open;       // root's, not sticky
    TempDir theirs;     // sticky, everybody may write, the other user's
    TempDir elsewhere;  // root's own files
    std::string precious;

private:
    mode_t _umask = 022;
};

// The end of a refusal, after the directory's name.
const char* const kShared = "', a sticky directory that everybody may write";

// Where a link or a file of another user stands in a directory that everybody may write
// and that is sticky, nothing is written through it or into it; everywhere else a link is
// followed as the kernel follows it.
TEST_F(OutputPathTest, LinksAndFilesOfOtherUsersInSharedDirectoriesAreRefused) {
    const std::string refusedLink = "not following '" + shared.file("link") +
                                    "', a symbolic link of user 60123 in '" + shared.path() +
                                    kShared;
    link(precious, shared.file("link"), kOther);
    link(elsewhere.path(), shared.file("dirlink"), kOther);
    link(elsewhere.file("mine"), shared.file("own"), 0);
    link(elsewhere.file("theirs-target"), theirs.file("owners"), kOther);
    link(elsewhere.file("open-target"), open.file("link"), kOther);
    file(shared.file("planted"), "planted", kOther, 0666);
    ASSERT_EQ(::mkfifo(shared.file("fifo").c_str(), 0666), 0);
    ASSERT_EQ(::chown(shared.file("fifo").c_str(), kOther, kOther), 0);
    const struct Case {
        const char* name;
        std::string path;
        std::string why;        // "" when written
        std::string writtenTo;  // where the content is then
    } cases[] = {
        {"another user's link", shared.file("link"), refusedLink, ""},
        {"another user's link on the way", shared.file("dirlink/precious"),
         "not following '" + shared.file("dirlink") + "', a symbolic link of user 60123 in '" +
             shared.path() + kShared,
         ""},
        {"another user's file", shared.file("planted"),
         "not writing '" + shared.file("planted") + "', a file of user 60123 in '" + shared.path() +
             kShared,
         ""},
        {"another user's FIFO", shared.file("fifo"),
         "not writing '" + shared.file("fifo") + "', a file of user 60123 in '" + shared.path() +
             kShared,
         ""},
        {"the user's own link", shared.file("own"), "", elsewhere.file("mine")},
        {"the directory owner's link", theirs.file("owners"), "", elsewhere.file("theirs-target")},
        {"a link elsewhere", open.file("link"), "", elsewhere.file("open-target")},
        {"a new file", shared.file("new"), "", shared.file("new")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace(c.path, c.name), c.why) << c.name;
        if (!c.writtenTo.empty()) {
            EXPECT_EQ(TempDir::read(c.writtenTo), c.name) << c.name;
        }
    }
    EXPECT_EQ(TempDir::read(precious), "precious");
    EXPECT_EQ(TempDir::read(shared.file("planted")), "planted");
    EXPECT_EQ(statusOf(shared.file("planted")).st_uid, kOther);
    EXPECT_EQ(statusOf(shared.file("planted")).st_mode & 07777, 0666u);
    EXPECT_EQ(shared.names(),
              (std::vector<std::string>{"dirlink", "fifo", "link", "new", "own", "planted"}))
        << "no file of its own is left";

    // Opened in place, as fopen's "w" opens, under the same rules.
    std::string error;
    EXPECT_EQ(openForWriting(shared.file("link"), 0666, error), -1);
    EXPECT_EQ(error, refusedLink);
    EXPECT_EQ(errno, EACCES);
}

// A file made here is the user's own with the mode the umask leaves; one of the user's
// that it replaces keeps its permission bits, also those the umask would not give; nobody
// else's owner is kept, and their file is replaced by one no more open than it was.
TEST_F(OutputPathTest, TheNewFileIsTheUsersOwnAndKeepsOnlyTheUsersOwnMode) {
    file(open.file("mine"), "old", 0, 0600);
    file(open.file("shared"), "old", 0, 0666);
    file(open.file("theirs"), "old", kOther, 0666);
    file(open.file("their secret"), "old", kOther, 0600);
    const struct Case {
        const char* name;
        std::string path;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"a new file", open.file("new"), 0, 0644},
        {"the user's own file", open.file("mine"), 0, 0600},
        {"the user's own file, more open than the umask", open.file("shared"), 0, 0666},
        {"another user's file outside a shared directory", open.file("theirs"), 0, 0644},
        {"another user's private file", open.file("their secret"), 0, 0600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace(c.path, c.name), "") << c.name;
        EXPECT_EQ(TempDir::read(c.path), c.name) << c.name;
        const struct stat status = statusOf(c.path);
        EXPECT_EQ(status.st_uid, c.owner) << c.name;
        EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    }
    EXPECT_EQ(open.names(),
              (std::vector<std::string>{"mine", "new", "shared", "their secret", "theirs"}));

    // In place, an existing file is emptied first; a new one is made with the umask's mode.
    file(open.file("log"), "a longer old text", 0, 0600);
    for (const std::string& path : {open.file("log"), open.file("newlog")}) {
        std::string error;
        const int fd = openForWriting(path, 0666, error);
        ASSERT_GE(fd, 0) << error;
        ASSERT_EQ(::write(fd, "line\n", 5), 5);
        ::close(fd);
        EXPECT_EQ(TempDir::read(path), "line\n");
    }
    EXPECT_EQ(statusOf(open.file("log")).st_mode & 07777, 0600u);
    EXPECT_EQ(statusOf(open.file("newlog")).st_mode & 07777, 0644u);
}

// Nothing reaches the target before commit(); dropped, or removed by a stop signal's
// handler, the new file leaves nothing behind.
TEST_F(OutputPathTest, AFileNotCommittedLeavesTheTargetAndNothingElse) {
    file(open.file("target"), "old", 0, 0644);
    {
        ReplacingFile dropped;
        std::string error;
        ASSERT_TRUE(dropped.open(open.file("target"), 0666, error)) << error;
        ASSERT_EQ(::write(dropped.fd(), "new", 3), 3);
        EXPECT_EQ(open.names().size(), 2u) << "the new file beside the target";
    }
    EXPECT_EQ(open.names(), std::vector<std::string>{"target"});
    ReplacingFile stopped;
    std::string error;
    ASSERT_TRUE(stopped.open(open.file("target"), 0666, error)) << error;
    ReplacingFile other;
    ASSERT_TRUE(other.open(shared.file("other"), 0666, error)) << error;
    removeTemporaryFiles();
    EXPECT_EQ(open.names(), std::vector<std::string>{"target"});
    EXPECT_TRUE(shared.names().empty());
    EXPECT_EQ(TempDir::read(open.file("target")), "old");
}

// Devices, FIFOs and standard output are written as they are; no file is made in /dev.
TEST_F(OutputPathTest, DevicesAndStandardOutputAreWrittenAsTheyAre) {
    EXPECT_EQ(replace("/dev/null", "nothing"), "");
    EXPECT_EQ(replace("/dev/vantle-nosuch", "x"),
              "no device '/dev/vantle-nosuch' exists, and no file is made in /dev");
    std::string error;
    EXPECT_EQ(openForWriting("/dev/vantle-nosuch", 0666, error), -1);
    EXPECT_EQ(::access("/dev/vantle-nosuch", F_OK), -1);
    EXPECT_EQ(replace(open.path(), "x"), std::strerror(EISDIR));
    EXPECT_EQ(replace(open.file("missing/"), "x"), std::strerror(ENOENT));
    link(open.file("loop"), open.file("loop"), 0);
    EXPECT_EQ(replace(open.file("loop"), "x"), std::strerror(ELOOP));

    const test::ChildResult child = test::runInChild([] {
        // /dev/stdout is this process's own standard output, whatever it is (a pipe here).
        return replace("/dev/stdout", "to standard output") == "" ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_EQ(child.out, "to standard output");
}

// ---- Another user who watches the directory

// A second user of the host who watches the directory of root's file of mode 0600, and
// opens each new file there the moment it appears, opens none of the 2,000 that replace
// it: each is made with no more than the old file's bits (it was made with what the umask
// leaves, 0644, and narrowed afterwards, so that she opened many).
TEST(OutputPathWatched, AnotherUserOpensNoneOfTheFilesThatReplaceAPrivateOne) {
    if (!test::isTestChild()) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another user of the host is made by root";
        const test::ChildResult child = test::runThisTest(
            "OutputPathWatched.AnotherUserOpensNoneOfTheFilesThatReplaceAPrivateOne", {}, 120000);
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    test::LocalUser other("vtswatcher");
    ASSERT_TRUE(other.ok()) << other.error();
    const mode_t previous = ::umask(022);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string target = dir.write("private", "secret");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    test::OpeningWatcher watcher(other, dir.path());
    ASSERT_TRUE(watcher.watching()) << watcher.error();
    constexpr int kReplacements = 2000;
    // A frame's worth of bytes each: the new file is open as long as a tool's would be.
    const std::string content(64 * 1024, 's');
    for (int i = 0; i < kReplacements; ++i) {
        ReplacingFile output;
        std::string error;
        ASSERT_TRUE(output.open(target, 0666, error)) << error;
        ASSERT_EQ(::write(output.fd(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ASSERT_EQ(output.commit(), 0);
    }
    const test::OpeningWatcher::Seen seen = watcher.finish();
    ::umask(previous);
    EXPECT_EQ(seen.made, kReplacements) << watcher.error();
    EXPECT_EQ(seen.opened, 0) << "of " << seen.made << " seen";
    EXPECT_EQ(statusOf(target).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace Vantle::fileCreation
