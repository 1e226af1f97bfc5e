/*
 * Runs the directory scanner, its filters and its sorters on small real directory trees and checks
 * the paths, types, messages and exceptions that come back. The tests on the shared tree mostly go
 * through one helper that scans with a fresh scanner and sorts the result, so they do not depend
 * on the order in which a directory lists its entries. Tests that change the environment, the user
 * or the system calls run their checks in a child process. The parent then judges the child by its
 * exit code alone.
 */
#include "CoFileScanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CoException.h"
#include "FailSyscalls.h"
#include "FileTestSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using Scanner = CoAbstractFileScanner;
using test::MessageLog;
using test::TempDir;

std::vector<std::string> texts(const std::vector<CoFilePath>& paths) {
    std::vector<std::string> result;
    for (const CoFilePath& path : paths)
        result.push_back(path.path());
    return result;
}

// Plain byte order, which the expected lists must follow: '.' comes before capitals and capitals
// before small letters, so .hidden, README, a.raw, b.RAW.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// a.raw, b.RAW, c.txt, README, .hidden, sub/ (inner.raw, deeper/ (deep.txt)).
class ScanTree : public testing::Test {
protected:
    // Parents are made before their contents. A failed mkdir is fatal here, so the test body does
    // not run on half a tree.
    void SetUp() override {
        for (const char* name : {"a.raw", "b.RAW", "c.txt", "README", ".hidden"})
            dir.write(name, "x");
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        dir.write("sub/inner.raw", "x");
        ASSERT_EQ(mkdir(dir.file("sub/deeper").c_str(), 0755), 0);
        dir.write("sub/deeper/deep.txt", "x");
    }

    // Returns the sorted paths of one scan. A null filter means that none is added. Tests that
    // check the order of the results, or scan twice with one scanner, must use CoFileScanner
    // directly.
    std::vector<std::string> scan(const Scanner::Options& options,
                                  EnumBits<CoFileScanner::Flags> flags = {},
                                  const Scanner::Filter* filter = nullptr) {
        CoFileScanner scanner(flags);
        if (filter != nullptr)
            scanner.addFilter(*filter);
        scanner.scan(CoFilePath(dir.path()), options);
        return sorted(texts(scanner.getResults()));
    }

    TempDir dir;
};

Scanner::Options depth(int levels) {
    Scanner::Options options;
    options.depth = levels;
    return options;
}

// A directory above the depth limit is entered and not listed itself; one at the limit is listed
// and not entered. With depth 1, sub gives way to its contents while sub/deeper appears as an
// entry. Depth 5 is more than the tree has, so only files remain.
TEST_F(ScanTree, DepthDecidesWhichDirectoriesAreEnteredOrReported) {
    EXPECT_EQ(scan(depth(0), CoFileScanner::RELATIVE_PATHS),
              (std::vector<std::string>{"README", "a.raw", "b.RAW", "c.txt", "sub"}));
    EXPECT_EQ(scan(depth(1), CoFileScanner::RELATIVE_PATHS),
              (std::vector<std::string>{"README", "a.raw", "b.RAW", "c.txt", "sub/deeper",
                                        "sub/inner.raw"}));
    EXPECT_EQ(scan(depth(5), CoFileScanner::RELATIVE_PATHS),
              (std::vector<std::string>{"README", "a.raw", "b.RAW", "c.txt", "sub/deeper/deep.txt",
                                        "sub/inner.raw"}));
    // Without RELATIVE_PATHS each result starts with the path given to scan().
    std::vector<std::string> full = scan(depth(1));
    EXPECT_NE(std::find(full.begin(), full.end(), dir.path() + "/sub/inner.raw"), full.end());
}

// The default depth acts like 0 here, since sub is listed and not entered. The whole list is
// compared, so a stray "." or ".." would fail the test.
TEST_F(ScanTree, HiddenEntriesOnlyWhenAskedAndNeverDotAndDotDot) {
    Scanner::Options options;
    options.showHidden = true;
    std::vector<std::string> found = scan(options, CoFileScanner::RELATIVE_PATHS);
    EXPECT_EQ(found,
              (std::vector<std::string>{".hidden", "README", "a.raw", "b.RAW", "c.txt", "sub"}));
}

TEST_F(ScanTree, RootComesFirstWhenIncluded) {
    Scanner::Options options;
    options.includeRoot = true;
    CoFileScanner scanner;
    scanner.scan(CoFilePath(dir.path()), options);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(scanner.getResults().empty());
    EXPECT_EQ(scanner.getResults().front().path(), dir.path());
    // The root plus the five visible entries of depth 0.
    EXPECT_EQ(scanner.getResults().size(), 6u);
}

