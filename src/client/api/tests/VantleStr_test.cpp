/*
 * Checks the string class by its contents and, where sharing or moving matters, by the address
 * that c_str() returns. Contents mostly go through bytes(), which takes length() bytes, because a
 * C string comparison would stop at the first NUL. The last test makes allocations fail through
 * the fixture and then lets them succeed again, to show the state a string is left in and that it
 * stays usable.
 */
#include "Vantle/VantleStr.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "StringAllocatorFixture.h"

namespace {

using AllocatorFixture = Vantle::test::StringAllocatorFixture;

// The bytes of a string, NULs inside included.
std::string bytes(const VantleStr& s) {
    return std::string(s.c_str(), s.length());
}

TEST(VantleStr, EmptyStringsShareOneBufferAndAreNeverNull) {
    // This array has no terminator. With a length of 3 it still gives an empty string, because its
    // first byte is NUL.
    const char leadingNul[] = {'\0', 'x', 'y'};
    const VantleStr byDefault;
    const VantleStr cases[] = {VantleStr(nullptr), VantleStr(""), VantleStr("abc", 0),
                               VantleStr(nullptr, 3), VantleStr(leadingNul, 3)};
    ASSERT_NE(byDefault.c_str(), nullptr);
    for (const VantleStr& s : cases) {
        EXPECT_EQ(s.length(), 0u);
        EXPECT_TRUE(s.isEmpty());
        // Comparing addresses, not texts, proves that each kind of empty string points to the same
        // buffer.
        EXPECT_EQ(s.c_str(), byDefault.c_str());
        EXPECT_EQ(static_cast<const char*>(s), byDefault.c_str());
    }
}

TEST(VantleStr, TextAndLengthKeepsNulBytesInside) {
    const VantleStr s("a\0c", 3);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(bytes(s), std::string("a\0c", 3));
    // The index equal to the length is valid and reads the terminator.
    EXPECT_EQ(s[3], '\0');
    // A copy must go by the stored length; measuring the text again would stop after "a".
    EXPECT_EQ(bytes(VantleStr(s)), bytes(s));
}

TEST(VantleStr, AssigningEmptyOrNullEmptiesTheString) {
    const VantleStr empty;
    VantleStr s("abc");
    s = "";
    EXPECT_EQ(s.c_str(), empty.c_str());
    s = "abc";
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.c_str(), empty.c_str());
    s = "abc";
    s = empty;
    EXPECT_EQ(s.c_str(), empty.c_str());
    s = "abc";
    s.clear();
    EXPECT_TRUE(s.isEmpty());
    s = "abc";
    s.reset();
    EXPECT_EQ(s.c_str(), empty.c_str());
}

TEST(VantleStr, SelfAssignmentChangesNothing) {
    VantleStr s("abc");
    const VantleStr& same = s;
    s = same;
    EXPECT_EQ(bytes(s), "abc");
    // A move onto itself must keep the text, although a move to another string empties its source.
    s = std::move(s);
    EXPECT_EQ(bytes(s), "abc");
}

TEST(VantleStr, AppendingToItselfDoublesTheString) {
    VantleStr s("ab\0", 3);
    s += s;
    EXPECT_EQ(bytes(s), std::string("ab\0ab\0", 6));
    VantleStr t("xyz");
    // The argument points into the string's own buffer, so the old bytes must stay readable until
    // they have been copied, even if the append needs a new block.
    t += t.c_str();
    EXPECT_EQ(bytes(t), "xyzxyz");
    // Offset 4 of "xyzxyz" is "yz", so the result has 8 characters.
    t += t.c_str() + 4;
    EXPECT_EQ(bytes(t), "xyzxyzyz");
}

TEST(VantleStr, AssigningPartOfItselfKeepsThoseBytes) {
    VantleStr s("abcdef");
    // The source lies inside the text being replaced: releasing or overwriting it too early would
    // lose "ef".
    s = s.c_str() + 4;
    EXPECT_EQ(bytes(s), "ef");
    VantleStr t("abcdef");
    t = t.substr(1, 2);
    EXPECT_EQ(bytes(t), "bc");
}

