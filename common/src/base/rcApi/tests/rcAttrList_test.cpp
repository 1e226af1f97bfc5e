/*
 * Checks a text form for lists of values, in both directions. A text holds the element count and a
 * blank, then for each element its length, a blank and its characters, with nothing between
 * elements. getValues() replaces the old content of its target, reads on to the end of the text
 * and returns false if the text is malformed or the count does not match, keeping the elements
 * read so far.
 */
#include "rcAttrList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vantle {
namespace {

using Strings = std::vector<std::string>;

TEST(rcAttrList, EncodesAndDecodesTexts) {
    const struct {
        Strings values;
        std::string text;
    } cases[] = {
        {{"ab", "c"}, "2 2 ab1 c"},
        {{}, "0 "},  // the empty list reads back as empty, not as an error
        {{""}, "1 0 "},
        {{"with blank", "line\nfeed", ""}, "3 10 with blank9 line\nfeed0 "},
    };
    for (const auto& c : cases) {
        rcAttrList<std::string> list;
        list.setValues(c.values);
        EXPECT_EQ(list.getText(), c.text);
        // The stale entry shows that the target is cleared, even when the list is empty.
        Strings decoded{"stale"};
        EXPECT_TRUE(rcAttrList<std::string>(c.text).getValues(decoded)) << c.text;
        EXPECT_EQ(decoded, c.values) << c.text;
    }
}

TEST(rcAttrList, RefusesMalformedTextsKeepingWhatWasRead) {
    const struct {
        const char* text;
        Strings partial;
    } cases[] = {
        {"", {}},
        {"2", {}},                   // no blank
        {"-1 ", {}},                 // negative count
        {"x ", {}},                  // no number at all
        {"2 2 ab", {"ab"}},          // fewer elements than declared
        {"1 2 ab1 c", {"ab", "c"}},  // more elements than declared
        {"2 2 ab-1 c", {"ab"}},      // negative element length
        {"2 2 ab1", {"ab"}},         // no blank after the length
        {"0 1 a", {"a"}},
    };
    for (const auto& c : cases) {
        Strings decoded{"stale"};
        EXPECT_FALSE(rcAttrList<std::string>(c.text).getValues(decoded)) << c.text;
        EXPECT_EQ(decoded, c.partial) << c.text;
    }
    // An element that runs past the end is cut there.
    Strings decoded;
    // Length 9 with three characters left gives "abc", and as the count of 1 matches, the text is
    // accepted.
    EXPECT_TRUE(rcAttrList<std::string>("1 9 abc").getValues(decoded));
    EXPECT_EQ(decoded, Strings{"abc"});
}

// Reserving by the declared count would ask for over two billion strings, so the capacity has to
// follow the short text instead.
TEST(rcAttrList, AHugeDeclaredCountReservesNoMoreThanTheText) {
    Strings decoded;
    EXPECT_FALSE(rcAttrList<std::string>("2147483647 1 a").getValues(decoded));
    EXPECT_EQ(decoded, Strings{"a"});
    EXPECT_LE(decoded.capacity(), 8u);
}

TEST(rcAttrList, OtherElementTypesUseTheirCConversions) {
    rcAttrList<int> ints;
    ints.setValues({-1, 0, 42});
    // Reads as count 3, then 2 "-1", 1 "0" and 2 "42"; the sign is part of the length.
    EXPECT_EQ(ints.getText(), "3 2 -11 02 42");
    std::vector<int> i;
    EXPECT_TRUE(ints.getValues(i));
    EXPECT_EQ(i, (std::vector<int>{-1, 0, 42}));

    rcAttrList<unsigned int> hex;
    hex.setValues({255u});
    EXPECT_EQ(hex.getText(), "1 4 0xff");
    rcAttrList<unsigned long long> hex64;
    // The value needs 33 bits, so a 32-bit conversion would lose its top bit. Its length is 11:
    // "0x" and nine digits.
    hex64.setValues({0x1ffffffffULL});
    EXPECT_EQ(hex64.getText(), "1 11 0x1ffffffff");
    std::vector<unsigned long long> u;
    EXPECT_TRUE(hex64.getValues(u));
    EXPECT_EQ(u, std::vector<unsigned long long>{0x1ffffffffULL});

    rcAttrList<float> floats;
    floats.setValues({0.25f, 1e10f});
    EXPECT_EQ(floats.getText(), "2 4 0.255 1e+10");

    rcAttrList<bool> bools;
    bools.setValues({true, false});
    EXPECT_EQ(bools.getText(), "2 1 11 0");
    std::vector<bool> b;
    // Writing gives 1 and 0, but reading also takes words such as yes, no and Y.
    EXPECT_TRUE(rcAttrList<bool>("3 3 yes2 no1 Y").getValues(b));
    EXPECT_EQ(b, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace Vantle
