/*
 * Checks the timing helpers from the bottom up: the difference of two clock readings, a timer's
 * start, stop and reset, and a profiler's statistics with the report made from them. Times given
 * to a profiler gather in a current cycle, and closing that cycle turns their sum into one sample
 * for the statistics. The profiler tests feed it fixed numbers instead of measured time, so its
 * figures can be compared exactly, while the timer tests run on the real clock and assert only
 * signs and equalities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "Profiler.h"
#include "Timer.h"

namespace VantleTool {
namespace {

// Each time becomes a cycle of its own, so {1, 3} gives two samples and an empty list a profiler
// with no closed cycle.
Profiler withCycles(std::initializer_list<double> times) {
    Profiler profiler("p");
    for (double time : times) {
        profiler.add(time);
        profiler.closeCycle();
    }
    return profiler;
}

TEST(ClockDifference, BorrowsFromTheSecondsWhenTheMillisecondsAreSmaller) {
    // In the first case the seconds differ by 1 and the milliseconds by -50, which gives 1 - 0.05
    // = 0.95.
    const struct {
        ClockTime a, b;
        double expected;
    } cases[] = {
        {{10, 900}, {9, 950}, 0.95},
        {{10, 950}, {9, 900}, 1.05},
        {{5, 0}, {5, 0}, 0},
        {{9, 950}, {10, 900}, -0.95},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(clockDifference(c.a, c.b), c.expected, 1e-9);
}

TEST(Timer, MeasuresOnAClockThatNeverGoesBack) {
    ClockTime first;
    ClockTime second;
    ASSERT_EQ(readClock(first), 0);
    ASSERT_EQ(readClock(second), 0);
    EXPECT_GE(clockDifference(second, first), 0);
    EXPECT_LT(first.milliseconds, 1000);

    Timer timer("t");
    EXPECT_TRUE(timer.isStopped());
    EXPECT_EQ(timer.getTotal(), 0);
    timer.start();
    EXPECT_FALSE(timer.isStopped());
    EXPECT_GE(timer.getTotal(), 0);
    timer.stop();
    EXPECT_GE(timer.elapsed(), 0);
    // A stopped timer's total holds what it ran; a second stop adds nothing.
    const double total = timer.getTotal();
    EXPECT_DOUBLE_EQ(total, timer.elapsed());
    timer.stop();
    EXPECT_DOUBLE_EQ(timer.getTotal(), total);
    timer.reset();
    EXPECT_EQ(timer.getTotal(), 0);
    EXPECT_TRUE(timer.isStopped());
}

TEST(Timer, PrintsItsNameAndTotalOrSetsTheBadBitWithoutAName) {
    std::ostringstream named;
    named << Timer("reads");
    EXPECT_EQ(named.str(), "Timer reads: Total = 0");
    std::ostringstream unnamed;
    // Inserting the null name sets the bad bit, so the total and "more" are dropped.
    unnamed << Timer(nullptr) << "more";
    EXPECT_EQ(unnamed.str(), "Timer ");
    EXPECT_TRUE(unnamed.bad());
}

TEST(Profiler, ClosingACycleGathersItsStatistics) {
    Profiler profiler("p");
    profiler.add(1);
    profiler.add(0.5);
    profiler.closeCycle();
    profiler.add(3);
    profiler.closeCycle();
    EXPECT_EQ(profiler.cycles(), 2);
    EXPECT_DOUBLE_EQ(profiler.totalTime(), 4.5);
    // The square is taken of a cycle's sum, not of each added time: 1.5 squared plus 9 is 11.25,
    // where separate squares would give 10.25.
    EXPECT_DOUBLE_EQ(profiler.sumOfSquares(), 1.5 * 1.5 + 9);
    EXPECT_DOUBLE_EQ(profiler.minimum(), 1.5);
    EXPECT_DOUBLE_EQ(profiler.maximum(), 3);
    EXPECT_EQ(profiler.current(), 0);
}

TEST(Profiler, StandardDeviationIsZeroBelowTwoCyclesAndNeverNaN) {
    EXPECT_EQ(withCycles({}).standardDeviation(), 0);
    EXPECT_EQ(withCycles({2.5}).standardDeviation(), 0);
    // The divisor is cycles - 1: (10 - 4 * 4 / 2) / 1 = 2, whereas dividing by 2 would give a
    // deviation of 1.
    EXPECT_DOUBLE_EQ(withCycles({1, 3}).standardDeviation(), std::sqrt(2.0));
    // Equal cycles whose sum of squares rounds below total * total / cycles.
    for (const Profiler& equal :
         {withCycles({0.1, 0.1, 0.1}), withCycles({0.7, 0.7, 0.7, 0.7, 0.7})}) {
        // The square root of even a tiny negative variance would be NaN.
        const double deviation = equal.standardDeviation();
        EXPECT_FALSE(std::isnan(deviation));
        EXPECT_EQ(deviation, 0);
    }
}

TEST(Profiler, ReportOfNoCycleShowsZerosNotTheLargestDouble) {
    Profiler profiler("anonymous");
    EXPECT_EQ(profiler.minimum(), std::numeric_limits<double>::max());
    EXPECT_STREQ(profiler.report(),
                 "Profiler anonymous:\n"
                 "        Nb of cycles:   0\n"
                 "        Total time:     0\n"
                 "        Average time:   0\n"
                 "        Minimum time:   0\n"
                 "        Maximum time:   0\n"
                 "        Standard dev:   0\n"
                 "        Current time:   0\n\n");
}

TEST(Profiler, ReportShowsTheFiguresAndLeavesTheStreamAsItWas) {
    Profiler profiler = withCycles({1, 3});
    // This time stays in the open cycle, so it appears as the current time alone and the total
    // remains 4.
    profiler.add(0.25);
    std::ostringstream out;
    out.fill('*');
    out.width(5);
    out.setf(std::ios::right, std::ios::adjustfield);
    out << profiler;
    EXPECT_EQ(out.str(),
              "Profiler p:\n"
              "        Nb of cycles:   2\n"
              "        Total time:     4\n"
              "        Average time:   2\n"
              "        Minimum time:   1\n"
              "        Maximum time:   3\n"
              "        Standard dev:   1.41421\n"
              "        Current time:   0.25\n\n");
    EXPECT_EQ(out.fill(), '*');
    // A formatted insertion normally resets the width to 0, so finding 5 here shows that printing
    // put it back.
    EXPECT_EQ(out.width(), 5);
    EXPECT_TRUE(out.flags() & std::ios::right);
}

TEST(Profiler, ReportWithoutANameStopsAfterItsFirstWord) {
    std::ostringstream out;
    out << Profiler(nullptr);
    EXPECT_EQ(out.str(), "Profiler ");
    EXPECT_TRUE(out.bad());
}

}  // namespace
}  // namespace VantleTool
