/*
 * Tests the readers that split text replies into comma lists, length-prefixed lists, named records
 * and number pairs. Most tests run a table of texts, good and malformed, through one reader and
 * compare both its verdict and its output. A reader that refuses a text leaves its output as it
 * was, which the tests show by filling the output with a marker beforehand. ListItems walks the
 * two list forms item by item once the whole text has been checked, and ResultBudget limits what a
 * list may cost in relation to the length of its reply.
 */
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
    // Empty text is a list without items, not one empty item. Otherwise there is one item more
    // than there are commas, so a lone comma gives two empty ones.
    const Case cases[] = {
        {"", {}},        {"BLOB,XML", {"BLOB", "XML"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}},
        {",", {"", ""}}, {"one item", {"one item"}},
    };
    for (const Case& c : cases) {
        // The marker must be gone after a successful read: the reader replaces the contents and
        // does not append.
        Items items = {"before"};
        EXPECT_TRUE(VantleReplyText::readCommaList(c.text, items)) << c.text;
        EXPECT_EQ(items, c.items) << c.text;
    }
    Items items = {"before"};
    // The s suffix keeps the NUL and the c behind it; a plain literal would become just "a,b" and
    // read well.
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
    // A count and a space, then for each item its length, a space and that many bytes, with
    // nothing between items. In "2 4 fr_14 fr_2" the first item takes four bytes, "fr_1", so the
    // next 4 is a length and not part of the name. Numbers are bare digits, each needs its space,
    // and the text must end with the last item.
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

TEST(VantleReplyText, IdentifierListsRefuseEmptyItemsAndNulBytes) {
    using VantleReplyText::ItemKind;
    using VantleReplyText::ListItems;
    struct Case {
        ListItems::Form form;
        ItemKind kind;
        std::string text;
        bool valid;
        // Empty does not mean valid: a text whose form does not read has no fault either, so
        // valid() must be asked.
        const char* fault;
        Items items;
    };
    const ItemKind T = ItemKind::TEXT;
    const ItemKind ID = ItemKind::IDENTIFIER;
    const auto C = ListItems::COMMA;
    const auto A = ListItems::ATTR;
    // A NUL is refused in any comma list, but in a length-prefixed one only among identifiers,
    // since there the length tells where the item ends. In "3 1 a0 1 b" the 0 after "a" is the
    // length of the second item, hence the fault at index 1.
    const Case cases[] = {
        {C, ID, "", true, "", {}},
        {C, ID, "fr_1,fr_2", true, "", {"fr_1", "fr_2"}},
        {C, ID, ",", false, "empty item at index 0", {}},
        {C, T, ",", true, "", {"", ""}},
        {C, ID, "a,,b", false, "empty item at index 1", {}},
        {C, T, "a,,b", true, "", {"a", "", "b"}},
        {C, ID, "a,b,", false, "empty item at index 2", {}},
        {C, ID, ",a", false, "empty item at index 0", {}},
        {C, ID, "a\0b"s, false, "", {}},
        {C, T, "a\0b"s, false, "", {}},
        {A, ID, "0 ", true, "", {}},
        {A, ID, "2 4 fr_14 fr_2", true, "", {"fr_1", "fr_2"}},
        {A, ID, "1 0 ", false, "empty item at index 0", {}},
        {A, T, "1 0 ", true, "", {""}},
        {A, ID, "3 1 a0 1 b", false, "empty item at index 1", {}},
        {A, ID, "1 3 a\0b"s, false, "NUL byte in the item at index 0", {}},
        {A, T, "1 3 a\0b"s, true, "", {"a\0b"s}},
        // The form is checked first: a list that does not read whole has no fault of its own.
        {A, ID, "2 0 ", false, "", {}},
        {A, ID, "3 1 a0 garbage", false, "", {}},
        {A, ID, "", false, "", {}},
    };
    for (const Case& c : cases) {
        ListItems list(c.text, c.form, c.kind);
        EXPECT_EQ(list.valid(), c.valid) << c.text;
        EXPECT_EQ(list.fault(), c.fault) << c.text;
        Items read;
        std::string_view item;
        // An invalid list hands out nothing, not even the good items before the faulty one. The
        // views are copied because they do not own their bytes.
        while (list.next(item))
            read.emplace_back(item);
        EXPECT_EQ(read, c.items) << c.text;
        // Asked after the walk, so size() is the number of items in the list and not of those
        // still to come.
        EXPECT_EQ(list.size(), c.items.size()) << c.text;
    }
}

