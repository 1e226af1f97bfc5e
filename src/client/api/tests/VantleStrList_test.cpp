/*
 * Checks what the string list stores, how its size changes and who owns the texts after a copy or
 * move. Most expected values come from listOf and are compared with the list's own equality, so
 * these tests rest on push_back and operator==, which are also tested on their own.
 */
#include "Vantle/VantleStrList.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {

VantleStrList listOf(std::initializer_list<const char*> texts) {
    VantleStrList list;
    for (const char* text : texts)
        list.push_back(text);
    return list;
}

TEST(VantleStrList, PushBackCopiesTextsAndNullIsEmpty) {
    char text[] = "abc";
    VantleStrList list;
    list.push_back(text);
    list.push_back(nullptr);
    // Changing the caller's array afterwards shows whether the list kept its own copy or just the
    // pointer.
    text[0] = 'x';
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0], "abc");
    EXPECT_STREQ(list.getStr(1), "");
}

TEST(VantleStrList, ResizeGrowsWithEmptyTextsAndDropsFromTheEnd) {
    VantleStrList list = listOf({"a", "b", "c"});
    list.resize(5);
    EXPECT_EQ(list, listOf({"a", "b", "c", "", ""}));
    list.resize(1);
    EXPECT_EQ(list, listOf({"a"}));
    list.reserve(10);
    EXPECT_EQ(list.size(), 1u);
    list.resize(0);
    EXPECT_EQ(list.size(), 0u);
}

TEST(VantleStrList, EqualityNeedsTheSameTextsInTheSameOrder) {
    EXPECT_EQ(listOf({"a", "b"}), listOf({"a", "b"}));
    EXPECT_NE(listOf({"a", "b"}), listOf({"b", "a"}));
    // The first texts match, so only the size differs: an empty text still counts as an element.
    EXPECT_NE(listOf({"a"}), listOf({"a", ""}));
    EXPECT_EQ(VantleStrList(), listOf({}));
}

TEST(VantleStrList, CopiesAreDeepAndMovesTakeTheTexts) {
    VantleStrList original = listOf({"a", "b"});
    VantleStrList copy(original);
    original.push_back("c");
    EXPECT_EQ(copy, listOf({"a", "b"}));
    copy = original;
    EXPECT_EQ(copy, original);

    VantleStrList moved(std::move(original));
    EXPECT_EQ(moved, listOf({"a", "b", "c"}));
    // A moved-from list can take another list's texts, and meanwhile acts as empty.
    EXPECT_EQ(original.size(), 0u);  // NOLINT(bugprone-use-after-move)
    original = std::move(copy);
    EXPECT_EQ(original, listOf({"a", "b", "c"}));
}

TEST(VantleStrListDeathTest, IndexAtSizeEndsTheProgram) {
    const VantleStrList list = listOf({"a"});
    // Index 1 is the smallest invalid one for a single text. The pattern is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(list.getStr(1), "index < size\\(\\)");
    EXPECT_DEATH(list[7], "index < size\\(\\)");
}

}  // namespace
