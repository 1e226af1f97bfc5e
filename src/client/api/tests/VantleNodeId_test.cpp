/*
 * Covers how a node id treats null and empty texts, compares and orders, and keeps its own text
 * when the id it was copied from is changed.
 */
#include "Vantle/VantleNodeId.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

TEST(VantleNodeId, NullAndEmptyTextsGiveTheEmptyId) {
    EXPECT_STREQ(VantleNodeId(nullptr).id(), "");
    EXPECT_STREQ(VantleNodeId("").id(), "");
    EXPECT_STREQ(VantleNodeId().id(), "");
    VantleNodeId id("n1");
    id.setId(nullptr);
    EXPECT_STREQ(id.id(), "");
}

TEST(VantleNodeId, IdsFromTextsAndStringsCarryTheSameText) {
    EXPECT_STREQ(VantleNodeId(VantleStr("0000a3.1")).id(), "0000a3.1");
    VantleNodeId id("old");
    id.setId("new");
    EXPECT_STREQ(id.id(), "new");
    EXPECT_EQ(VantleNodeId("a"), VantleNodeId(VantleStr("a")));
}

TEST(VantleNodeId, IdsOrderAsCTextsAndServeAsMapKeys) {
    EXPECT_LT(VantleNodeId("a"), VantleNodeId("b"));
    EXPECT_LT(VantleNodeId(""), VantleNodeId("a"));
    EXPECT_LT(VantleNodeId("ab"), VantleNodeId("abc"));
    EXPECT_FALSE(VantleNodeId("b") < VantleNodeId("a"));
    EXPECT_NE(VantleNodeId("a"), VantleNodeId("b"));

    // Keys go in as c, a, b and must come out as a, b, c, so the values read 1, 2, 3. A map that
    // compared addresses instead of texts would give no such fixed order.
    std::map<VantleNodeId, int> byId{{"c", 3}, {"a", 1}, {"b", 2}};
    int expected = 1;
    for (const auto& [id, value] : byId)
        EXPECT_EQ(value, expected++) << id.id();
}

TEST(VantleNodeId, CopiesAreIndependent) {
    VantleNodeId original("n1");
    VantleNodeId copy(original);
    original.setId("n2");
    EXPECT_STREQ(copy.id(), "n1");
    // The move comes after setId, so it must carry "n2"; the earlier copy still holds "n1".
    VantleNodeId moved(std::move(original));
    EXPECT_STREQ(moved.id(), "n2");
}

}  // namespace
