/*
 * Checks that configuration text is parsed, looked up, changed and written back without loss, and
 * that a failed or refused write leaves the old file as it was. Most tests go from text through a
 * reader to text again, using a temporary directory or a string stream. Tests that capture posted
 * warnings, make system calls fail or change the umask in passing run in a child process, so that
 * neither the output nor the failures reach the other tests. Children report through their exit
 * code, where 0 means success and other numbers name the step that failed.
 */
#include "CoConfigFileReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FailSyscalls.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::TempDir;

// What a parse posts: the default router writes warnings to standard output, so the
// parse runs in a child whose output is captured.
std::string warningsOf(const std::function<void()>& action) {
    test::ChildResult r = test::runInChild([&] {
        action();
        // Text still held in the stdio buffer has to be written out before the child ends, or it
        // may be missing from the captured output.
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // Joins both streams, standard output first, so callers may search for a message without
    // knowing where it was written, but not rely on the order between the streams.
    return r.out + r.err;
}

// Sends text through a file, a reader and a second file, and returns the bytes of the second. What
// differs from the input is what the reader normalizes.
std::string rewrite(const std::string& text) {
    TempDir dir;
    std::string path = dir.write("in.cfg", text);
    CoConfigFileReader reader(path.c_str());
    EXPECT_EQ(reader.getStatus(), 0);
    std::string out = dir.file("out.cfg");
    EXPECT_EQ(reader.write(out.c_str()), 0);
    return TempDir::read(out);
}

CoConfigFileReader parse(const std::string& text, int flags = 0) {
    CoConfigFileReader reader;
    std::istringstream in(text);
    EXPECT_EQ(reader.read(in, flags), 0);
    return reader;
}

// Holds what a rewrite could easily lose: both comment signs, blank lines, a value with a second
// '=' and a '#', and a comment after the last entry.
const char kNetworkCfg[] =
    "# Facility network configuration\n"
    "\n"
    "[Local]\n"
    "; the host's identity\n"
    "UUID=0f8e-11\n"
    "DisplayName=Grading Suite 2\n"
    "\n"
    "[Interfaces]\n"
    "Metadata=eth0, eth1\n"
    "# data goes over the fast link\n"
    "Data=ib0\n"
    "Expression=a=b # not a comment; kept\n"
    "\n"
    "# end of file\n";

TEST(CoConfigFileReader, ReadThenWriteGivesBackTheSameBytes) {
    EXPECT_EQ(rewrite(kNetworkCfg), kNetworkCfg);
}

TEST(CoConfigFileReader, ChangingOneValueChangesOnlyItsLine) {
    TempDir dir;
    std::string path = dir.write("network.cfg", kNetworkCfg);
    CoConfigFileReader reader(path.c_str());
    ASSERT_TRUE(reader.put("Interfaces", "Data", "ib1"));
    // The fourth argument is the comment placed above the new variable; it brings its own '#' and
    // line feed.
    ASSERT_TRUE(reader.put("Local", "Port", 7549, "# added\n"));
    ASSERT_TRUE(reader.put("New", "Flag", true));
    ASSERT_EQ(reader.write(path.c_str()), 0);
    std::string expected = kNetworkCfg;
    // Replaces the first match only, so each search text has to be specific enough. A text that is
    // not found makes replace() throw out_of_range, which fails the test instead of passing
    // unnoticed.
    auto edit = [&](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    // The blank line in front of [Interfaces] stays with that section: the new Port line is
    // expected before it, directly after DisplayName.
    edit("Data=ib0\n", "Data=ib1\n");
    // New variables go at the end of their section, new sections after the last one,
    // before the trailing comment.
    edit("Suite 2\n", "Suite 2\n# added\nPort=7549\n");
    edit("kept\n", "kept\n[New]\nFlag=1\n");
    EXPECT_EQ(TempDir::read(path), expected);
}

TEST(CoConfigFileReader, BlanksAroundNamesAndValuesAreDropped) {
    // Only the first '=' separates name and value, so "a=b=c" is variable a with value "b=c". A
    // '#' after a value belongs to the value and stays.
    EXPECT_EQ(rewrite("  [Sec]  \n  key  =   value # note \t\n a=b=c\n"),
              "[Sec]\nkey=value # note\na=b=c\n");
    CoConfigFileReader r = parse("[ Local ]\nk=v\n");
    // Blanks outside the brackets are dropped, those inside are part of the section's name.
    // Looking up "Local" without them finds nothing.
    EXPECT_EQ(r.get(" Local ", "k", ""), "v");
    EXPECT_FALSE(r.isDefined("Local", "k"));
}

TEST(CoConfigFileReader, InvalidLinesAreSkippedWithTheirNumberAndFile) {
    TempDir dir;
    std::string path =
        dir.write("bad.cfg", "before=1\n[S]\n =x\nflag\n# kept\n[Broken\nlost=1\n[T]\nk=v\n");
    std::string posted = warningsOf([&] {
        CoConfigFileReader reader(path.c_str());
        std::printf("%s|%s|%d\n", reader.get("T", "k", "").c_str(),
                    reader.isDefined("S", "lost") ? "leaked" : "ok", reader.write(path.c_str()));
    });
    const std::string of = " of '" + path + "'";
    EXPECT_NE(posted.find("Invalid syntax: Not in section. Ignoring line 1" + of),
              std::string::npos);
    EXPECT_NE(posted.find("Invalid syntax: No variable name. Ignoring line 3" + of),
              std::string::npos);
    EXPECT_NE(posted.find("Invalid syntax: No variable value. Ignoring line 4" + of),
              std::string::npos);
    EXPECT_NE(posted.find("Ignoring line 6" + of), std::string::npos);
    EXPECT_NE(posted.find("Invalid syntax: Not in section. Ignoring line 7" + of),
              std::string::npos);
    EXPECT_NE(posted.find("v|ok|0"), std::string::npos) << posted;
    // The comment before the rejected lines goes to the next item that is taken.
    EXPECT_EQ(TempDir::read(path), "[S]\n# kept\n[T]\nk=v\n");

    // Text from a stream has no file name, so the message ends directly after the line number.
    std::string anonymous = warningsOf([] { parse("k=v\n"); });
    EXPECT_NE(anonymous.find("Invalid syntax: Not in section. Ignoring line 1\n"),
              std::string::npos)
        << anonymous;

    // Kept for a caller that tells them itself, and not posted.
    path = dir.write("kept.cfg", "before=1\n[S]\nflag\n");
    std::string kept = warningsOf([&] {
        CoConfigFileReader reader;
        reader.read(path.c_str(), CoConfigFileReader::KEEP_WARNINGS);
        for (const std::string& warning : reader.warnings())
            std::printf("kept: %s\n", warning.c_str());
    });
    // Compared as a whole: a warning that was also posted would add text beyond the two lines
    // printed here.
    EXPECT_EQ(kept, "kept: Invalid syntax: Not in section. Ignoring line 1 of '" + path +
                        "'\nkept: Invalid syntax: No variable value. Ignoring line 3 of '" + path +
                        "'\n");
}

TEST(CoConfigFileReader, LineEndsOfAnyKindEndOneLine) {
    // "\r\n" counts as one line end, so "\r\n\r\n" gives one blank line and not three. Writing
    // uses a plain line feed.
    EXPECT_EQ(rewrite("# c\r\n[S]\r\nk=v\r\n\r\n"), "# c\n[S]\nk=v\n\n");
    // A lone '\r' ends a line as well, and a last line without any end is taken and gets one when
    // written.
    EXPECT_EQ(rewrite("[S]\rk=v\rlast=1"), "[S]\nk=v\nlast=1\n");
    EXPECT_EQ(rewrite(""), "");
    EXPECT_EQ(rewrite("\n\n"), "\n\n");
}

TEST(CoConfigFileReader, LongLinesAreReadWhole) {
    const std::string value(5000, 'v');
    CoConfigFileReader r = parse("[S]\nk=" + value + "\nnext=1\n");
    EXPECT_EQ(r.get("S", "k", ""), value);
    EXPECT_EQ(r.get("S", "next", 0), 1);
    // Two variables, k and next: a long line cut into pieces would have lost part of the value or
    // left extra entries.
    EXPECT_EQ(r.sectionOrder()[0]->variableOrder_.size(), 2u);

    // Above the limit by the value alone, so the line is skipped as a whole and reading goes on
    // with the next one.
    const std::string huge(CoConfigFileReader::kMaxLineLength + 10, 'h');
    std::string posted = warningsOf([&] {
        CoConfigFileReader big = parse("[S]\nk=" + huge + "\nnext=2\n");
        std::printf("next=%d defined=%d\n", big.get("S", "next", 0), big.isDefined("S", "k"));
    });
    EXPECT_NE(posted.find("Ignoring line 2"), std::string::npos);
    // Shows only the start of the output on failure, since the value is longer than the longest
    // line the reader takes.
    EXPECT_NE(posted.find("next=2 defined=0"), std::string::npos) << posted.substr(0, 200);
}

TEST(CoConfigFileReader, AFileReadsAsItsTextDoesFromAStream) {
    // The file is read in blocks of 8 KiB: lines and "\r\n" across their edges.
    const std::string filler = "[S]\n# " + std::string(8180, 'c') + "\n";
    std::vector<std::string> texts = {
        "[S]\nk=" + std::string(20000, 'v') + "\nnext=1\n",
        "[S]\rk=v\rlast=1",
        "[S]\nk=v\r",
    };
    // The filler is 6 + 8180 + 1 = 8187 bytes, and the rest up to cut is a line of x. The '\r'
    // then has index cut. With cut 8191 it is the last byte of the first 8192-byte block and its
    // '\n' the first of the next; the other cuts move the pair around that edge.
    for (size_t cut = 8188; cut <= 8194; ++cut) {
        std::string text = filler;
        text.resize(cut, 'x');
        texts.push_back(text + "\r\nk=v\r\n[T]\r\nbroken\r\n");
    }
    TempDir dir;
    for (const std::string& text : texts) {
        const std::string path = dir.write("in.cfg", text);
        CoConfigFileReader file;
        ASSERT_EQ(file.read(path.c_str(), CoConfigFileReader::KEEP_WARNINGS), 0);
        CoConfigFileReader stream = parse(text, CoConfigFileReader::KEEP_WARNINGS);
        EXPECT_EQ(file.toText(), stream.toText()) << text.size();
        // The line of x and the line "broken" have no '=', so they give warnings. Equal counts
        // show that no line was split or joined at a block edge.
        EXPECT_EQ(file.warnings().size(), stream.warnings().size()) << text.size();
    }
}

TEST(CoConfigFileReader, AFileWhoseReadFailsGivesTheReadsError) {
    TempDir dir;
    const std::string path = dir.write("in.cfg", "[S]\nk=v\n");
    test::ChildResult child = test::runInChild([&] {
        // The failing calls are set up inside the child only, since this process still has files
        // to read. Exit code 2 tells a setup that did not work from a wrong result.
        if (!test::failSyscalls({SYS_read}, EIO))
            return 2;
        CoConfigFileReader r;
        return r.read(path.c_str(), 0) == EIO && !r.isDefined("S", "k") ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode(), 0) << child.err;
}

TEST(CoConfigFileReader, RepeatsMergeAndKeepTheirFirstPlace) {
    CoConfigFileReader r = parse("[A]\nx=1\ny=2\n[B]\nz=3\n[A]\nx=9\nw=4\n");
    // The second [A] adds to the first: x takes the later value 9 but stays in first place, and w
    // is appended after y.
    ASSERT_EQ(r.sectionOrder().size(), 2u);
    EXPECT_EQ(r.get("A", "x", 0), 9);
    const auto& order = r.sectionOrder()[0]->variableOrder_;
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->name_, "x");
    EXPECT_EQ(order[2]->name_, "w");

    // With KEEP_DEFINED the first value wins, within one text as well as against content read
    // earlier; variables not yet defined, like y below, are still added.
    CoConfigFileReader kept = parse("[A]\nx=1\n[A]\nx=9\n", CoConfigFileReader::KEEP_DEFINED);
    EXPECT_EQ(kept.get("A", "x", 0), 1);
    std::istringstream more("[A]\nx=5\ny=6\n");
    EXPECT_EQ(kept.read(more, CoConfigFileReader::KEEP_DEFINED), 0);
    EXPECT_EQ(kept.get("A", "x", 0), 1);
    EXPECT_EQ(kept.get("A", "y", 0), 6);
}

TEST(CoConfigFileReader, MissingFileDropsContentUnlessMerging) {
    TempDir dir;
    CoConfigFileReader r(dir.file("none.cfg").c_str());
    EXPECT_EQ(r.getStatus(), ENOENT);
    r.put("S", "k", "v");
    EXPECT_EQ(r.read(dir.file("none.cfg").c_str(), CoConfigFileReader::MERGE), ENOENT);
    EXPECT_TRUE(r.isDefined("S", "k"));
    // Without MERGE the old content is gone even though the file could not be opened. Callers that
    // want to keep it have to pass the flag.
    EXPECT_EQ(r.read(dir.file("none.cfg").c_str(), 0), ENOENT);
    EXPECT_FALSE(r.isDefined("S", "k"));
    // A null file name is no error: there is simply nothing to read.
    EXPECT_EQ(r.read(nullptr, 0), 0);
    EXPECT_EQ(r.read(dir.path().c_str(), 0), EISDIR);
}

TEST(CoConfigFileReader, TypedGetsReturnTheDefaultForMissingValuesAndNonNumbers) {
    CoConfigFileReader r = parse(
        "[S]\nnum= -12\nword=abc\npartial=12abc\nbig=99999999999\nreal=0.25\non=Yes\noff=2\n");
    int i = -1;
    EXPECT_TRUE(r.get("S", "num", i, 7));
    EXPECT_EQ(i, -12);
    // Leading digits are enough: "12abc" reads as 12 and counts as defined.
    EXPECT_TRUE(r.get("S", "partial", i, 7));
    EXPECT_EQ(i, 12);
    // Text without a number, a number too large for an int and a missing variable are treated
    // alike: the result is false and the output gets the default.
    for (const char* notInt : {"word", "big", "missing"}) {
        EXPECT_FALSE(r.get("S", notInt, i, 7)) << notInt;
        EXPECT_EQ(i, 7) << notInt;
    }
    unsigned u = 0;
    EXPECT_FALSE(r.get("S", "word", u, 3u));
    EXPECT_EQ(u, 3u);
    EXPECT_TRUE(r.get("S", "partial", u, 3u));
    EXPECT_EQ(u, 12u);
    double d = 0;
    EXPECT_TRUE(r.get("S", "real", d, 1.5));
    EXPECT_EQ(d, 0.25);
    EXPECT_FALSE(r.get("S", "word", d, 1.5));
    EXPECT_EQ(d, 1.5);
    bool b = false;
    EXPECT_TRUE(r.get("S", "on", b, false));
    EXPECT_TRUE(b);
    EXPECT_TRUE(r.get("S", "off", b, true));
    EXPECT_FALSE(b);
    EXPECT_FALSE(r.get("S", "missing", b, true));
    EXPECT_TRUE(b);
    std::string s;
    // A null default gives an empty string and not a null access.
    EXPECT_FALSE(r.get("S", "missing", s, nullptr));
    EXPECT_EQ(s, "");
    EXPECT_EQ(r.get("S", "word", "d"), "abc");
    EXPECT_EQ(r.get("X", "word", "d"), "d");
    EXPECT_EQ(r.get("S", "word", 4), 4);
    EXPECT_EQ(r.get("S", "real", 4.0), 0.25);
    EXPECT_TRUE(r.get("S", "on", false));
    EXPECT_FALSE(r.isDefined("X", "word"));
    // The lookups in the missing section X above must leave the section list as it was, or a later
    // write would add an empty section.
    EXPECT_TRUE(r.sectionOrder().size() == 1u) << "getters must not create sections";
}

TEST(CoConfigFileReader, NumbersArePutSoThatTheyReadBackEqual) {
    CoConfigFileReader r;
    r.put("S", "int", 5);
    r.put("S", "true", true);
    r.put("S", "false", false);
    r.put("S", "half", 0.5);
    r.put("S", "tiny", 1.25e-9);
    r.put("S", "precise", 0.1 + 0.2);
    EXPECT_EQ(r.get("S", "int", ""), "5");
    EXPECT_EQ(r.get("S", "true", ""), "1");
    EXPECT_EQ(r.get("S", "false", ""), "0");
    // Six decimals are enough for 0.5, but would turn 1.25e-9 into 0.000000, and 0.1 + 0.2 is not
    // exactly 0.3. Such values must be written with more digits, as the exact comparisons below
    // require.
    EXPECT_EQ(r.get("S", "half", ""), "0.500000");
    EXPECT_EQ(r.get("S", "tiny", 0.0), 1.25e-9);
    EXPECT_EQ(r.get("S", "precise", 0.0), 0.1 + 0.2);
}

TEST(CoConfigFileReader, EntriesThatWouldNotReadBackAreRefused) {
    // Each entry would change its meaning when read back: a line break in a name, value or section
    // starts a new line, a name beginning with '[', '#' or ';' reads as something else, blanks
    // around a name are dropped, and comment text without its sign or line feed runs into the
    // data.
    struct Case {
        const char *section, *name, *value, *comment;
    } cases[] = {
        {"S", "k", "v\n[Evil]", nullptr},  {"S", "k", "v\rx=1", nullptr},
        {"S\n[Evil]", "k", "v", nullptr},  {"S", "k\nx", "v", nullptr},
        {"S", "[Evil]", "v", nullptr},     {"S", "#k", "v", nullptr},
        {"S", ";k", "v", nullptr},         {"S", "a=b", "v", nullptr},
        {"S", "", "v", nullptr},           {"S", " k", "v", nullptr},
        {"S", "k ", "v", nullptr},         {"S", "k", "v", "no hash\n"},
        {"S", "k", "v", "# no line feed"}, {"S", "k", "v", "# a\n[Evil]\n"},
        {"S", "k", "v", "# a\rx=1\n"},
    };
    for (const Case& c : cases) {
        CoConfigFileReader r;
        EXPECT_FALSE(r.put(c.section, c.name, c.value, c.comment)) << c.name << c.value;
        // The check comes before the section is made, so a refused put leaves no empty section
        // behind.
        EXPECT_TRUE(r.sectionOrder().empty()) << c.name << c.value;
    }
    CoConfigFileReader ok;
    // The same characters are harmless elsewhere: brackets inside a section name or value, '#' and
    // ';' within a value, and blank or indented lines in a comment.
    EXPECT_TRUE(ok.put("S [1]", "k.x", "v [a]=b;#", "# one\n\n  ; two\n"));

    TempDir dir;
    std::string path = dir.write("keep.cfg", "[S]\nk=v\n");
    CoConfigFileReader direct(path.c_str());
    // Setting the member directly goes past the checks of put(), so write() has to check again,
    // and do so before it touches the file.
    direct.getVariable("S", "k").value_ = "v\n[Evil]";
    EXPECT_EQ(direct.write(path.c_str()), EINVAL);
    EXPECT_EQ(TempDir::read(path), "[S]\nk=v\n");
}

TEST(CoConfigFileReader, WriteReplacesTheFileAsAWhole) {
    TempDir dir;
    std::string path = dir.write("net.cfg", "[S]\nk=old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string link = dir.file("link.cfg");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);

    CoConfigFileReader r(link.c_str());
    r.put("S", "k", "new");
    ASSERT_EQ(r.write(link.c_str()), 0);
    // lstat looks at the link itself, stat below at the file it leads to. Replacing the link by a
    // regular file would leave the real configuration unchanged.
    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is kept, its target replaced";
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(TempDir::read(path), "[S]\nk=new\n");

    // A failing disk: the old file stays whole and no temporary file is left behind.
    r.put("S", "k", "lost");
    // Sync is made to fail in a child. Both calls are listed, so the test does not depend on which
    // of them the writer uses.
    test::ChildResult failed = test::runInChild([&] {
        if (!test::failSyscalls({SYS_fsync, SYS_fdatasync}, EIO))
            return 3;
        return r.write(path.c_str()) == EIO ? 0 : 4;
    });
    EXPECT_EQ(failed.exitCode(), 0) << failed.err;
    EXPECT_EQ(TempDir::read(path), "[S]\nk=new\n");
    // The -A option also lists names that begin with a dot, which is how the temporary file's name
    // starts.
    test::ChildResult listing = test::runProgram({"/bin/ls", "-A", dir.path()});
    EXPECT_EQ(listing.out, "link.cfg\nnet.cfg\n");

    EXPECT_EQ(r.write(dir.file("no/such/dir.cfg").c_str()), ENOENT);
}

// The new content sits in a temporary file before it takes the old one's name: until
// then nobody but the owner may open it, whatever the final mode. The write is stopped
// at the final mode (and the temporary file kept) to look at it.
TEST(CoConfigFileReader, NewContentIsOwnerOnlyUntilItHasItsFinalMode) {
    TempDir dir;
    std::string path = dir.write("secret.cfg", "[S]\nkey=old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    CoConfigFileReader r(path.c_str());
    r.put("S", "key", "new");
    // The fchmod that sets the final mode is refused, which stops the write, and both unlink calls
    // are refused so that the temporary file cannot be removed. With umask 022 a file created with
    // the usual 0666 would show 0644 here.
    test::ChildResult stopped = test::runInChild([&] {
        ::umask(022);
        if (!test::failSyscalls({SYS_fchmod, SYS_unlink, SYS_unlinkat}, EPERM))
            return 3;
        return r.write(path.c_str()) == EPERM ? 0 : 4;
    });
    ASSERT_EQ(stopped.exitCode(), 0) << stopped.err;
    EXPECT_EQ(TempDir::read(path), "[S]\nkey=old\n");
    test::ChildResult listing = test::runProgram({"/bin/ls", "-A", dir.path()});
    // The temporary name is a dot, the target's name and another dot, followed by more characters.
    // It lies in the same directory as the target.
    ASSERT_EQ(listing.out.find(".secret.cfg."), 0u) << listing.out;
    const std::string temp = dir.file(listing.out.substr(0, listing.out.find('\n')));
    struct stat info {};
    ASSERT_EQ(::stat(temp.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Carried over from the old file (owner first: a change of owner clears the set-ID
// bits), or 0666 less the umask for a new one.
TEST(CoConfigFileReader, WriteGivesTheFileItsOldModeAndOwnerOrTheUsualNewMode) {
    TempDir dir;
    std::string path = dir.write("tool.cfg", "[S]\nk=1\n");
    // Giving a file to another user takes root's rights, so the owner is checked only then. Other
    // users run the rest of the test.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
    CoConfigFileReader r(path.c_str());
    r.put("S", "k", "2");
    ASSERT_EQ(r.write(path.c_str()), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Root gets the full old mode back, set-ID bits included. For other users the expected mode is
    // 0755, without those bits.
    EXPECT_EQ(info.st_mode & 07777, root ? 06755u : 0755u);
    if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }

    for (mode_t mask : {022, 077}) {
        // The umask belongs to the whole process, so it is changed in a child.
        test::ChildResult fresh = test::runInChild([&] {
            ::umask(mask);
            // The mask goes into the name in decimal, new18.cfg for 022 and new63.cfg for 077, so
            // the second round also creates a new file rather than replacing one.
            std::string created = dir.file("new" + std::to_string(mask) + ".cfg");
            if (r.write(created.c_str()) != 0)
                return 3;
            struct stat made {};
            if (::stat(created.c_str(), &made) != 0)
                return 4;
            // 0666 less 022 gives 0644, and 0666 less 077 gives 0600.
            return (made.st_mode & 07777) == (0666 & ~mask) ? 0 : 5;
        });
        EXPECT_EQ(fresh.exitCode(), 0) << mask;
    }
}

// The reader skips a line longer than its limit: an entry whose line would be longer
// cannot be put, and content that holds one is not written.
TEST(CoConfigFileReader, LinesLongerThanTheReaderTakesAreNotWritten) {
    const size_t limit = CoConfigFileReader::kMaxLineLength;
    const std::string fits(limit - 2, 'v');  // "k=" and the value make one full line
    // One character more than fits: "k=" and this value make limit + 1.
    const std::string over(limit - 1, 'v');

    TempDir dir;
    std::string path = dir.file("long.cfg");
    CoConfigFileReader r;
    ASSERT_TRUE(r.put("S", "k", fits.c_str()));
    ASSERT_EQ(r.write(path.c_str()), 0);
    // Compared as a whole: a failure must not print a megabyte.
    EXPECT_TRUE(CoConfigFileReader(path.c_str()).get("S", "k", "") == fits) << "read back whole";

    EXPECT_FALSE(r.put("S", "k", over.c_str()));
    // Comment lines have the same limit: '#', limit - 1 characters and 'v' make limit + 1.
    EXPECT_FALSE(r.put("S", "k", "v", ("#" + over + "v\n").c_str()));
    EXPECT_TRUE(r.get("S", "k", "") == fits) << "a refused put changes nothing";

    const std::string before = TempDir::read(path);
    // Each change goes around put() and makes a line of limit + 1 characters: "k=" and the value,
    // the name and '=', the section name and its two brackets, and the second line of a comment,
    // which shows that comments are measured line by line and not only at their start.
    struct Case {
        const char* what;
        std::function<void(CoConfigFileReader&)> change;
    } cases[] = {
        {"value", [&](CoConfigFileReader& c) { c.getVariable("S", "k").value_ = over; }},
        {"name", [&](CoConfigFileReader& c) { c.getVariable("S", std::string(limit, 'n')); }},
        {"section", [&](CoConfigFileReader& c) { c.getSection(std::string(limit - 1, 's')); }},
        {"comment",
         [&](CoConfigFileReader& c) { c.getSection("S").comment_ = "# a\n;" + over + "v\n"; }},
    };
    for (const Case& c : cases) {
        CoConfigFileReader changed(path.c_str());
        c.change(changed);
        EXPECT_EQ(changed.write(path.c_str()), EINVAL) << c.what;
        EXPECT_TRUE(TempDir::read(path) == before) << c.what;
    }
}

TEST(CoConfigFileReader, WriteWorksUpToTheLongestPath) {
    TempDir dir;
    // PATH_MAX includes the terminating null, so this is the longest path the system takes. The
    // longer temporary name beside the target must not make the write fail.
    std::string path = dir.deepPath(PATH_MAX - 1);
    CoConfigFileReader r;
    r.put("S", "k", "v");
    ASSERT_EQ(r.write(path.c_str()), 0);
    // The first write creates the file, the second replaces it; both have to work at this length.
    r.put("S", "k", "w");
    ASSERT_EQ(r.write(path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path), "[S]\nk=w\n");
}

TEST(CoConfigFileReader, WriteWithoutAFileNameIsAProgrammingError) {
    CoConfigFileReader r;
    // The expected text is a regular expression for the failed condition, hence the escaped
    // brackets.
    EXPECT_DEATH(r.write(""), "filename && filename\\[ 0 \\]");
}

// Delivers its text, then fails like a disk that stops answering.
class FailingBuffer : public std::streambuf {
public:
    // The read area points into the member string and not into the parameter, which is gone after
    // construction.
    explicit FailingBuffer(std::string text) : _text(std::move(text)) {
        setg(_text.data(), _text.data(), _text.data() + _text.size());
    }

protected:
    // Called once the text is used up. Input functions of istream catch the exception and set
    // badbit, and errno holds the reason that read() is expected to return.
    int_type underflow() override {
        errno = EIO;
        throw std::ios_base::failure("read error");
    }

private:
    std::string _text;
};

TEST(CoConfigFileReader, AStreamErrorKeepsWhatWasReadBeforeIt) {
    CoConfigFileReader r = parse("[S]\nold=1\n# trailing\n");
    // The text stops in the middle of a line. "x=" has no line end and the stream failed, so it
    // must not be taken as an empty value.
    FailingBuffer buffer("[S]\nk=v\n[T]\nx=");
    std::istream in(&buffer);
    EXPECT_EQ(r.read(in, 0), EIO);
    EXPECT_EQ(r.get("S", "k", ""), "v");
    // Unlike a file that is missing, a stream that fails midway leaves the earlier content and
    // trailing comment in place, even with flags 0, next to the lines that were read.
    EXPECT_TRUE(r.isDefined("S", "old"));
    EXPECT_FALSE(r.isDefined("T", "x"));
    EXPECT_EQ(r.trailingComment(), "# trailing\n");
}

}  // namespace
}  // namespace Vantle
