/*
 * Checks the text helpers of StringUtil from the outside: natural ordering and the sorters built
 * on it, token splitting, yes words, substring search, number reading, text and time formatting,
 * and errno texts. Many tests walk a table of cases and attach the input to each expectation, so a
 * failing row names itself and the rows after it still run. Output strings start as "old", so a
 * call that leaves its output untouched is noticed. Where errno must survive a call, EINTR is
 * planted first and looked for afterwards.
 */
#include "StringUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace Vantle {
namespace {

// Reduces a comparison result to -1, 0 or 1, so that the tables state its direction and not its
// size: for -37 the two terms are 0 and 1, which gives -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

struct CompareCase {
    const char* a;
    const char* b;
    int expected;  // sign of alphaNumCompare(a, b)
};

// Each case is checked both ways round: the order must be antisymmetric.
void expectOrder(const std::vector<CompareCase>& cases, bool caseSensitive) {
    for (const CompareCase& c : cases) {
        // A null text is replaced by a word here because building or extending a std::string from
        // a null pointer is undefined.
        const std::string label = std::string(c.a ? c.a : "(null)") + " vs " +
                                  (c.b ? c.b : "(null)") +
                                  (caseSensitive ? " (case-sensitive)" : " (case-insensitive)");
        EXPECT_EQ(sign(StringUtil::alphaNumCompare(c.a, c.b, caseSensitive)), c.expected) << label;
        // Negating 0 leaves 0, so a row of equal texts must come out equal both ways round.
        EXPECT_EQ(sign(StringUtil::alphaNumCompare(c.b, c.a, caseSensitive)), -c.expected)
            << label << ", reversed";
        // A std::string cannot be made from a null pointer, so rows with a null are checked
        // through the pointer overload alone.
        if (c.a != nullptr && c.b != nullptr) {
            EXPECT_EQ(sign(StringUtil::alphaNumCompare(std::string(c.a), std::string(c.b),
                                                       caseSensitive)),
                      c.expected)
                << label << ", std::string";
        }
    }
}

TEST(StringUtilAlphaNum, CaseSensitiveOrderIsNaturalForNumbersAndBytewiseOtherwise) {
    // In "x12y3" against "x12y03" the equal parts "x12y" are passed first, then the leading zero
    // puts the second text in front, hence 1. 18446744073709551614 is 2^64 - 2, the largest number
    // that still differs from the value overlong numbers are clamped to.
    expectOrder(
        {
            {"file9", "file10", -1},
            {"file010", "file10", -1},  // a leading zero sorts first
            {"007", "7", -1},
            {"0010", "09", -1},  // decided by the second leading zero, not the value
            {"a", "a1", -1},     // a proper prefix sorts first
            {"1", "a", -1},      // digits before everything else
            {"9", "!", -1},
            {"", "", 0},
            {nullptr, "", -1},
            {nullptr, nullptr, 0},
            {"B", "a", -1},  // plain character order
            {"abc", "abc", 0},
            {"x12y3", "x12y03", 1},
            {"x12y3", "x12y3z", -1},
            {"x100", "x99", 1},
            {"\xc3\xa9", "a", -1},  // bytes of 128 and above sort before ASCII
            {"a\xff", "a1", 1},     // ... but never count as digits
            {"18446744073709551614", "18446744073709551615", -1},
            // Numbers of 2^64 - 1 or more count as the largest value.
            {"99999999999999999999999", "18446744073709551614", 1},
            {"123456789012345678901234", "99", 1},
        },
        true);
}

TEST(StringUtilAlphaNum, CaseInsensitiveOrderRanksByUpperCaseThenUpperFirst) {
    // The same pair can change places between the modes: "a" ranks as 'A' (65) and goes before 'B'
    // (66) here, while plain character order puts 'B' (66) before 'a' (97).
    expectOrder(
        {
            {"abc", "abd", -1},
            {"Ab", "aa", -1},  // the first difference decides, even one of case
            {"ABD", "abc", -1},
            {"A", "a", -1},
            {"a", "B", -1},
            {"abc", "abc", 0},
            {"file9", "FILE10", 1},  // 'f' after 'F' decides before the numbers
            {"File9", "file10", -1},
            {"_", "a", 1},  // '_' (95) sorts after 'A' (65)
            {"x7", "X7", 1},
        },
        false);
}

TEST(StringUtilAlphaNum, TwoOverlongNumbersAreDecidedByTheRestOfTheTexts) {
    // Both numbers have 24 digits, more than the 20 of 2^64 - 1, so their clamped values are
    // equal. The texts first differ at the last digit, 4 against 5, so a sorts first although its
    // final 'x' is above the other's 'a'.
    const char* a = "v123456789012345678901234x";
    const char* b = "v123456789012345678901235a";
    // Both runs overflow, so the texts from the start of the runs decide.
    EXPECT_LT(StringUtil::alphaNumCompare(a, b, true), 0);
    EXPECT_GT(StringUtil::alphaNumCompare(b, a, true), 0);
    EXPECT_EQ(StringUtil::alphaNumCompare(a, a, true), 0);
    // The digits are identical here, so the letters behind them decide: 'B' (66) is below 'a'
    // (97).
    EXPECT_LT(
        StringUtil::alphaNumCompare("99999999999999999999999B", "99999999999999999999999a", true),
        0);
    // After two overlong numbers the rest is compared without regard to case and with no
    // upper-first tie break: "B" and "b" count as equal here, although "A" against "a" alone gives
    // -1.
    EXPECT_EQ(
        StringUtil::alphaNumCompare("99999999999999999999999B", "99999999999999999999999b", false),
        0);
}

TEST(StringUtilAlphaNum, LeavesErrnoAlone) {
    // C library number conversions set errno to ERANGE on overflow, so the 23-digit text below
    // would replace EINTR if that were allowed to leak out.
    errno = EINTR;
    StringUtil::alphaNumCompare("99999999999999999999999", "1", true);
    EXPECT_EQ(errno, EINTR);
}

TEST(StringUtilAlphaNum, SortersOrderAscendingAndDescending) {
    std::vector<std::string> names{"x2", "x10", "x1"};
    // The first flag asks for case sensitivity, the second for ascending order. A bytewise
    // descending sort would give x2, x10, x1 instead.
    std::sort(names.begin(), names.end(), AlphaNumStringSorter(true, false));
    EXPECT_EQ(names, (std::vector<std::string>{"x10", "x2", "x1"}));
    std::sort(names.begin(), names.end(), AlphaNumStringSorter(true, true));
    EXPECT_EQ(names, (std::vector<std::string>{"x1", "x2", "x10"}));

    std::vector<const char*> texts{"b", "a10", "B", "a9", "A9"};
    std::sort(texts.begin(), texts.end(), AlphaNumCharSorter(false, true));
    // The pointers are turned into strings first, since comparing vectors of const char* would
    // compare addresses and not texts.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()),
              (std::vector<std::string>{"A9", "a9", "a10", "B", "b"}));
    std::sort(texts.begin(), texts.end(), AlphaNumCharSorter(true, true));
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()),
              (std::vector<std::string>{"A9", "B", "a9", "a10", "b"}));

    // Equal elements are never "less", either way round.
    EXPECT_FALSE(AlphaNumStringSorter(true, true)("x1", "x1"));
    // std::sort needs a strict order. A descending sorter made by merely negating the ascending
    // one would answer true for equal elements and break that rule.
    EXPECT_FALSE(AlphaNumStringSorter(true, false)("x1", "x1"));
    EXPECT_FALSE(AlphaNumCharSorter(false, false)("x1", "x1"));
}

