/*
 * Checks that an event owns a node ID, a type and a dictionary of details, compares by all three,
 * and carries them through copies and out to a handler. The tests build their events from literals
 * through eventOf, except the first, which moves named parts in so that it can look at the sources
 * afterwards.
 */
#include "Vantle/VantleNodeEvent.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The type is a VantleStr, not a character pointer, so that a case can pass text with a null byte
// inside it.
VantleNodeEvent eventOf(const char* id, VantleStr type, const char* details) {
    return VantleNodeEvent(VantleNodeId(id), std::move(type), VantleDictionary(details));
}

TEST(VantleNodeEvent, TakesItsPartsAndLeavesTheSourcesEmpty) {
    VantleNodeId id("0000a3.1");
    VantleStr type("Changed");
    VantleDictionary details("Field 4 Name");
    const VantleNodeEvent event(std::move(id), std::move(type), std::move(details));
    EXPECT_STREQ(event.getNodeId().id(), "0000a3.1");
    EXPECT_EQ(event.getType(), "Changed");
    EXPECT_STREQ(event.getDetails().getStream(), "Field 4 Name");
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_STREQ(id.id(), "");
    EXPECT_TRUE(type.isEmpty());
    EXPECT_TRUE(details.isEmpty());
    // NOLINTEND(bugprone-use-after-move)
}

TEST(VantleNodeEvent, EventsAreEqualWhenIdTypeAndDetailsAre) {
    struct Case {
        VantleNodeEvent other;
        bool equal;
    };
    const VantleNodeEvent event = eventOf("n1", "Changed", "a 1 xb 1 y");
    // Details are written as key, value length, value: "a 1 xb 1 y" holds a=x and b=y. The second
    // case has the same pairs in another order and must still be equal. The last type is 9 bytes
    // long and matches "Changed" up to its null byte, so a comparison that stopped there would
    // wrongly call the events equal.
    const Case cases[] = {
        {eventOf("n1", "Changed", "a 1 xb 1 y"), true},
        {eventOf("n1", "Changed", "b 1 ya 1 x"), true},
        {eventOf("n1", "Changed", "a 1 xb 1 z"), false},
        {eventOf("n1", "Changed", ""), false},
        {eventOf("n2", "Changed", "a 1 xb 1 y"), false},
        {eventOf("n1", "Deleted", "a 1 xb 1 y"), false},
        {eventOf("n1", VantleStr("Changed\0x", 9), "a 1 xb 1 y"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(event == c.other, c.equal)
            << c.other.getNodeId().id() << " " << c.other.getDetails().getStream();
        EXPECT_EQ(event != c.other, !c.equal);
    }
}

TEST(VantleNodeEvent, CopiesCarryAllThreeParts) {
    const VantleNodeEvent event = eventOf("n1", "Changed", "a 1 x");
    std::vector<VantleNodeEvent> queue;
    queue.push_back(event);
    // The argument refers into the vector that may be reallocating, so the event is copied from an
    // element about to move.
    queue.push_back(queue.front());
    EXPECT_EQ(queue.back(), event);
    EXPECT_STREQ(queue.back().getDetails().getStream(), "a 1 x");
}

TEST(VantleNodeEvent, HandlersReceiveTheEventsTheyAreGiven) {
    struct Recorder : VantleNodeEvent::Handler {
        void notify(const VantleNodeEvent& event) override { seen.push_back(event); }
        std::vector<VantleNodeEvent> seen;
    };
    Recorder recorder;
    VantleNodeEvent::Handler& handler = recorder;
    // The event is a temporary that ends with this statement, so the recorder has to keep a copy.
    handler.notify(eventOf("n1", "Created", ""));
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].getType(), "Created");
}

}  // namespace
