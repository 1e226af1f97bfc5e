/*
 * Exercises the module wrapper and its manager against real libraries: the small test modules,
 * libcap and the C library. Settings that are read from the environment only once per process are
 * tested by running the same test again as a child: the parent branch starts it and checks its
 * output, the child branch does the work and prints. The manager is one object for the whole
 * process, so modules opened by one of its tests are still in its list when a later one runs in
 * that process.
 */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/capability.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "zkDso.h"
#include "zkDsoMgr.h"

namespace Vantle {
namespace {

using test::ChildResult;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The path under which the library holding `address` was loaded.
std::string libraryOf(const void* address) {
    Dl_info info{};
    // An address that belongs to no loaded module gives an empty string, which then fails the
    // caller's check of the path.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    return info.dli_fname;
}

TEST(ZkDso, OpensAModuleAndFindsItsSymbols) {
    std::unique_ptr<ZkDso> dso = ZkDso::openDso(VANTLE_TEST_DSO);
    ASSERT_NE(dso, nullptr);
    EXPECT_STREQ(dso->getDsoName(), VANTLE_TEST_DSO);
    // The cast must match the function's real signature, int with no arguments, since a symbol
    // lookup yields only an untyped address.
    auto answer = reinterpret_cast<int (*)()>(dso->getSymbol("vantleTestDsoAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(dso->getSymbol("vantleTestDsoAbsent"), nullptr);
    EXPECT_STREQ(ZkDso::getDefaultExtension(), ".so");
}

TEST(ZkDso, RunningProgramHasNoNameAndSeesTheGlobalScope) {
    std::unique_ptr<ZkDso> self = ZkDso::openDso(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->getDsoName(), nullptr);
    // The null-path handle searches the global scope, so a function from a library the program is
    // linked with is found although no module was opened for it.
    EXPECT_NE(self->getSymbol("cap_get_proc"), nullptr);
    EXPECT_EQ(self->getSymbol("CoMsg_getRouter"), nullptr);
}

TEST(ZkDso, MissingModuleFailsQuietlyWithoutDebug) {
    // The debug switch is read before main, so setting the variable inside the test would come too
    // late; it has to be in place when the process starts.
    if (!test::isTestChild()) {
        ChildResult child =
            test::runThisTest("ZkDso.MissingModuleFailsQuietlyWithoutDebug", {"ZK_DSO_DEBUG"});
        EXPECT_EQ(child.exitCode(), 0) << child.err;
        EXPECT_EQ(child.err, "");
        // A failed open leaves the kept error empty without debug, so even right after the failure
        // the text is "Success".
        EXPECT_TRUE(contains(child.out, "error=Success\n")) << child.out;
        return;
    }
    EXPECT_EQ(ZkDso::openDso("/nonexistent/libvantle-missing.so"), nullptr);
    std::printf("error=%s\n", ZkDso::getErrorString());
}

TEST(ZkDso, DebugReportsFailuresAndKeepsThemPerThread) {
    if (!test::isTestChild()) {
        ChildResult child = test::runThisTest("ZkDso.DebugReportsFailuresAndKeepsThemPerThread",
                                              {"ZK_DSO_DEBUG=1"});
        EXPECT_EQ(child.exitCode(), 0) << child.err;
        EXPECT_TRUE(
            contains(child.err, "DSO Error: /nonexistent/libvantle-missing.so: cannot open"))
            << child.err;
        EXPECT_TRUE(contains(child.out, "failing thread=/nonexistent/libvantle-missing.so: cannot"))
            << child.out;
        EXPECT_TRUE(contains(child.out, "other thread=Success\n")) << child.out;
        EXPECT_TRUE(contains(child.err, "DSO Symbol Error for 'vantleTestDsoAbsent'")) << child.err;
        // Unlike the two errors above, which are expected on the error stream, the warning about a
        // null-valued symbol is expected on standard output.
        EXPECT_TRUE(contains(child.out, "DSO Symbol 'vantleTestDsoNullSymbol' resolves to <null>"))
            << child.out;
        return;
    }
    EXPECT_EQ(ZkDso::openDso("/nonexistent/libvantle-missing.so"), nullptr);
    std::printf("failing thread=%s\n", ZkDso::getErrorString());
    // The new thread starts with its own empty error text, so the failure just recorded by this
    // thread must not appear there.
    std::thread([] { std::printf("other thread=%s\n", ZkDso::getErrorString()); }).join();

    std::unique_ptr<ZkDso> dso = ZkDso::openDso(VANTLE_TEST_DSO);
    ASSERT_NE(dso, nullptr);
    EXPECT_EQ(dso->getSymbol("vantleTestDsoAbsent"), nullptr);
    // This symbol exists with the value 0, so the lookup returns null while dlerror reports
    // nothing, which leads to the warning instead of the error.
    EXPECT_EQ(dso->getSymbol("vantleTestDsoNullSymbol"), nullptr);
    std::fflush(stdout);
}

TEST(ZkDso, ImmediateBindingRefusesAModuleWithAnUnresolvedSymbol) {
    // The binding mode is fixed by the first open in a process, so comparing the two modes takes
    // two children.
    if (!test::isTestChild()) {
        ChildResult lazy = test::runThisTest(
            "ZkDso.ImmediateBindingRefusesAModuleWithAnUnresolvedSymbol", {"ZK_DSO_RLD_NOW"});
        EXPECT_TRUE(contains(lazy.out, "opened=1\n")) << lazy.out << lazy.err;
        ChildResult now = test::runThisTest(
            "ZkDso.ImmediateBindingRefusesAModuleWithAnUnresolvedSymbol", {"ZK_DSO_RLD_NOW=1"});
        EXPECT_TRUE(contains(now.out, "opened=0\n")) << now.out << now.err;
        return;
    }
    // The module's undefined function is never called here, so lazy binding has no reason to look
    // for it and the open succeeds; immediate binding resolves it during the open and fails.
    std::printf("opened=%d\n", ZkDso::openDso(VANTLE_TEST_DSO_UNRESOLVED) != nullptr);
}

TEST(ZkDsoMgr, GivesEachModuleOnceAndTheProgramForANullPattern) {
    ZkDsoMgr* manager = ZkDsoMgr::getInstance();
    ASSERT_EQ(manager, ZkDsoMgr::getInstance());
    ZkDso* first = manager->getDso(VANTLE_TEST_DSO);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager->getDso(VANTLE_TEST_DSO), first);
    // The file name is part of the full path recorded by the first call, so the search hits that
    // entry and nothing is opened again.
    EXPECT_EQ(manager->getDso("libvantle_test_dso.so"), first);
    EXPECT_EQ(manager->getDso("libvantle_test_dso"), first);

    // A null pattern matches only the entry without a name, and a text pattern skips that entry,
    // so the program and the named modules never stand in for each other.
    ZkDso* self = manager->getDso(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->getDsoName(), nullptr);
    EXPECT_EQ(manager->getDso(nullptr), self);

    EXPECT_EQ(manager->getDso("libvantle-nothing-like-this"), nullptr);
    // The failed open was not remembered, so this call tries the open once more and must fail the
    // same way.
    EXPECT_EQ(manager->getDso("libvantle-nothing-like-this"), nullptr);
}

// A pattern finds the first module, in the order they were opened, whose path contains
// it anywhere: "libc" finds the C library opened first, and still finds it after libcap,
// whose path contains "libc" too, was opened.
TEST(ZkDsoMgr, APatternFindsTheFirstModuleWhosePathContainsIt) {
    const std::string libcap = libraryOf(reinterpret_cast<const void*>(&cap_get_proc));
    const std::string libc = libraryOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
    ASSERT_TRUE(contains(libcap, "/libcap")) << libcap;
    ASSERT_TRUE(contains(libc, "/libc.so")) << libc;
    ZkDsoMgr* manager = ZkDsoMgr::getInstance();
    // The C library has to be opened before libcap: "libcap.so" contains "libc" as well, and the
    // list is searched in opening order, so the reverse order would make "libc" give libcap.
    ZkDso* c = manager->getDso(libc.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(manager->getDso("libc"), c);
    ZkDso* cap = manager->getDso(libcap.c_str());
    ASSERT_NE(cap, nullptr);
    EXPECT_NE(cap, c);
    EXPECT_EQ(manager->getDso("libc"), c);
    EXPECT_EQ(manager->getDso("libcap"), cap);
    EXPECT_EQ(manager->getDso(libcap.substr(libcap.rfind('/') + 1).c_str()), cap);
    // "bc.so" occurs in "libc.so" but not in "libcap.so", where "ap" stands between the "c" and
    // the dot.
    EXPECT_EQ(manager->getDso("bc.so"), c) << "any part of the path";
    EXPECT_EQ(manager->getDso(libc.c_str()), c);
}

TEST(ZkDsoMgr, LocationIsTheDirectoryBeforeThePattern) {
    const std::string line =
        "7f0e1c000000-7f0e1c021000 r-xp 00000000 08:01 1234      /opt/app/lib/libfoo.so.1";
    // Counted from the first slash, the last slash is at 12. "libfoo" begins at 13, past it, so
    // the whole directory is kept; "app/lib" begins at 5, so the cut is at 4 and leaves "/opt".
    // "r-xp" lies before the path and gives all of it, while "/opt" begins at 0 and gives an empty
    // location that still counts as found.
    const struct {
        const char* pattern;
        bool found;
        const char* location;
    } cases[] = {
        {"libfoo", true, "/opt/app/lib"},
        {"app/lib", true, "/opt"},
        {"r-xp", true, "/opt/app/lib/libfoo.so.1"},
        {"/opt", true, ""},
        {"libbar", false, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string location = "unchanged";
        EXPECT_EQ(ZkDsoMgr::locationInMapLine(line, c.pattern, location), c.found) << c.pattern;
        EXPECT_EQ(location, c.location) << c.pattern;
    }
    std::string location = "unchanged";
    // An anonymous mapping has no path: the pattern is in the line, but without a slash there is
    // no location to give.
    EXPECT_FALSE(ZkDsoMgr::locationInMapLine("7f0e1c000000-7f0e1c021000 rw-p 00000000 00:00 0",
                                             "rw-p", location));
    EXPECT_EQ(location, "unchanged");
}

TEST(ZkDsoMgr, FindsTheDirectoryOfALoadedLibrary) {
    const std::string libcap = libraryOf(reinterpret_cast<const void*>(&cap_get_proc));
    std::string location = "unchanged";
    ASSERT_TRUE(ZkDsoMgr::getInstance()->getDsoLocation("libcap.so", location));
    char resolved[PATH_MAX];
    // The memory map names the real file, while the loader may report the path of a symbolic link
    // to it, so links are resolved before the directories are compared.
    ASSERT_NE(realpath(libcap.c_str(), resolved), nullptr);
    const std::string directory = std::string(resolved).substr(0, std::string(resolved).rfind('/'));
    EXPECT_EQ(location, directory);

    location = "unchanged";
    EXPECT_FALSE(ZkDsoMgr::getInstance()->getDsoLocation("libvantle-nothing-like-this", location));
    EXPECT_EQ(location, "unchanged");
}

}  // namespace
}  // namespace Vantle