TEST(StringUtilTokens, DropSeparatorsAndEmptyTokens) {
    struct Case {
        const char* text;
        // A set of single characters, not one delimiter text: ", " cuts "a b,c" at the blank and
        // at the comma. With an empty set nothing is cut and the text stays one token.
        const char* separators;
        std::vector<std::string> tokens;
    } cases[] = {
        {"/a//b/", "/", {"a", "b"}},
        {"a/b\\c", "/\\", {"a", "b", "c"}},
        {"///", "/", {}},
        {"", "/", {}},
        {"plain", "/", {"plain"}},
        {"a b,c", ", ", {"a", "b", "c"}},
        {"a/b", "", {"a/b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringUtil::stringToTokenPath(c.text, c.separators), c.tokens) << c.text;
}

TEST(StringUtilStrToBool, AcceptsTheYesWordsInAnyCase) {
    for (const char* yes :
         {"true", "TRUE", "True", "1", "yes", "YES", "Yes", "on", "On", "ON", "y", "Y"})
        EXPECT_TRUE(StringUtil::strToBool(yes)) << yes;
    // Whatever is not a yes word reads as false, without an error. Blanks are not trimmed, a
    // beginning such as "t" is not enough, and numbers are not evaluated, so "2" is false.
    for (const char* no : {"false", "FALSE", "0", "no", "off", "n", "", "2", "yess", " true",
                           "true ", "t", "enabled"})
        EXPECT_FALSE(StringUtil::strToBool(no)) << no;
}

TEST(StringUtilFind, MatchesLettersInAnyCase) {
    struct Case {
        const char* text;
        const char* pattern;
        // An empty pattern is found in "abc" but not in an empty text. In "aab" the match begun at
        // the first 'a' fails at the second character, so the search must start again one place
        // further on to find "ab".
        bool found;
    } cases[] = {
        {"Hello World", "world", true},
        {"Hello World", "LO W", true},
        {"Hello", "hello", true},
        {"Hello", "helloo", false},
        {"Hello", "xyz", false},
        {"abc", "", true},
        {"", "", false},
        {"", "a", false},
        {"aab", "ab", true},
        {"aXb", "axc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringUtil::find(c.text, c.pattern), c.found) << c.text << " / " << c.pattern;
}

TEST(StringUtilNumbers, DecimalTextsReadAsStrtolDoesButClamped) {
    struct Case {
        const char* text;
        // The rows beyond 2147483647 need a long of 64 bits. Reading is decimal throughout: "010"
        // is 10, and "0x10" stops at the 'x' and gives 0.
        long asLong;
        // Clamped to the range of int rather than cut to its low bits: 2147483648 must give
        // INT_MAX, not a negative number.
        int asInt;
    } cases[] = {
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
        {"  \t-42", -42, -42},
        {"+7", 7, 7},
        {"0x10", 0, 0},
        {"010", 10, 10},
        {"- 5", 0, 0},
        {"2147483647", 2147483647L, INT_MAX},
        {"2147483648", 2147483648L, INT_MAX},
        {"-2147483649", -2147483649L, INT_MIN},
        {"99999999999999999999", LONG_MAX, INT_MAX},
        {"-99999999999999999999", LONG_MIN, INT_MIN},
    };
    for (const Case& c : cases) {
        const char* label = c.text != nullptr ? c.text : "(null)";
        // Planted anew for each row, so that a row which disturbs errno does not make the
        // following rows fail too.
        errno = EINTR;
        EXPECT_EQ(StringUtil::textToLong(c.text), c.asLong) << label;
        EXPECT_EQ(StringUtil::textToInt(c.text), c.asInt) << label;
        EXPECT_EQ(errno, EINTR) << label;
    }
}

TEST(StringUtilSprintf, FormatsTextsOfAnyLengthWhole) {
    // The lengths lie closely around 256, where a miscounted terminating null would show. The
    // second call adds two characters, so 254 gives a result of 256 there.
    for (size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 1000u, 70000u}) {
        const std::string text(length, 'x');
        EXPECT_EQ(StringUtil::sprintf("%s", text.c_str()), text) << length;
        std::string out = "old";
        StringUtil::sprintf(out, "%s|%d", text.c_str(), 7);
        EXPECT_EQ(out, text + "|7") << length;
    }
    // 2.25 is exact in binary and lies halfway, so it is rounded to the even digit, 2.2, and then
    // padded with zeros to five characters.
    EXPECT_EQ(StringUtil::sprintf("%s:%d %05.1f", "a", -3, 2.25), "a:-3 002.2");
}

// The arguments may be the output itself: a long result must not be built over them.
TEST(StringUtilSprintf, OutputMayBeAnArgument) {
    for (size_t length : {10u, 300u, 5000u}) {
        std::string s(length, 'q');
        // Both c_str() pointers lead into s itself. At length 300 the result has 604 characters,
        // so growing s before the arguments are read would leave them dangling.
        StringUtil::sprintf(s, "[%s][%s]", s.c_str(), s.c_str());
        EXPECT_EQ(s, "[" + std::string(length, 'q') + "][" + std::string(length, 'q') + "]");
    }
}

TEST(StringUtilSprintf, NullFormatGivesTheEmptyText) {
    const char* noFormat = nullptr;
    std::string out = "old";
    StringUtil::sprintf(out, noFormat);
    EXPECT_EQ(out, "");
    EXPECT_EQ(StringUtil::sprintf(noFormat), "");
}

TEST(StringUtilSprintf, WideFormatsTextsOfAnyLengthWhole) {
    for (size_t length : {0u, 5u, 1022u, 1023u, 1024u, 5000u}) {
        const std::wstring text(length, L'w');
        std::wstring out = L"old";
        // A wide argument needs %ls: in the wide formats of the C library a plain %s reads a char
        // text and converts it.
        StringUtil::wsprintf(out, L"%ls|%d", text.c_str(), 9);
        EXPECT_EQ(out, text + L"|9") << length;
    }
    const wchar_t* noFormat = nullptr;
    std::wstring out = L"old";
    StringUtil::wsprintf(out, noFormat);
    EXPECT_EQ(out, L"");
}

// A text the C library cannot convert (in the C locale, a byte above 127 as a wide
// character, a lone surrogate as a narrow one) gives nothing rather than a part.
TEST(StringUtilSprintf, UnconvertibleTextGivesTheEmptyText) {
    std::wstring wide = L"old";
    // The text "ok " is converted before the bad byte is met, so the check shows that a part
    // already produced is dropped as well.
    StringUtil::wsprintf(wide, L"ok %s", "\xff");
    EXPECT_EQ(wide, L"");
    std::string narrow = "old";
    const wchar_t surrogate[] = {0xD800, 0};
    StringUtil::sprintf(narrow, "ok %ls", surrogate);
    EXPECT_EQ(narrow, "");
}

tm sampleTime() {
    // A leap day, Thursday 29 February 2024: months count from 0 and years from 1900. tm_yday
    // stays 0, so a format using the day of the year would not fit this date.
    tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 13;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_wday = 4;
    return t;
}

TEST(StringUtilStrftime, GrowsUpTo511CharactersAndGivesEmptyBeyond) {
    const tm t = sampleTime();
    struct Case {
        std::string format;
        // The C library returns 0 both for a buffer that is too small and for an empty result, so
        // growing needs a limit: 511 characters and the terminating null fill 512, and one
        // character more gives the empty text.
        std::string expected;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2024-02-29 13:05:09"},
        {std::string(31, 'a'), std::string(31, 'a')},  // fills the first buffer exactly
        {std::string(32, 'a'), std::string(32, 'a')},
        {std::string(300, 'b') + "%Y", std::string(300, 'b') + "2024"},
        {std::string(511, 'c'), std::string(511, 'c')},
        {std::string(512, 'c'), ""},
        {std::string(596, 'd') + "%Y", ""},  // a 600-character result
        {"", ""},                            // an empty result cannot be told from a failure
        {"%p", "PM"},
    };
    for (const Case& c : cases) {
        std::string out = "old";
        StringUtil::strftime(out, c.format.c_str(), &t);
        EXPECT_EQ(out, c.expected) << c.format.size() << " characters of format";

        std::wstring wideOut = L"old";
        // Widening character by character is enough because the formats and results in the table
        // are plain ASCII.
        const std::wstring wideFormat(c.format.begin(), c.format.end());
        StringUtil::wcsftime(wideOut, wideFormat.c_str(), &t);
        EXPECT_EQ(wideOut, std::wstring(c.expected.begin(), c.expected.end()))
            << c.format.size() << " characters of wide format";
    }
}

TEST(StringUtilStrftime, NullFormatOrTimeGivesTheEmptyText) {
    const tm t = sampleTime();
    std::string out = "old";
    StringUtil::strftime(out, nullptr, &t);
    EXPECT_EQ(out, "");
    // Set again because the call before has emptied it; otherwise the next check would pass on
    // that leftover.
    out = "old";
    StringUtil::strftime(out, "%Y", nullptr);
    EXPECT_EQ(out, "");
    std::wstring wide = L"old";
    StringUtil::wcsftime(wide, nullptr, &t);
    EXPECT_EQ(wide, L"");
    wide = L"old";
    StringUtil::wcsftime(wide, L"%Y", nullptr);
    EXPECT_EQ(wide, L"");
}

TEST(StringUtilStrftime, FormatMayBeTheOutput) {
    const tm t = sampleTime();
    std::string s = "year %Y";
    // The format lies inside s, so it has to be used up before s is cleared or overwritten.
    StringUtil::strftime(s, s.c_str(), &t);
    EXPECT_EQ(s, "year 2024");
}

TEST(StringUtilErrnoText, GivesTheSystemTextOfKnownAndUnknownValues) {
    // The expected text is asked of the system at run time, since its wording differs between
    // platforms.
    EXPECT_EQ(StringUtil::errnoText(EINVAL), std::strerror(EINVAL));
    EXPECT_EQ(StringUtil::errnoText(ENOENT), std::strerror(ENOENT));
    // An unknown value still gets a text naming it, never an empty one.
    EXPECT_NE(StringUtil::errnoText(99999).find("99999"), std::string::npos);
}

}  // namespace
}  // namespace Vantle
