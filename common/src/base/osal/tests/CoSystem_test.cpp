/*
 * Checks the memory figures of the system and of the process. Most tests hand
 * computeSystemMemoryInfo a fixed text in the format of /proc/meminfo, so exact byte values can be
 * expected. A null output pointer means that the figure is not wanted, and a failed call sets the
 * wanted ones to zero. The last test asks the running machine and compares against sysconf or
 * checks relations between figures.
 */
#include "CoSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace Vantle {
namespace {

// SwapCached comes first so that only a match at the start of a line finds "Cached".
const char kMemInfo[] =
    "MemTotal:       16000000 kB\n"
    "SwapCached:          77 kB\n"
    "MemFree:         1000 kB\n"
    "Buffers:          200 kB\n"
    "Cached:           300 kB\n"
    "Inactive(anon):    40 kB\n"
    "SwapTotal:       5000 kB\n"
    "SwapFree:        1500 kB\n";

// No expected figure is 99, so an output that was neither filled nor zeroed stands out.
struct Figures {
    unsigned long total = 99, free = 99, used = 99, inactive = 99, buffersAndCache = 99,
                  swapTotal = 99, swapFree = 99, swapUsed = 99;
};

// Wants all eight figures and passes 8 GiB as the physical memory, which differs from the MemTotal
// line so that the two sources can be told apart.
bool computeAll(const char* text, Figures& f) {
    return CoSystem::computeSystemMemoryInfo(text, 8UL << 30, &f.total, &f.free, &f.used,
                                             &f.inactive, &f.buffersAndCache, &f.swapTotal,
                                             &f.swapFree, &f.swapUsed);
}

// The line must occur in the text exactly as written, spaces included: erase throws when find
// returns npos.
std::string without(const std::string& text, const std::string& line) {
    std::string result = text;
    result.erase(result.find(line), line.size());
    return result;
}

TEST(CoSystem, MemoryFiguresComeFromMeminfoInBytes) {
    Figures f;
    ASSERT_TRUE(computeAll(kMemInfo, f));
    // The total is the size passed in, not the 16000000 kB of MemTotal.
    EXPECT_EQ(f.total, 8UL << 30);
    // 1000 + 200 + 300 + 40 = 1540 kB, or 1576960 bytes. Taking SwapCached for Cached would add 77
    // in place of 300.
    EXPECT_EQ(f.free, (1000UL + 200 + 300 + 40) * 1024);
    EXPECT_EQ(f.used, (8UL << 30) - f.free);
    EXPECT_EQ(f.inactive, 40UL * 1024);
    EXPECT_EQ(f.buffersAndCache, 500UL * 1024);
    EXPECT_EQ(f.swapTotal, 5000UL * 1024);
    EXPECT_EQ(f.swapFree, 1500UL * 1024);
    // Used swap has no line of its own: it is the total less the free part, 5000 - 1500 kB.
    EXPECT_EQ(f.swapUsed, 3500UL * 1024);
}

TEST(CoSystem, OnlyTheLinesAFigureNeedsMustBePresent) {
    const std::string noInactive = without(kMemInfo, "Inactive(anon):    40 kB\n");
    unsigned long swapTotal = 0, free = 0;
    EXPECT_TRUE(CoSystem::computeSystemMemoryInfo(noInactive.c_str(), 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, &swapTotal, nullptr, nullptr));
    EXPECT_EQ(swapTotal, 5000UL * 1024);
    EXPECT_TRUE(CoSystem::computeSystemMemoryInfo(noInactive.c_str(), 0, nullptr, &free, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    // A missing Inactive(anon) line counts as zero and is no failure, leaving 1000 + 200 + 300 kB.
    EXPECT_EQ(free, 1500UL * 1024);

    const std::string noBuffers = without(kMemInfo, "Buffers:          200 kB\n");
    // Unlike Inactive(anon), Buffers is required for the free figure. The call fails and clears
    // the 1500 kB left in free by the previous call.
    EXPECT_FALSE(CoSystem::computeSystemMemoryInfo(noBuffers.c_str(), 0, nullptr, &free, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(free, 0UL);
    // The same text still serves a caller that wants only the swap total.
    EXPECT_TRUE(CoSystem::computeSystemMemoryInfo(noBuffers.c_str(), 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, &swapTotal, nullptr, nullptr));

    const std::string noSwapFree = without(kMemInfo, "SwapFree:        1500 kB\n");
    Figures f;
    EXPECT_FALSE(computeAll(noSwapFree.c_str(), f));
    // One missing line spoils the whole request: even the total, which needs no line, and the swap
    // total, whose line is present, are zero.
    EXPECT_EQ(f.total, 0UL);
    EXPECT_EQ(f.free, 0UL);
    EXPECT_EQ(f.swapTotal, 0UL);
}

TEST(CoSystem, UnreadableMeminfoOrNothingWantedIsFalse) {
    Figures f;
    // A null text stands for a file that could not be read.
    EXPECT_FALSE(computeAll(nullptr, f));
    EXPECT_EQ(f.total, 0UL);
    EXPECT_EQ(f.swapUsed, 0UL);
    EXPECT_FALSE(CoSystem::computeSystemMemoryInfo(kMemInfo, 0, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(CoSystem::getSystemMemoryInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
    EXPECT_FALSE(CoSystem::getProcessMemoryInfo(nullptr, nullptr));
}

TEST(CoSystem, ThisMachinesFiguresAreConsistent) {
    const unsigned long physical =
        static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) * sysconf(_SC_PHYS_PAGES);
    // A shift by 20 rounds down to whole megabytes.
    EXPECT_EQ(CoSystem::getPhysicalMemorySizeInMegaBytes(), physical >> 20);
    Figures f;
    ASSERT_TRUE(CoSystem::getSystemMemoryInfo(&f.total, &f.free, &f.used, &f.inactive,
                                              &f.buffersAndCache, &f.swapTotal, &f.swapFree,
                                              &f.swapUsed));
    EXPECT_EQ(f.total, physical);
    // Equality is allowed, as on a machine without swap, where both are zero.
    EXPECT_LE(f.swapFree, f.swapTotal);

    unsigned long virtualSize = 0, resident = 0;
    ASSERT_TRUE(CoSystem::getProcessMemoryInfo(&virtualSize, &resident));
    EXPECT_GT(resident, 0UL);
    EXPECT_GE(virtualSize, resident);

    EXPECT_EQ(CoSystem::getPageSize(), static_cast<unsigned long>(sysconf(_SC_PAGESIZE)));
    // Counts the configured processors, which may be more than those online.
    EXPECT_EQ(CoSystem::getNumLogicalProcessors(), sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_FALSE(CoSystem::missingFullDiskAccess());
}

}  // namespace
}  // namespace Vantle