TEST(VantleStr, AppendingNulOrNullChangesNothing) {
    VantleStr s("ab");
    s += '\0';
    s += static_cast<const char*>(nullptr);
    s += VantleStr();
    EXPECT_EQ(bytes(s), "ab");
    s += 'c';
    s += "de";
    // A NUL inside another string is counted, unlike the single NUL character above: 5 bytes plus
    // 3 give 8.
    s += VantleStr("f\0g", 3);
    EXPECT_EQ(bytes(s), std::string("abcdef\0g", 8));
    VantleStr empty;
    empty += 'x';
    EXPECT_EQ(bytes(empty), "x");
}

TEST(VantleStr, SubstrCutsToTheText) {
    struct Case {
        unsigned pos;
        unsigned count;
        const char* expected;
    };
    // Position 3 is the end of "abc" and 4 is past it; both give an empty string. With 32-bit
    // unsigned values, 1 + 4294967295 wraps to 0, so a bounds check that adds position and count
    // would go wrong.
    const Case cases[] = {{1, 100, "bc"}, {3, 1, ""}, {4, 1, ""}, {1, 4294967295u, "bc"},
                          {0, 3, "abc"},  {0, 0, ""}, {2, 1, "c"}};
    const VantleStr abc("abc");
    for (const Case& c : cases)
        EXPECT_EQ(bytes(abc.substr(c.pos, c.count)), c.expected) << c.pos << "," << c.count;
    // A NUL at the position gives the empty string.
    EXPECT_TRUE(VantleStr("a\0b", 3).substr(1, 2).isEmpty());
}

TEST(VantleStr, ComparisonsWithNullTextsAndOrder) {
    const VantleStr ab("ab");
    EXPECT_FALSE(ab == static_cast<const char*>(nullptr));
    EXPECT_TRUE(ab != static_cast<const char*>(nullptr));
    EXPECT_TRUE(ab == "ab");
    EXPECT_TRUE("ab" == ab);
    EXPECT_TRUE("abc" != ab);
    // A text that is a prefix of another sorts before it.
    EXPECT_LT(ab, VantleStr("abc"));
    EXPECT_LT(VantleStr(), ab);
    EXPECT_FALSE(VantleStr("abc") < ab);
    EXPECT_EQ(ab, VantleStr("ab"));
    EXPECT_NE(ab, VantleStr("abc"));
}

TEST(VantleStr, EqualityComparesTheBytesAfterAnEmbeddedNul) {
    const VantleStr a("ab\0c", 4);
    const VantleStr b("ab\0d", 4);
    // The two differ only at index 3, behind the NUL, where a C string comparison would not look.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == VantleStr("ab\0c", 4));
    // No C text holds the bytes behind the NUL.
    EXPECT_FALSE(a == "ab");
    EXPECT_TRUE(a != "ab");
}

TEST(VantleStr, MovesLeaveTheSourceEmpty) {
    VantleStr source("abc");
    const char* block = source.c_str();
    VantleStr target(std::move(source));
    // The same address shows that the block was handed over, not copied.
    EXPECT_EQ(target.c_str(), block);
    EXPECT_TRUE(source.isEmpty());  // NOLINT(bugprone-use-after-move)

    VantleStr other("xyz");
    other = std::move(target);
    EXPECT_EQ(bytes(other), "abc");
    EXPECT_TRUE(target.isEmpty());  // NOLINT(bugprone-use-after-move)
}

TEST(VantleStr, FailedAllocationsLeaveTheStringEmpty) {
    // Declared before the strings, so it is destroyed after them.
    AllocatorFixture allocator;
    VantleStr grown("abc");
    VantleStr assigned("abc");
    VantleStr appendedChar("abc");
    VantleStr copied("abc");
    // The four strings above already hold their text; allocations fail only from here on.
    AllocatorFixture::failFromNow();

    EXPECT_TRUE(VantleStr("abc").isEmpty());
    EXPECT_TRUE(VantleStr("abc", 3).isEmpty());
    EXPECT_TRUE(VantleStr(copied).isEmpty());
    // A failed append does not keep the old "abc": the whole string becomes empty.
    grown += "def";
    EXPECT_TRUE(grown.isEmpty());
    assigned = "defg";
    EXPECT_TRUE(assigned.isEmpty());
    appendedChar += 'd';
    EXPECT_TRUE(appendedChar.isEmpty());
    copied = VantleStr();
    EXPECT_TRUE(copied.isEmpty());
    EXPECT_STREQ(grown.c_str(), "");

    AllocatorFixture::succeed();
    grown += "again";
    // Only "again" is there, as the earlier text was lost in the failed append.
    EXPECT_EQ(bytes(grown), "again");
}

}  // namespace
