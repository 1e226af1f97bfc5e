/*
 * Pins down how the string buffer grows, shrinks and fails. Capacities are checked as exact
 * numbers, so a change to the growth arithmetic shows up here even when the text stays right. The
 * failure tests go through detailsOf, which turns a thrown CoException into its text, and then
 * check that contents and capacity are as before.
 */
#include "CoStringBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "CoException.h"

namespace Vantle {
namespace {

TEST(CoStringBuilder, CapacityGrowsByMultiplesOfTheFirstOne) {
    CoStringBuilder b(4);
    b.setValue("abc");
    EXPECT_EQ(b.capacity(), 4u);
    b += 'd';  // one character more than fits with the NUL: doubles
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_STREQ(b.c_str(), "abcd");

    CoStringBuilder set(4);
    set.setValue("123456789");  // 4 * ((9 + 1) / 4 + 1)
    EXPECT_EQ(set.capacity(), 12u);
    EXPECT_STREQ(set.c_str(), "123456789");

    // The factor counts the whole old capacity, not the 2 characters in use: 11 bytes with the NUL
    // would fit in 12, but 13 / 4 + 1 = 4 gives 16.
    CoStringBuilder appended(4);
    appended.setValue("ab");
    appended.append("cdefghij", 8);  // factor (8 + 4 + 1) / 4 + 1 = 4
    EXPECT_EQ(appended.capacity(), 16u);
    EXPECT_STREQ(appended.c_str(), "abcdefghij");
}

TEST(CoStringBuilder, ContentsSurviveGrowthAndClearKeepsCapacity) {
    CoStringBuilder b(2);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        b += static_cast<char>('a' + i % 26);
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(b.str(), expected);
    EXPECT_EQ(b.capacity() % 2, 0u);
    const std::size_t capacity = b.capacity();
    b.clear();
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_STREQ(b.c_str(), "");

    b.grow(1);  // below 2: nothing
    EXPECT_EQ(b.capacity(), capacity);
}

TEST(CoStringBuilder, ClearAndShrinkGivesALargeBufferBack) {
    CoStringBuilder b(4);
    // Grows to 4 * (1001 / 4 + 1) = 1004, well above the 4 asked for next.
    b.setValue(std::string(1000, 'x'));
    b.clearAndShrink(4);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 4u);
    b.setValue("abcdefgh");  // grows again from the small buffer
    EXPECT_STREQ(b.c_str(), "abcdefgh");

    const std::size_t capacity = b.capacity();
    b.clearAndShrink(capacity * 2);  // not larger than asked: kept
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_STREQ(b.c_str(), "");
}

TEST(CoStringBuilder, HoldsEmbeddedNulsAndAppendsFromItself) {
    CoStringBuilder b(4);
    b.setValue(std::string("a\0b", 3));
    EXPECT_EQ(b.length(), 3u);
    // The 3 characters and their NUL fill the capacity of 4 exactly, so this append has to
    // reallocate while reading from the old buffer.
    b.append(b.data(), b.length());  // the source moves when the buffer grows
    EXPECT_EQ(b.str(), std::string("a\0ba\0b", 6));

    CoStringBuilder copy(b);
    EXPECT_EQ(copy.str(), b.str());
    // Starts too small for the 6 characters, so the assignment must grow it.
    CoStringBuilder assigned(1);
    assigned = copy;
    EXPECT_EQ(assigned.str(), b.str());
    assigned = nullptr;
    EXPECT_TRUE(assigned.empty());
}

TEST(CoStringBuilder, ZeroCapacityIsAProgrammingError) {
    EXPECT_DEATH(CoStringBuilder(0), "_size > 0");
}

std::string detailsOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CoException& e) {
        return e.expertData();
    }
    // Matches no expected message, so a missing exception fails the comparison.
    return "nothing thrown";
}

TEST(CoStringBuilder, SizesBeyondMemoryThrowWithoutTouchingTheContents) {
    CoStringBuilder b(256);
    b.setValue("kept");
    const char* p = b.data();
    // Adding anything to SIZE_MAX wraps to a small number, which must not pass for a size that
    // fits. rfind with position 0 tests for a prefix only.
    EXPECT_EQ(detailsOf([&] { b.append(p, SIZE_MAX); }).rfind("Unable to grow string buffer", 0),
              0u);
    // grow takes a factor: 256 times this one overflows size_t.
    EXPECT_EQ(detailsOf([&] { b.grow(SIZE_MAX / 4); }).rfind("Unable to grow string buffer", 0),
              0u);
    EXPECT_STREQ(b.c_str(), "kept");
    EXPECT_EQ(b.capacity(), 256u);
}

// A real failed allocation; AddressSanitizer returns null instead of stopping the
// program only when told so before main.
TEST(CoStringBuilder, FailedReallocationThrowsAndKeepsTheContents) {
    if (!test::isTestChild()) {
        const test::ChildResult child =
            test::runThisTest("CoStringBuilder.FailedReallocationThrowsAndKeepsTheContents",
                              {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"});
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    CoStringBuilder b(256);
    b.setValue("kept");
    // 256 * 2^40 = 2^48 = 281474976710656 fits in size_t, so this request gets past the overflow
    // case and fails in the allocation itself.
    EXPECT_EQ(detailsOf([&] { b.grow(std::size_t{1} << 40); }),
              "Unable to grow string buffer to 281474976710656 bytes.");
    EXPECT_STREQ(b.c_str(), "kept");
    EXPECT_EQ(b.capacity(), 256u);
}

}  // namespace
}  // namespace Vantle
