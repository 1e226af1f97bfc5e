/*
 * Exercises the library's string through its public interface: construction, assignment,
 * appending, concatenation, substrings, comparison and direct buffer handling. Many checks compare
 * the address from c_str(), which shows whether a string kept its buffer, moved to another or uses
 * the one shared by empty strings. The allocation tests hold a fixture that counts memory requests
 * and can make them fail from a chosen moment. Strings needed by a failure test are therefore
 * built before the failure is switched on.
 */
#include "CoString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "StringAllocatorFixture.h"

namespace {

using AllocatorFixture = Vantle::test::StringAllocatorFixture;

// The bytes of a string, embedded NULs included.
std::string bytes(const CoString& s) {
    return std::string(s.c_str(), s.length());
}

TEST(CoString, EmptyStringsShareOneBufferAndOwnNothing) {
    const char twoBytes[] = {'\0', 'x'};
    CoString fromEmpty("");
    CoString fromNull(nullptr);
    CoString fromZeroLength("abc", 0);
    CoString fromNullWithLength(nullptr, 3);
    // A NUL as the first byte makes this constructor give an empty string despite the length of 2.
    // assign, checked at the end of this test, keeps both bytes instead.
    CoString fromLeadingNul(twoBytes, 2);
    CoString byDefault;
    const char* shared = byDefault.c_str();
    for (const CoString* s :
         {&fromEmpty, &fromNull, &fromZeroLength, &fromNullWithLength, &fromLeadingNul}) {
        EXPECT_TRUE(s->empty());
        EXPECT_EQ(s->length(), 0u);
        // Equal addresses show that there is one shared buffer, not several that merely look
        // empty.
        EXPECT_EQ(s->c_str(), shared);
        EXPECT_STREQ(*s, "");
    }
    CoString assigned;
    EXPECT_TRUE(assigned.assign(twoBytes, 2));
    EXPECT_EQ(assigned.length(), 2u);
    EXPECT_EQ(bytes(assigned), std::string(twoBytes, 2));
}

TEST(CoString, ConstructionCopiesTheGivenBytes) {
    CoString s("hello");
    EXPECT_EQ(s.length(), 5u);
    EXPECT_STREQ(s.c_str(), "hello");
    const char raw[] = {'a', '\0', 'b', 'c'};
    CoString embedded(raw, 4);
    EXPECT_EQ(bytes(embedded), std::string(raw, 4));
    CoString copy(embedded);
    EXPECT_EQ(bytes(copy), std::string(raw, 4));
    // A copy has its own buffer, so changing or freeing one string cannot affect the other.
    EXPECT_NE(copy.c_str(), embedded.c_str());
    CoString moved(std::move(copy));
    EXPECT_EQ(bytes(moved), std::string(raw, 4));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_STREQ(copy.c_str(), "");
    EXPECT_EQ(s[1], 'e');
    // The index equal to the length is valid and reads the terminating NUL.
    EXPECT_EQ(s[5u], '\0');
}

TEST(CoString, AssignmentFormsReplaceTheValue) {
    CoString s("first");
    s = "second value";
    EXPECT_STREQ(s, "second value");
    CoString other("x");
    s = other;
    EXPECT_STREQ(s, "x");
    EXPECT_TRUE(s.assign(CoString("yz")));
    EXPECT_STREQ(s, "yz");
    EXPECT_TRUE(s.assign("abc"));
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE(s.assign("abcdef", 4));
    EXPECT_STREQ(s, "abcd");
    const CoString& same = s;
    s = same;  // self-assignment keeps the value
    EXPECT_STREQ(s, "abcd");
    CoString source("moved in");
    s = std::move(source);
    EXPECT_STREQ(s, "moved in");
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(CoString, NullTextEmptiesInPlaceKeepingTheBuffer) {
    const char* none = nullptr;
    // Each form starts with a fresh string. The length must drop to 0 while the address stays, so
    // the memory remains ready for the next value.
    for (int form = 0; form < 4; ++form) {
        CoString s("some text");
        const char* buffer = s.c_str();
        switch (form) {
            case 0:
                s = none;
                break;
            case 1:
                EXPECT_TRUE(s.assign(none));
                break;
            case 2:
                EXPECT_TRUE(s.assign(none, 5));
                break;
            default:
                s.clear();
                break;
        }
        EXPECT_TRUE(s.empty()) << form;
        EXPECT_STREQ(s, "") << form;
        EXPECT_EQ(s.c_str(), buffer) << form;
    }
}

TEST(CoString, ClearedStringRefillsWithoutAllocating) {
    AllocatorFixture allocator;
    CoString s("a longer text");
    s.clear();
    // The count is taken after clear, so that only the refill is measured. "shorter+more" has 12
    // characters and fits the room left by the 13 of "a longer text".
    const int before = AllocatorFixture::calls();
    s = "shorter";
    s += "+more";
    EXPECT_STREQ(s, "shorter+more");
    EXPECT_EQ(AllocatorFixture::calls(), before);
}

TEST(CoString, ResetGivesAnEmptyStringWithRoom) {
    AllocatorFixture allocator;
    CoString s("abc");
    s.reset(20);
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s, "");
    const int before = AllocatorFixture::calls();
    // This text has exactly 20 characters, so the room asked for by reset must not include the
    // terminating NUL, which needs a byte more.
    s = "twenty characters!!!";
    EXPECT_EQ(AllocatorFixture::calls(), before);
    EXPECT_STREQ(s, "twenty characters!!!");
    // Without any room to keep, the string returns to the shared buffer.
    s.reset(0);
    EXPECT_EQ(s.c_str(), CoString().c_str());
}

TEST(CoString, AppendingAddsTextAndSkipsNothingness) {
    // Appending nothing to an empty string must not allocate, whichever type the nothing comes in.
    CoString s;
    s += "";
    s += CoString();
    s += '\0';
    const char* none = nullptr;
    s += none;
    EXPECT_EQ(s.c_str(), CoString().c_str());  // still the shared buffer
    s += "ab";
    s += CoString("cd");
    s += 'e';
    // A NUL character is skipped, not stored, so the length stays 5.
    s += '\0';
    EXPECT_STREQ(s, "abcde");
    EXPECT_EQ(s.length(), 5u);
}

// Growing moves the buffer; a source inside it must be read from where it went.
TEST(CoString, AppendingItselfOrAPartOfItself) {
    CoString s("abc");
    s += s;
    EXPECT_STREQ(s, "abcabc");
    // Each round appends all but the first three characters, so the length less 3 doubles: 6, 9,
    // 15, 27, 51, 99, 195. The last value is 6 + 3 * 63.
    for (int i = 0; i < 6; ++i)
        s += s.c_str() + 3;
    EXPECT_EQ(s.length(), 6u + 3 * 63);
    EXPECT_EQ(std::string(s.c_str() + s.length() - 6), "abcabc");
    // Source and target overlap here. Dropping the first 3 of 195 characters leaves 192, and the
    // repeating pattern must still start with "abc".
    s = s.c_str() + 3;  // assignment from its own tail
    EXPECT_EQ(s.length(), 3u + 3 * 63);
    EXPECT_EQ(std::string(s.c_str(), 6), "abcabc");
}

TEST(CoString, ConcatenationOfEveryOperandKind) {
    const CoString a("ab");
    const CoString b("cd");
    const char* none = nullptr;
    // Every operand order has its own row. A null text or a NUL character adds nothing on either
    // side, so these rows give "ab" unchanged.
    struct Case {
        CoString result;
        const char* expected;
    } cases[] = {
        {a + b, "abcd"},  {a + "xy", "abxy"},    {"xy" + a, "xyab"},     {a + 'z', "abz"},
        {'z' + a, "zab"}, {a + '\0', "ab"},      {'\0' + a, "ab"},       {a + none, "ab"},
        {none + a, "ab"}, {CoString() + "", ""}, {a + a + "!", "abab!"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.result, c.expected);
    // Concatenation must leave its operands as they were.
    EXPECT_STREQ(a, "ab");
    EXPECT_STREQ(b, "cd");
}

TEST(CoString, SubstrClipsToTheEnd) {
    const CoString s("abcdef");
    // A position at or past the end gives the empty string, and a longer count is clipped. With
    // position 5 and the largest unsigned count, adding the two would wrap to 4, so the count has
    // to be checked against what remains after the position.
    struct Case {
        unsigned pos;
        unsigned n;
        const char* expected;
    } cases[] = {
        {0, 6, "abcdef"}, {3, 10, "def"}, {1, 2, "bc"},       {6, 1, ""},
        {7, 1, ""},       {2, 0, ""},     {0, ~0u, "abcdef"}, {5, ~0u, "f"},
    };
    for (const Case& c : cases) {
        CoString part = s.substr(c.pos, c.n);
        EXPECT_STREQ(part, c.expected) << c.pos << "," << c.n;
        EXPECT_EQ(part.length(), std::strlen(c.expected));
    }
    const char raw[] = {'a', '\0', 'b'};
    CoString embedded(raw, 3);
    EXPECT_TRUE(embedded.substr(1, 2).empty());  // a NUL at pos gives the empty string
    EXPECT_EQ(bytes(embedded.substr(0, 3)), std::string(raw, 3));
}

// Equality looks at every byte: texts that agree up to an embedded NUL still differ.
TEST(CoString, EqualityComparesEveryByte) {
    CoString a;
    CoString b;
    // The length is passed because the literals hold a NUL in the middle. Read as plain C text,
    // both would be "x" and compare equal.
    a.assign("x\0a", 3);
    b.assign("x\0b", 3);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    CoString c;
    c.assign("x\0a", 3);
    EXPECT_TRUE(a == c);
    EXPECT_FALSE(a == CoString("x"));  // lengths differ
    EXPECT_TRUE(CoString("") == CoString());
}

TEST(CoString, ComparisonsWithTextsAndOrdering) {
    const CoString s("bcd");
    const char* none = nullptr;
    EXPECT_TRUE(s == "bcd");
    EXPECT_TRUE("bcd" == s);
    EXPECT_FALSE(s != "bcd");
    // A null text equals no string, not even the empty one, and the order of the operands makes no
    // difference.
    EXPECT_FALSE(s == none);
    EXPECT_TRUE(s != none);
    EXPECT_FALSE(none == s);
    EXPECT_TRUE(none != s);
    EXPECT_FALSE(CoString() == none);

    // Each row runs through three pairings: two strings, string with text, and text with string.
    // The order is by byte value, so "B" (66) comes before "a" (97), and a prefix comes before the
    // longer text.
    struct Case {
        const char* left;
        const char* right;
        int order;  // sign of strcmp
    } cases[] = {{"a", "b", -1}, {"b", "b", 0}, {"ba", "b", 1}, {"", "a", -1}, {"B", "a", -1}};
    for (const Case& c : cases) {
        const CoString l(c.left);
        const CoString r(c.right);
        EXPECT_EQ(l < r, c.order < 0);
        EXPECT_EQ(l <= r, c.order <= 0);
        EXPECT_EQ(l > r, c.order > 0);
        EXPECT_EQ(l >= r, c.order >= 0);
        EXPECT_EQ(l < c.right, c.order < 0);
        EXPECT_EQ(l <= c.right, c.order <= 0);
        EXPECT_EQ(l > c.right, c.order > 0);
        EXPECT_EQ(l >= c.right, c.order >= 0);
        EXPECT_EQ(c.left < r, c.order < 0);
        EXPECT_EQ(c.left <= r, c.order <= 0);
        EXPECT_EQ(c.left > r, c.order > 0);
        EXPECT_EQ(c.left >= r, c.order >= 0);
    }
}

TEST(CoString, BufferManagementKeepsCapacityAndLength) {
    CoString s;
    EXPECT_TRUE(s.reallocBuff(0));
    EXPECT_EQ(s.c_str(), CoString().c_str());
    // The length becomes 4 at once, before any content is written; the caller has to fill the
    // bytes. There is room for the NUL too, which is why five bytes are copied next.
    ASSERT_TRUE(s.allocNewBuff(4));
    EXPECT_EQ(s.length(), 4u);
    std::memcpy(const_cast<char*>(s.c_str()), "wxyz", 5);
    ASSERT_TRUE(s.reallocBuff(2));  // shrinking keeps the front and the capacity
    EXPECT_EQ(s.length(), 2u);
    // Read by length, because the shortened buffer need not have a NUL after "wx". The check for
    // "wxyz" further down requires that shrinking leaves the third and fourth bytes untouched.
    EXPECT_EQ(std::string(s.c_str(), 2), "wx");
    const char* buffer = s.c_str();
    ASSERT_TRUE(s.reallocBuff(4));
    // Growing back to 4 stays within the old capacity, so the buffer must not move.
    EXPECT_EQ(s.c_str(), buffer);
    ASSERT_TRUE(s.reallocBuff(100));
    EXPECT_EQ(std::string(s.c_str(), 4), "wxyz");
    // The largest unsigned length plus a byte for the NUL would wrap to 0. The request must be
    // refused, with the length left at 100.
    EXPECT_FALSE(s.reallocBuff(~0u));
    EXPECT_EQ(s.length(), 100u);
    EXPECT_TRUE(s.allocNewBuff(0));
    EXPECT_EQ(s.c_str(), CoString().c_str());
    s = "abc";
    s.freeBuff();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.c_str(), CoString().c_str());
}

// Without memory an operation fails as a whole: the string keeps the value it had rather
// than losing it, and a concatenation gives nothing rather than a part.
TEST(CoString, FailedAllocationKeepsTheOldValue) {
    AllocatorFixture allocator;
    CoString s("original");
    const CoString longer("a text longer than the original one");
    const char raw[] = "0123456789012345678901234567890123456789";
    // Switched on only now: the strings above need memory themselves and would otherwise be empty.
    AllocatorFixture::failFromNow();

    // Every step needs more memory than "original" occupies, even the one that adds a single
    // character, so none may succeed. The operators have no success result to return, so their
    // steps yield false and one loop can check them all.
    struct Step {
        const char* what;
        bool (*apply)(CoString& s, const CoString& longer, const char* raw);
    } steps[] = {
        {"assign(CoString)",
         [](CoString& t, const CoString& l, const char*) { return t.assign(l); }},
        {"assign(text)", [](CoString& t, const CoString&, const char* r) { return t.assign(r); }},
        {"assign(text, n)",
         [](CoString& t, const CoString&, const char* r) { return t.assign(r, 30); }},
        {"operator=(CoString)",
         [](CoString& t, const CoString& l, const char*) { return (t = l), false; }},
        {"operator=(text)",
         [](CoString& t, const CoString&, const char* r) { return (t = r), false; }},
        {"+= CoString",
         [](CoString& t, const CoString& l, const char*) { return (t += l), false; }},
        {"+= text", [](CoString& t, const CoString&, const char* r) { return (t += r), false; }},
        {"+= char", [](CoString& t, const CoString&, const char*) { return (t += 'c'), false; }},
        {"reallocBuff",
         [](CoString& t, const CoString&, const char*) { return t.reallocBuff(99); }},
        {"allocNewBuff",
         [](CoString& t, const CoString&, const char*) { return t.allocNewBuff(99); }},
    };
    // All steps work on the same string, which is sound because a failed step must leave it
    // unchanged for the next.
    for (const Step& step : steps) {
        EXPECT_FALSE(step.apply(s, longer, raw)) << step.what;
        EXPECT_STREQ(s, "original") << step.what;
        EXPECT_EQ(s.length(), 8u) << step.what;
    }

    // An empty string that cannot get memory stays empty, on the shared buffer.
    CoString empty;
    EXPECT_FALSE(empty.assign("x"));
    empty += "abc";
    EXPECT_EQ(empty.c_str(), CoString().c_str());
    // A constructor has no result to report failure with; an empty copy is the sign of it.
    CoString copy(longer);
    EXPECT_TRUE(copy.empty());

    // reset asks for an empty string: it gets one, on the old buffer.
    const char* buffer = s.c_str();
    s.reset(99);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.c_str(), buffer);
}