// The match ignores case, so "raw" also takes b.RAW. README has no extension: INCLUDE rejects it
// and EXCLUDE lets it pass. The directory sub passes in both modes.
TEST_F(ScanTree, ExtensionFilterIncludesOrExcludesFilesAndPassesDirectories) {
    Scanner::ExtensionFilter include("raw", Scanner::ExtensionFilter::INCLUDE);
    EXPECT_EQ(scan(depth(0), CoFileScanner::RELATIVE_PATHS, &include),
              (std::vector<std::string>{"a.raw", "b.RAW", "sub"}));
    Scanner::ExtensionFilter exclude("raw", Scanner::ExtensionFilter::EXCLUDE);
    EXPECT_EQ(scan(depth(0), CoFileScanner::RELATIVE_PATHS, &exclude),
              (std::vector<std::string>{"README", "c.txt", "sub"}));
}

// The extension of clip.tar.pxz counts as "tar.pxz", so "pxz" alone does not match it.
TEST(ScanFilters, ExtensionFilterTakesTheCompressedExtensionWhole) {
    CoFilePath packed("clip.tar.pxz");
    EXPECT_FALSE(Scanner::ExtensionFilter("pxz", Scanner::ExtensionFilter::INCLUDE).filter(packed));
    EXPECT_TRUE(
        Scanner::ExtensionFilter("tar.pxz", Scanner::ExtensionFilter::INCLUDE).filter(packed));
    const char* list[] = {"dpx", "TIF"};
    Scanner::ExtensionFilter several(list, 2, Scanner::ExtensionFilter::INCLUDE);
    EXPECT_TRUE(several.filter(CoFilePath("f.tif")));
    EXPECT_FALSE(several.filter(CoFilePath("f.exr")));
    // An empty INCLUDE list matches no extension, so it rejects the file instead of letting
    // everything through.
    Scanner::ExtensionFilter none(std::vector<std::string>{}, Scanner::ExtensionFilter::INCLUDE);
    EXPECT_FALSE(none.filter(CoFilePath("f.tif")));
}

// The cases fit a search for the pattern anywhere in the file name, ignoring case: "TAKE" is found
// inside mytake.raw, and ".dpx" in the middle of a.dpx.bak.
TEST(ScanFilters, FileNameFilterMatchesNameOrExtensionOrBaseName) {
    struct Case {
        const char* pattern;
        const char* path;
        bool passes;
    };
    const Case cases[] = {
        {"take", "Take01.dpx", true}, {"take", "x.take", true},    {"take", "x.dpx", false},
        {".dpx", "a.dpx", true},      {".dpx", "a.dpx.bak", true}, {".dpx", "a.tif", false},
        {"TAKE", "mytake.raw", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scanner::FileNameFilter(c.pattern).filter(CoFilePath(c.path)), c.passes)
            << c.pattern << " " << c.path;
    }
    // This needs a directory that exists, as the filter has to see its type to let it pass
    // whatever its name.
    TempDir dir;
    EXPECT_TRUE(Scanner::FileNameFilter("zzz").filter(CoFilePath(dir.path())));
}

// Unlike the extension filter, this one gives directories no free pass: EXCLUDE drops sub, and
// INCLUDE keeps nothing else.
TEST_F(ScanTree, TypeFilterSelectsByType) {
    Scanner::TypeFilter noDirectories(CoFilePath::DIRECTORY, Scanner::TypeFilter::EXCLUDE);
    EXPECT_EQ(scan(depth(0), CoFileScanner::RELATIVE_PATHS, &noDirectories),
              (std::vector<std::string>{"README", "a.raw", "b.RAW", "c.txt"}));
    Scanner::TypeFilter onlyDirectories(CoFilePath::DIRECTORY, Scanner::TypeFilter::INCLUDE);
    EXPECT_EQ(scan(depth(0), CoFileScanner::RELATIVE_PATHS, &onlyDirectories),
              (std::vector<std::string>{"sub"}));
}

TEST_F(ScanTree, EntriesCarryTheTypeTheirDirectoryReports) {
    // Relative paths do not name the files from the working directory: a stat could not
    // find them, so their types can only come from the directory entries.
    CoFileScanner scanner(CoFileScanner::RELATIVE_PATHS);
    scanner.scan(CoFilePath(dir.path()), depth(0));
    // Fatal, since the loop below would check nothing on an empty result.
    ASSERT_EQ(scanner.getResults().size(), 5u);
    for (const CoFilePath& entry : scanner.getResults()) {
        EXPECT_EQ(entry.getType(),
                  entry.path() == "sub" ? CoFilePath::DIRECTORY : CoFilePath::REGULAR_FILE)
            << entry.path();
    }

    // A link says nothing of what it points at: it is asked, and a linked directory is
    // entered like any other.
    ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);
    // With depth 1 the contents of sub turn up twice, under sub/ and under link/, so the test
    // looks for single paths instead of comparing the whole list.
    std::vector<std::string> found = scan(depth(1), CoFileScanner::RELATIVE_PATHS);
    EXPECT_NE(std::find(found.begin(), found.end(), "link/inner.raw"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "link/deeper"), found.end());
}