TEST(VantleReplyText, ResultBudgetGrowsWithTheReplyAndRefusesPastIt) {
    using VantleReplyText::ResultBudget;
    const std::size_t allowance = ResultBudget::kAllowance;
    const std::size_t perByte = ResultBudget::kBytesPerReplyByte;

    ResultBudget empty(0);
    EXPECT_EQ(empty.left(), allowance) << "a short reply still makes a few objects";
    ResultBudget budget(1000);
    EXPECT_EQ(budget.left(), allowance + 1000 * perByte);
    // Uses up exactly the share earned by the 1000 reply bytes and leaves the fixed allowance.
    EXPECT_TRUE(budget.take(1000, perByte));
    EXPECT_EQ(budget.left(), allowance);
    EXPECT_FALSE(budget.take(allowance / 64 + 1, 64)) << "one item too many";
    EXPECT_EQ(budget.left(), allowance) << "a refused take takes nothing";
    EXPECT_TRUE(budget.take(allowance / 64, 64));
    EXPECT_EQ(budget.left(), 0u);
    // A cost of zero needs care, as a check that divides what is left by the cost would divide by
    // zero.
    EXPECT_TRUE(budget.take(SIZE_MAX, 0)) << "items that cost nothing always fit";
    EXPECT_FALSE(budget.take(1, 1));

    ResultBudget huge(SIZE_MAX / 2);
    EXPECT_EQ(huge.left(), SIZE_MAX) << "saturates instead of wrapping";
    // Wrapped, the product would be SIZE_MAX - 3 and would seem to fit into what is left.
    EXPECT_FALSE(huge.take(SIZE_MAX / 2, 4)) << "the product does not wrap either";

    // The readers weigh every list against its reply: a line of commas, or of one-byte
    // items, is refused, while as many items of realistic length read.
    std::string commas(4u << 20, ',');
    Items items = {"before"};
    // About four million commas make one more empty item than that, each costing a string object
    // for a single reply byte.
    EXPECT_FALSE(VantleReplyText::readCommaList(commas, items));
    std::string tiny;
    for (int i = 0; i < 1 << 21; ++i)
        tiny += "a,";
    EXPECT_FALSE(VantleReplyText::readCommaList(tiny, items));
    std::string attr = std::to_string(1 << 21) + " ";
    for (int i = 0; i < 1 << 21; ++i)
        attr += "0 ";
    // The text is well formed, with 2097152 empty items as announced, so only the budget can
    // refuse it.
    EXPECT_FALSE(VantleReplyText::readAttrList(attr, items));
    EXPECT_EQ(items, Items{"before"});
    std::string paths;
    for (int i = 0; i < 1 << 18; ++i)
        paths += "/media/clip/f" + std::to_string(i) + ".dpx,";
    // The last comma would otherwise read as one more, empty item and the count would be off by
    // one.
    paths.pop_back();
    EXPECT_TRUE(VantleReplyText::readCommaList(paths, items));
    EXPECT_EQ(items.size(), 1u << 18);
}

TEST(VantleReplyText, AttributeListsWrittenReadBack) {
    // Items that look like lengths, hold blanks or a NUL, or are empty need no escaping, because
    // the reader goes by length alone.
    const Items lists[] = {{}, {""}, {"/m/1.dpx", "/m/22.dpx"}, {"a b", "1 2 3", "x\0y"s}};
    for (const Items& list : lists) {
        const std::string text = VantleReplyText::writeAttrList(list);
        Items read;
        EXPECT_TRUE(VantleReplyText::readAttrList(text, read)) << text;
        EXPECT_EQ(read, list);
    }
    // The first path has 8 characters and the second 9, whose length follows the first path
    // directly.
    EXPECT_EQ(VantleReplyText::writeAttrList({"/m/1.dpx", "/m/22.dpx"}), "2 8 /m/1.dpx9 /m/22.dpx");
    // The space after the count is required: the reader refuses a bare "0".
    EXPECT_EQ(VantleReplyText::writeAttrList({}), "0 ");
}

TEST(VantleReplyText, AttributeRecordsReadOnlyWhenWhole) {
    struct Case {
        std::string text;
        bool whole;
        std::vector<std::pair<std::string, std::string>> records;
    };
    // A record is a name, a length and a value, and the next name starts right after the value: in
    // "Id 2 abDispl 3 x y" two bytes are taken, then comes "Displ". No count leads the text, so
    // empty text is whole. "a 1 bc" fails because the "c" left over is a name without length or
    // value.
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
        // Stops the whole test at the first wrong verdict, unlike the other tables, which go on to
        // the next case.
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
    // Leading blanks, a sign and trailing text are accepted here, unlike in the lengths of
    // attribute lists. The numbers need white space between them, so "1-2" is no pair, and
    // 99999999999 does not fit an int.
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
        // Both keep their 7 on failure, even when the first number read well and only the second
        // was bad.
        int first = 7;
        int second = 7;
        EXPECT_EQ(VantleReplyText::readTwoNumbers(c.text, first, second), c.read) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
    int a = 0;
    int b = 0;
    try {
        // This variant throws instead of returning false, and its first argument opens the
        // message, so the caller can see which request got the bad reply.
        VantleReplyText::readNumberPair("QueryVersion", "3", a, b);
        ADD_FAILURE() << "no exception";
    } catch (const Vantle::CoException& e) {
        EXPECT_STREQ(e.what(), "QueryVersion: Invalid reply");
    }
}

}  // namespace
