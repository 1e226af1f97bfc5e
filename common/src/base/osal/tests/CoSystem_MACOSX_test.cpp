// The macOS system figures and process names against the stand-in's answers of sysctl and
// of the Mach statistics.
#include "CoSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoProcess.h"
#include "MacOSXStandIn.h"

namespace Vantle {
namespace {

using macosxStandIn::Call;

// Holds the eight outputs of getSystemMemoryInfo, numbered from 1 in argument order, so want(8)
// points at values[7]. They start at 1, which makes an output set to zero distinguishable from one
// never written.
struct Figures {
    unsigned long values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    unsigned long* want(int position) { return &values[position - 1]; }
};

// The answers, failures and query counts of macosxStandIn are shared by the whole program.
// Resetting them before and after each test keeps one test's settings out of the next.
class MacSystem : public ::testing::Test {
protected:
    void SetUp() override {
        macosxStandIn::reset();
        macosxStandIn::setPhysicalMemory(16ull << 30);
        macosxStandIn::setPageSize(16384);
        // The counts are in pages of 16384 bytes. The first two together make up output 2, while
        // the second and third alone give outputs 4 and 5.
        macosxStandIn::setPageCounts(1000, 300, 200);
        // Total, free and used swap, chosen so that 4 GiB is the sum of 3 and 1 and no two figures
        // can be confused.
        macosxStandIn::setSwapUsage(4ull << 30, 3ull << 30, 1ull << 30);
    }
    void TearDown() override { macosxStandIn::reset(); }

