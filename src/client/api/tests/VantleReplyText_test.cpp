#include "remote/VantleReplyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoException.h"

namespace {

using Items = std::vector<std::string>;
using namespace std::string_literals;

TEST(VantleReplyText, CommaListsSplitAtEveryComma) {
    struct Case {
        std::string text;
        Items items;
    };
    const Case cases[] = {
        {"", {}},        {"BLOB,XML", {"BLOB", "XML"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}},
        {",", {"", ""}}, {"one item", {"one item"}},
    };
    for (const Case& c : cases) {
        Items items = {"before"};
        EXPECT_TRUE(VantleReplyText::readCommaList(c.text, items)) << c.text;
        EXPECT_EQ(items, c.items) << c.text;
    }
    Items items = {"before"};
    EXPECT_FALSE(VantleReplyText::readCommaList("a,b\0c"s, items))
        << "a NUL would cut the list where the C text ends";
    EXPECT_EQ(items, Items{"before"});
}

TEST(VantleReplyText, AttributeListsReadOnlyWhenWhole) {
    struct Case {
        std::string text;
        bool whole;
        Items items;
    };
    const Case cases[] = {
        {"2 3 abc4 defg", true, {"abc", "defg"}},
        {"2 4 fr_14 fr_2", true, {"fr_1", "fr_2"}},
        {"0 ", true, {}},
        {"1 0 ", true, {""}},
        {"1 5 a b,c", true, {"a b,c"}},
        {"3 1 a1 b1 c", true, {"a", "b", "c"}},
        {"", false, {}},
        {"0", false, {}},
        {"2 3 abc", false, {}},
        {"1 3 abc3 def", false, {}},
        {"1 5 abc", false, {}},
        {"1 -3 abc", false, {}},
        {"1 +3 abc", false, {}},
        {"1 3abc", false, {}},
        {"x 1 a", false, {}},
        {"-1 ", false, {}},
        {" 1 1 a", false, {}},
        {"1 1 a ", false, {}},
        {"99999999999999999999 ", false, {}},
        {"1000000 1 a", false, {}},
        {"2 1 a1 b", true, {"a", "b"}},
    };
    for (const Case& c : cases) {
        Items items = {"before"};
        EXPECT_EQ(VantleReplyText::readAttrList(c.text, items), c.whole) << c.text;
        EXPECT_EQ(items, c.whole ? c.items : Items{"before"}) << c.text;
    }
}

TEST(VantleReplyText, AttributeListsWrittenReadBack) {
    const Items lists[] = {{}, {""}, {"/m/1.dpx", "/m/22.dpx"}, {"a b", "1 2 3", "x\0y"s}};
    for (const Items& list : lists) {
        const std::string text = VantleReplyText::writeAttrList(list);
        Items read;
        EXPECT_TRUE(VantleReplyText::readAttrList(text, read)) << text;
        EXPECT_EQ(read, list);
    }
    EXPECT_EQ(VantleReplyText::writeAttrList({"/m/1.dpx", "/m/22.dpx"}), "2 8 /m/1.dpx9 /m/22.dpx");
    EXPECT_EQ(VantleReplyText::writeAttrList({}), "0 ");
}

TEST(VantleReplyText, AttributeRecordsReadOnlyWhenWhole) {
    struct Case {
        std::string text;
        bool whole;
        std::vector<std::pair<std::string, std::string>> records;
    };
    const Case cases[] = {
        {"", true, {}},
        {"Id 2 abDispl 3 x y", true, {{"Id", "ab"}, {"Displ", "x y"}}},
        {"a 0 b 1 c", true, {{"a", ""}, {"b", "c"}}},
        // A record whose name was blanked out is gone.
        {"   3 abcb 1 c", true, {{"b", "c"}}},
        {"a 5 abc", false, {}},
        {"a 1 bc", false, {}},
        {"a", false, {}},
        {"a 1", false, {}},
        {"a x b", false, {}},
        {"a -1 b", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<VantleReplyText::AttrRecord> records;
        ASSERT_EQ(VantleReplyText::readAttrRecords(c.text, records), c.whole) << c.text;
        std::vector<std::pair<std::string, std::string>> read;
        for (const auto& record : records)
            read.emplace_back(record.name, record.value);
        EXPECT_EQ(read, c.records) << c.text;
    }
}

TEST(VantleReplyText, NumberPairsNeedBothNumbers) {
    struct Case {
        const char* text;
        bool read;
        int first;
        int second;
    };
    const Case cases[] = {
        {"3 12", true, 3, 12},
        {"2023 3", true, 2023, 3},
        {" -1\t+2 trailing", true, -1, 2},
        {"1 2 3", true, 1, 2},
        {"", false, 7, 7},
        {"3", false, 7, 7},
        {"3 ", false, 7, 7},
        {"3 x", false, 7, 7},
        {"x 3", false, 7, 7},
        {"1-2", false, 7, 7},
        {"99999999999 1", false, 7, 7},
        {"1 99999999999", false, 7, 7},
    };
    for (const Case& c : cases) {
        int first = 7;
        int second = 7;
        EXPECT_EQ(VantleReplyText::readTwoNumbers(c.text, first, second), c.read) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
    int a = 0;
    int b = 0;
    try {
        VantleReplyText::readNumberPair("QueryVersion", "3", a, b);
        ADD_FAILURE() << "no exception";
    } catch (const Vantle::CoException& e) {
        EXPECT_STREQ(e.what(), "QueryVersion: Invalid reply");
    }
}

}  // namespace
