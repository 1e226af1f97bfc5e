/*
 * Checks that a frame ID gives back the text it was made from or last set to, and that a null text
 * reads back as "" rather than as a null pointer.
 */
#include "Vantle/VantleFrameId.h"

#include <gtest/gtest.h>

namespace {

TEST(VantleFrameId, NullAndEmptyTextsGiveTheEmptyId) {
    EXPECT_STREQ(VantleFrameId(nullptr).id(), "");
    EXPECT_STREQ(VantleFrameId("").id(), "");
    VantleFrameId frame("f1");
    frame.setId(nullptr);
    EXPECT_STREQ(frame.id(), "");
}

TEST(VantleFrameId, IdsFromTextsAndStringsCarryTheSameText) {
    EXPECT_STREQ(VantleFrameId(VantleStr("frame 7")).id(), "frame 7");
    VantleFrameId frame("old");
    frame.setId("new");
    EXPECT_STREQ(frame.id(), "new");
}

}  // namespace