TEST_F(ScanTree, DebugSwitchTracesChecksAndRejections) {
    // The test starts itself again with the debug variable set. This branch is what the child
    // runs, and its return keeps the child from starting another one.
    if (test::isTestChild()) {
        MessageLog log;
        Scanner::ExtensionFilter include("raw", Scanner::ExtensionFilter::INCLUDE);
        scan(depth(0), {}, &include);
        EXPECT_TRUE(log.contains("Checking '" + dir.path() + "/c.txt'", CoMsg::USER_LEVEL));
        bool rejected = false;
        // The filter's printed name is only searched for "ExtensionFilter", so the text around it
        // may vary; the start and the rejected path must match.
        for (const std::string& text : log.texts(CoMsg::USER_LEVEL)) {
            rejected |= text.rfind("Filter '", 0) == 0 &&
                        text.find("ExtensionFilter") != std::string::npos &&
                        text.find("' rejected '" + dir.path() + "/c.txt'") != std::string::npos;
        }
        EXPECT_TRUE(rejected);
        EXPECT_TRUE(log.contains("Scanning for files in '" + dir.path() + "'", CoMsg::USER_LEVEL));
        return;
    }
    test::ChildResult child = test::runThisTest("ScanTree.DebugSwitchTracesChecksAndRejections",
                                                {"ZK_CO_FILE_SCANNER_DEBUG=1"});
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

TEST_F(ScanTree, UnreadableDirectoryThrowsUnlessSkipped) {
    // Root reads every directory: the refusal must come from a process without that right.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The root stays readable for other users, so that only sub refuses the child.
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0), 0);
    test::ChildResult child = test::runInChild([&] {
        // Sets the real, effective and saved user ids together, so the child keeps no way back to
        // root. Exit codes tell the failures apart: 10 no change of user, 1 no exception, 2
        // entries from the refused directory, 3 a wrong count.
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            return 10;
        CoFileScanner scanner;
        try {
            scanner.scan(CoFilePath(dir.file("sub")), Scanner::Options());
            return 1;
        } catch (const CoException&) {
        }
        // Depth 1 makes the later scan of the root try to enter sub; at depth 0 it would only be
        // listed and the refusal never met.
        Scanner::Options options = depth(1);
        options.skipAccessDenied = true;
        scanner.scan(CoFilePath(dir.file("sub")), options);
        if (!scanner.getResults().empty())
            return 2;
        scanner.scan(CoFilePath(dir.path()), options);  // the rest of the tree is still found
        // The four are README, a.raw, b.RAW and c.txt. sub is entered and therefore not listed,
        // and it yields nothing.
        return scanner.getResults().size() == 4 ? 0 : 3;
    });
    // Without these rights an ordinary user could not list sub to delete what is in it.
    chmod(dir.file("sub").c_str(), 0755);
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;

    EXPECT_THROW(CoFileScanner().scan(CoFilePath(dir.file("missing")), Scanner::Options()),
                 CoException);
}

// A directory that fails while it is read (a disk or a network file system that stops
// answering) is no shorter directory.
TEST_F(ScanTree, DirectoryThatFailsWhileBeingReadThrows) {
    // Only reading entries fails; opening the directory still works, so the error arises in the
    // middle of the scan. Exit code 10 means the filter could not be installed, 1 that nothing was
    // thrown, 2 that the exception had other texts.
    test::ChildResult child = test::runInChild([&] {
        if (!test::failSyscalls({SYS_getdents64}, EIO))
            return 10;
        CoFileScanner scanner;
        try {
            scanner.scan(CoFilePath(dir.path()), Scanner::Options());
            return 1;
        } catch (const CoException& e) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. The exception must carry that errno's text, with the call and the directory
            // in its expert data.
            return std::string(e.what()) == strerror(EIO) &&
                           std::string(e.expertData()) == "readdir " + dir.path()
                       ? 0
                       : 2;
        }
    });
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

// Throws from scanFile for one name, and can stop the walk.
class ThrowingScanner : public CoAbstractFileScanner {
public:
    void scanFile(const CoFilePath& path, const CoFilePath&, const CoFilePath&) override {
        // Counted before the throw, so a refused entry counts too.
        ++seen;
        if (path.baseName() == "c.txt")
            throw std::runtime_error("refused");
    }
    // Stays true once the limit is reached, however often the walk asks.
    bool checkAbort() override { return seen >= abortAfter; }

