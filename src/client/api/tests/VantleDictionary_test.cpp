/*
 * Covers a dictionary that keeps its entries as stream text, in records of name, length and value,
 * and looks names up in that text. The cases set values or start from received text, then check
 * the getters and often the exact stream. They also settle what happens with missing names, null
 * arguments, removed records, copies and moved-from objects.
 */
#include "Vantle/VantleDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Gives the names in stream order as standard strings, so that a whole list can be compared at
// once.
Names namesOf(const VantleDictionary& dictionary) {
    const VantleStrList fields = dictionary.getFields();
    Names names;
    for (unsigned i = 0; i < fields.size(); ++i)
        names.emplace_back(fields[i]);
    return names;
}

TEST(VantleDictionary, NullOrEmptyTextGivesAnEmptyDictionary) {
    // The cast gives both list elements the type const char*; a bare nullptr beside "" would leave
    // the loop without a common type.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        const VantleDictionary dictionary(text);
        EXPECT_TRUE(dictionary.isEmpty());
        EXPECT_EQ(namesOf(dictionary), Names());
        EXPECT_STREQ(dictionary.getStream(), "");
    }
    EXPECT_TRUE(VantleDictionary().isEmpty());
}

TEST(VantleDictionary, SettingANameAgainMovesItToTheEnd) {
    VantleDictionary dictionary;
    dictionary.setString("a", "x");
    dictionary.setString("b", "y");
    // The old record is not cut out: its name is overwritten with a blank and the new record goes
    // to the end. "a 1 x" therefore stays in the stream as "  1 x", but getFields() no longer
    // lists it.
    dictionary.setString("a", "z");
    EXPECT_EQ(namesOf(dictionary), (Names{"b", "a"}));
    EXPECT_STREQ(dictionary.getStream(), "  1 xb 1 ya 1 z");
    VantleStr value;
    ASSERT_TRUE(dictionary.getString("a", value));
    EXPECT_EQ(value, "z");
    EXPECT_FALSE(dictionary.isEmpty());
}

TEST(VantleDictionary, IntegersAreStoredAsDecimalText) {
    VantleDictionary dictionary;
    dictionary.setInteger("n", -5);
    dictionary.setInteger("max", 2147483647);
    int number = 0;
    ASSERT_TRUE(dictionary.getInteger("n", number));
    EXPECT_EQ(number, -5);
    VantleStr text;
    ASSERT_TRUE(dictionary.getString("n", text));
    EXPECT_EQ(text, "-5");
    EXPECT_STREQ(dictionary.getStream(), "n 2 -5max 10 2147483647");

    // Texts that are not numbers, or too large, read as the C library reads them.
    const VantleDictionary received("word 3 abchuge 11 99999999999");
    // The result only says that the name exists. Text that is no number gives 0, and 99999999999
    // is cut to the largest int.
    ASSERT_TRUE(received.getInteger("word", number));
    EXPECT_EQ(number, 0);
    ASSERT_TRUE(received.getInteger("huge", number));
    EXPECT_EQ(number, 2147483647);
}

TEST(VantleDictionary, AMissingNameLeavesTheOutputAsItWas) {
    const VantleDictionary dictionary("NodeId 2 n1Type 7 Changed");
    // The values set beforehand would reveal a failed lookup that writes to its output.
    VantleStr text("kept");
    int number = 42;
    EXPECT_FALSE(dictionary.getString("Details", text));
    EXPECT_FALSE(dictionary.getString(nullptr, text));
    EXPECT_FALSE(dictionary.getInteger("Details", number));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(number, 42);

    // An entry with an empty value is present, so the call succeeds and replaces "kept" with an
    // empty text.
    const VantleDictionary empty("Empty 0 ");
    ASSERT_TRUE(empty.getString("Empty", text));
    EXPECT_TRUE(text.isEmpty());
}

TEST(VantleDictionary, ANullOrEmptyNameStoresNothingAndANullValueIsEmpty) {
    VantleDictionary dictionary;
    dictionary.setString(nullptr, "x");
    dictionary.setString("", "x");
    dictionary.setInteger("", 1);
    EXPECT_STREQ(dictionary.getStream(), "");
    // A null value still makes a record, with length 0 and the blank that follows it, whereas a
    // null or empty name makes none.
    dictionary.setString("a", nullptr);
    EXPECT_STREQ(dictionary.getStream(), "a 0 ");
}

TEST(VantleDictionaryDeathTest, ANameWithABlankEndsTheProgram) {
    VantleDictionary dictionary;
    // A blank ends the name in the stream, so "a b" could not be read back. The empty pattern
    // accepts any error output; only the death itself is checked.
    EXPECT_DEATH(dictionary.setString("a b", "x"), "");
}

TEST(VantleDictionary, EqualityIgnoresTheOrderOfTheRecords) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    };
    const Case cases[] = {
        {"a 1 xb 1 y", "b 1 ya 1 x", true},
        {"a 1 xb 1 y", "a 1 xb 1 z", false},
        {"a 1 x", "a 1 xb 1 y", false},
        {"", "", true},
        {"a 1 x", "a 1 x", true},
        // Removed records do not count.
        {"  1 xa 1 y", "a 1 y", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VantleDictionary(c.left) == VantleDictionary(c.right), c.equal)
            << c.left << " / " << c.right;
        // Checked separately, so that the two operators cannot drift apart.
        EXPECT_EQ(VantleDictionary(c.left) != VantleDictionary(c.right), !c.equal);
    }
}

TEST(VantleDictionary, CopiesAreDeepAndMovesTakeTheRecords) {
    VantleDictionary original("a 1 x");
    VantleDictionary copy(original);
    // Changing the original after the copy shows that the two do not share their text.
    original.setString("b", "y");
    EXPECT_STREQ(copy.getStream(), "a 1 x");
    copy = original;
    EXPECT_EQ(copy, original);
    // The reference makes the next line an assignment to itself, which must not lose the records.
    VantleDictionary& same = copy;
    copy = same;
    EXPECT_STREQ(copy.getStream(), "a 1 xb 1 y");

    VantleDictionary moved(std::move(original));
    EXPECT_STREQ(moved.getStream(), "a 1 xb 1 y");
    VantleDictionary target("c 1 z");
    target = std::move(moved);
    EXPECT_STREQ(target.getStream(), "a 1 xb 1 y");
}

TEST(VantleDictionary, AMovedFromDictionaryActsAsEmptyAndCanBeFilledAgain) {
    VantleDictionary source("a 1 x");
    VantleDictionary target(std::move(source));
    // NOLINTBEGIN(bugprone-use-after-move)
    VantleStr text("kept");
    // Every reading call has to work on the moved-from object and treat it as empty; the output of
    // a failed lookup is not checked here.
    EXPECT_TRUE(source.isEmpty());
    EXPECT_FALSE(source.getString("a", text));
    EXPECT_EQ(source.getFields().size(), 0u);
    EXPECT_STREQ(source.getStream(), "");
    EXPECT_EQ(source, VantleDictionary());
    EXPECT_NE(source, target);
    VantleDictionary copy(source);
    EXPECT_TRUE(copy.isEmpty());
    // The first record written after the move starts a new stream, with nothing left of "a 1 x".
    source.setInteger("n", 1);
    EXPECT_STREQ(source.getStream(), "n 1 1");
    // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