TEST(CoString, FailedConcatenationGivesTheEmptyStringNeverAPart) {
    AllocatorFixture allocator;
    const CoString left("left");
    const CoString right("right");
    AllocatorFixture::failFromNow();
    // The list is built while allocation fails, and its five results cover each operand pairing.
    // An empty result can be told from a partial one such as "left".
    for (const CoString& result :
         {left + right, left + "right", "left" + right, left + 'r', 'l' + right}) {
        EXPECT_TRUE(result.empty());
        EXPECT_STREQ(result, "");
    }
    // With memory back, the same operands concatenate normally, so the failures did not damage
    // them.
    AllocatorFixture::succeed();
    EXPECT_STREQ(left + right, "leftright");
}

// The buffer pointer sits right behind the virtual table pointer.
TEST(CoString, CorruptedBufferStopsTheProgramWithAHardAssertion) {
    // The statement runs in a process of its own, which dies at the append, before the damaged
    // string could be destroyed. The pattern is the text that ZK_HARD_ASSERT composes from its
    // condition, with parentheses and bars escaped for the regular expression.
    EXPECT_DEATH(
        {
            CoString s("x");
            char* none = nullptr;
            std::memcpy(reinterpret_cast<char*>(&s) + sizeof(void*), &none, sizeof none);
            s += "more";
        },
        "\\(buff_ != nullptr\\) \\|\\| zkAssertLogFlush\\(\\)");
}

}  // namespace