    int seen = 0;
    // Far more than the tree holds, so the walk is not stopped unless a test lowers it.
    int abortAfter = 1000;
};

// The exception is reported once for the entry and again for the directory on its way out, and it
// reaches the caller with its own type.
TEST_F(ScanTree, ExceptionFromAnEntryIsReportedAndEndsTheWalk) {
    MessageLog log;
    ThrowingScanner scanner;
    EXPECT_THROW(scanner.scan(CoFilePath(dir.path()), Scanner::Options()), std::runtime_error);
    EXPECT_TRUE(
        log.contains("Could not scan '" + dir.path() + "/c.txt': refused", CoMsg::ERROR_LEVEL));
    EXPECT_TRUE(log.contains("Could not scan '" + dir.path() + "': refused", CoMsg::ERROR_LEVEL));
}

TEST_F(ScanTree, AbortEndsTheWalkWithoutError) {
    ThrowingScanner scanner;
    scanner.abortAfter = 2;
    // c.txt could be among the first two entries, as the directory order is not fixed. Filtering
    // it out keeps the throw from ending the walk before the abort does.
    Scanner::ExtensionFilter noText("txt", Scanner::ExtensionFilter::EXCLUDE);
    scanner.addFilter(noText);
    scanner.scan(CoFilePath(dir.path()), Scanner::Options());
    EXPECT_EQ(scanner.seen, 2);
}

TEST(CoFileScannerSort, NaturalAndAlphabeticalOrders) {
    std::vector<CoFilePath> paths = {CoFilePath("d/f10"), CoFilePath("c/f2"), CoFilePath("d/f2"),
                                     CoFilePath("c/f10")};
    // Sorts a copy, so every sorter starts from the same unsorted list.
    auto sortedBy = [&](CoFileScanner::Sorter sorter) {
        std::vector<CoFilePath> copy = paths;
        std::sort(copy.begin(), copy.end(), sorter);
        return texts(copy);
    };
    // Natural order compares runs of digits as numbers, so f2 comes before f10. Alphabetical order
    // compares characters, and '1' before '2' puts f10 first.
    EXPECT_EQ(sortedBy(CoFileScanner::naturalSorter),
              (std::vector<std::string>{"c/f2", "c/f10", "d/f2", "d/f10"}));
    EXPECT_EQ(sortedBy(CoFileScanner::alphabeticalSorter),
              (std::vector<std::string>{"c/f10", "c/f2", "d/f10", "d/f2"}));
    // The base name decides first and the directory breaks ties, so c/f2 comes before d/f2.
    // std::sort is not stable: without that tie-break the order of equal names would not be fixed.
    EXPECT_EQ(sortedBy(CoFileScanner::naturalBaseNameSorter),
              (std::vector<std::string>{"c/f2", "d/f2", "c/f10", "d/f10"}));
    EXPECT_EQ(sortedBy(CoFileScanner::alphabeticalBaseNameSorter),
              (std::vector<std::string>{"c/f10", "d/f10", "c/f2", "d/f2"}));
    EXPECT_TRUE(CoFileScanner::naturalSorterStr("a/x9", "a/x10"));
    EXPECT_FALSE(CoFileScanner::alphabeticalSorterStr("a/x9", "a/x10"));

    TempDir dir;
    for (const char* name : {"f10", "f2", "f1"})
        dir.write(name, "");
    CoFileScanner scanner(CoFileScanner::RELATIVE_PATHS);
    scanner.scan(CoFilePath(dir.path()), Scanner::Options());
    // sort() reorders the scanner's own results in place.
    scanner.sort(CoFileScanner::naturalSorter);
    EXPECT_EQ(texts(scanner.getResults()), (std::vector<std::string>{"f1", "f2", "f10"}));
    scanner.scan(CoFilePath(dir.path()), Scanner::Options());
    EXPECT_EQ(scanner.getResults().size(), 3u);  // a new scan starts empty
}

TEST(ScanFiltersDeathTest, NullExtensionIsAProgrammingError) {
    // The cast selects the constructor for a single C string; a bare nullptr could fit other
    // overloads.
    EXPECT_DEATH(Scanner::ExtensionFilter(static_cast<const char*>(nullptr),
                                          Scanner::ExtensionFilter::INCLUDE),
                 "extension");
    // The null is second, so the check has to reach past the first element. The expected text is a
    // regular expression, hence the escaped brackets.
    const char* list[] = {"raw", nullptr};
    EXPECT_DEATH(Scanner::ExtensionFilter(list, 2, Scanner::ExtensionFilter::INCLUDE),
                 "extensions\\[ i \\]");
}

}  // namespace
}  // namespace Vantle