    static int count(Call query) { return macosxStandIn::queries(query); }
};

TEST_F(MacSystem, MemoryFiguresComeFromSysctlAndTheHostStatistics) {
    Figures f;
    ASSERT_TRUE(CoSystem::getSystemMemoryInfo(f.want(1), f.want(2), f.want(3), f.want(4), f.want(5),
                                              f.want(6), f.want(7), f.want(8)));
    // Output 2 is (1000 + 300) * 16384 = 21299200 bytes, and output 3 is the physical memory less
    // that amount.
    const unsigned long page = 16384;
    const unsigned long expected[8] = {16ul << 30, 1300 * page, (16ul << 30) - 1300 * page,
                                       300 * page, 200 * page,  4ul << 30,
                                       3ul << 30,  1ul << 30};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f.values[i], expected[i]) << "output " << i + 1;
    // 16 GiB expressed in megabytes is 16 * 1024 = 16384.
    EXPECT_EQ(CoSystem::getPhysicalMemorySizeInMegaBytes(), 16ul << 10);
}

TEST_F(MacSystem, OnlyTheQueriesThatTheWantedFiguresNeedAreMade) {
    // Each row lists the wanted outputs by position and how often each source may be asked. Output
    // 3 needs both the memory size and the statistics because it is their difference. In the row
    // {1, 2, 6} every source is asked once.
    const struct {
        std::vector<int> wanted;
        int memsize, statistics, swap;
    } cases[] = {
        {{6}, 0, 0, 1}, {{7, 8}, 0, 0, 1}, {{1}, 1, 0, 0},       {{3}, 1, 1, 0},
        {{2}, 0, 1, 0}, {{4, 5}, 0, 1, 0}, {{1, 2, 6}, 1, 1, 1}, {{}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Sets the query counters back to zero, so each row is counted by itself. The figures set
        // up by the fixture no longer matter, since only the counts and the result are compared.
        macosxStandIn::reset();
        Figures f;
        // A null pointer marks a figure as not wanted, and only the listed positions are filled
        // in.
        unsigned long* out[8] = {};
        for (int position : c.wanted)
            out[position - 1] = f.want(position);
        const bool ok = CoSystem::getSystemMemoryInfo(out[0], out[1], out[2], out[3], out[4],
                                                      out[5], out[6], out[7]);
        std::string label = "wanted";
        for (int position : c.wanted)
            label += " " + std::to_string(position);
        // Wanting nothing returns false, and the counts show that no source is asked for it.
        EXPECT_EQ(ok, !c.wanted.empty()) << label;
        EXPECT_EQ(count(Call::PhysicalMemory), c.memsize) << label;
        EXPECT_EQ(count(Call::HostStatistics), c.statistics) << label;
        // The statistics come in pages, so the page size is asked for exactly when they are.
        EXPECT_EQ(count(Call::HostPageSize), c.statistics) << label;
        EXPECT_EQ(count(Call::SwapUsage), c.swap) << label;
    }
}

TEST_F(MacSystem, AnyFailedQueryZeroesEveryWantedFigure) {
    for (macosxStandIn::Call call :
         {macosxStandIn::Call::PhysicalMemory, macosxStandIn::Call::HostStatistics,
          macosxStandIn::Call::HostPageSize, macosxStandIn::Call::SwapUsage}) {
        // One source fails at a time while the other three still answer. Even the figures that
        // could have been computed must become zero, so a caller never sees a partly filled set.
        macosxStandIn::failCall(call, EIO);
        Figures f;
        EXPECT_FALSE(CoSystem::getSystemMemoryInfo(f.want(1), f.want(2), f.want(3), f.want(4),
                                                   f.want(5), f.want(6), f.want(7), f.want(8)));
        for (unsigned long value : f.values)
            EXPECT_EQ(value, 0ul) << static_cast<int>(call);
        // An error of 0 lifts the failure again, so the next round has just its own.
        macosxStandIn::failCall(call, 0);
    }
    macosxStandIn::failCall(macosxStandIn::Call::PhysicalMemory, EIO);
    // The megabyte function has no separate failure result; zero is its answer.
    EXPECT_EQ(CoSystem::getPhysicalMemorySizeInMegaBytes(), 0ul);
}

// Every query of the host statistics takes a send right to the host port: each is given
// back, whether the query worked or failed, so that asking often takes nothing for good.
TEST_F(MacSystem, EveryRightToTheHostPortIsGivenBack) {
    for (macosxStandIn::Call failing :
         {macosxStandIn::Call::PhysicalMemory, macosxStandIn::Call::HostStatistics,
          macosxStandIn::Call::HostPageSize, macosxStandIn::Call::SwapUsage}) {
        for (int round = 0; round < 3; ++round) {
            Figures f;
            // Outputs 1 and 2 are enough to make a query of the host statistics, which succeeds as
            // no failure is set at this point.
            EXPECT_TRUE(CoSystem::getSystemMemoryInfo(f.want(1), f.want(2), nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
            macosxStandIn::failCall(failing, EIO);
            // All eight figures are wanted, so whichever source is set to fail is reached and the
            // call returns false.
            EXPECT_FALSE(CoSystem::getSystemMemoryInfo(f.want(1), f.want(2), f.want(3), f.want(4),
                                                       f.want(5), f.want(6), f.want(7), f.want(8)));
            macosxStandIn::failCall(failing, 0);
        }
        EXPECT_EQ(macosxStandIn::hostPortRights(), 0) << static_cast<int>(failing);
    }
    // Four failing sources with three rounds each make 12 successful calls that ask for the
    // statistics. The failing calls may add more, so this is a lower bound. It also keeps the zero
    // balance above from being met by never asking.
    EXPECT_GE(count(Call::HostStatistics), 12) << "the host port was asked for every time";
}

TEST_F(MacSystem, ProcessFiguresAreTheVirtualSizeAndTheFootprint) {
    macosxStandIn::setTaskMemory(5ull << 30, 123ull << 20);
    unsigned long virtualSize = 1, footprint = 1;
    ASSERT_TRUE(CoSystem::getProcessMemoryInfo(&virtualSize, &footprint));
    EXPECT_EQ(virtualSize, 5ul << 30);
    EXPECT_EQ(footprint, 123ul << 20);
    // Either output may be left out on its own.
    EXPECT_TRUE(CoSystem::getProcessMemoryInfo(nullptr, &footprint));

    // With both outputs null the call fails before asking for anything, so the count must not
    // move.
    const int before = count(Call::TaskInfo);
    EXPECT_FALSE(CoSystem::getProcessMemoryInfo(nullptr, nullptr));
    EXPECT_EQ(count(Call::TaskInfo), before);

    macosxStandIn::failCall(macosxStandIn::Call::TaskInfo, 1);
    EXPECT_FALSE(CoSystem::getProcessMemoryInfo(&virtualSize, &footprint));
    // The values from the successful call are overwritten with zero and do not linger after a
    // failure.
    EXPECT_EQ(virtualSize, 0ul);
    EXPECT_EQ(footprint, 0ul);
}

TEST_F(MacSystem, ProcessorCountIsTheFirstAnswerAndOneWhenTheQueryFails) {
    // The expected value comes from getpagesize() and not from the page size the fixture gave to
    // macosxStandIn.
    EXPECT_EQ(CoSystem::getPageSize(), static_cast<unsigned long>(getpagesize()));
    EXPECT_FALSE(CoSystem::missingFullDiskAccess());
    // Fresh processes, in which nothing has asked yet.
    test::ChildResult six = test::runInChild([] {
        macosxStandIn::setAvailableProcessors(6);
        CHILD_CHECK(CoSystem::getNumLogicalProcessors() == 6, 1);
        // The first answer is kept for the life of the process: after 6 has been returned, a
        // change to 12 goes unnoticed. That is why both cases need a process of their own.
        macosxStandIn::setAvailableProcessors(12);
        CHILD_CHECK(CoSystem::getNumLogicalProcessors() == 6, 2);
        return 0;
    });
    EXPECT_EQ(six.exitCode(), 0) << six.err;
    test::ChildResult failed = test::runInChild([] {
        macosxStandIn::failCall(macosxStandIn::Call::AvailableProcessors, EPERM);
        // A failed query counts as one processor, so callers do not get zero.
        CHILD_CHECK(CoSystem::getNumLogicalProcessors() == 1, 1);
        return 0;
    });
    EXPECT_EQ(failed.exitCode(), 0) << failed.err;
}

// Keeps the texts of the error messages in the order they arrived and drops those of other levels.
std::vector<std::string> errorsOf(const test::CollectingRouter& router) {
    std::vector<std::string> errors;
    for (const CoMsg::Msg& msg : router.msgs()) {
        if (msg.level() == CoMsg::ERROR_LEVEL)
            errors.push_back(msg.text());
    }
    return errors;
}

TEST_F(MacSystem, ProcessNameIsTheKernelsShortNameOfTheHandlesProcess) {
    macosxStandIn::setProcess(4242, "fakeproc");
    macosxStandIn::setProcess(4343, "a-very-long-program-name");
    // A null error means that no error message at all may appear. The id 999999 is never
    // registered with macosxStandIn, so it plays the missing process.
    const struct {
        int pid;
        bool found;
        const char* name;
        const char* error;
    } cases[] = {
        {4242, true, "fakeproc", nullptr},
        {4343, true, "a-very-long-prog", nullptr},  // at most 16 characters
        {999999, false, "unchanged", "Could not retrieve process info for '999999'."},
    };
    for (const auto& c : cases) {
        // Made anew for each case before getName is called, so it collects the messages of that
        // case only.
        test::CollectingRouter router;
        // On failure the caller's string must keep this value.
        std::string name = "unchanged";
        EXPECT_EQ(CoProcess(c.pid).getName(name), c.found) << c.pid;
        EXPECT_EQ(name, c.name) << c.pid;
        std::vector<std::string> errors = errorsOf(router);
        EXPECT_EQ(errors, c.error != nullptr ? std::vector<std::string>{c.error}
                                             : std::vector<std::string>{});
    }
    // The current process, as the kernel names it.
    std::string own;
    ASSERT_TRUE(CoProcess().getName(own));
    // The kernel may cut the name, so it only has to be the beginning of the program's name: cut
    // at 16 characters it would read "CoSystem_MACOSX_".
    EXPECT_EQ(std::string("CoSystem_MACOSX_test").compare(0, own.size(), own), 0) << own;

    // The process is registered, but the query itself fails. The message then ends with the text
    // of the error number, which the message for an unknown id lacks.
    macosxStandIn::failCall(macosxStandIn::Call::ProcessRecord, EPERM);
    test::CollectingRouter router;
    std::string name = "unchanged";
    EXPECT_FALSE(CoProcess(4242).getName(name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(errorsOf(router), std::vector<std::string>{"Could not retrieve process info for "
                                                         "'4242': " +
                                                         std::string(std::strerror(EPERM)) + "."});
}

}  // namespace
}  // namespace Vantle
