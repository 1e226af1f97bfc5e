/*
 * Pins down three groups of static helpers that need no server or connection: the mapping between
 * method numbers and names, the parsing of decimal sizes, and the recognition of a failure text in
 * a frame buffer. Most expectations sit in tables that a loop walks, so a new case is usually one
 * more row.
 */
#include "remote/VantleFrameInterface.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Method = VantleFrameInterface::Method;

TEST(VantleFrameInterface, MethodsHaveTheirFixedNamesBothWays) {
    // Listed in the order of the enum, since the loop uses the method's number as the index. A
    // method added to the enum needs its name here at the same position.
    const char* names[] = {"ReadFrame",
                           "WriteFrame",
                           "ReadAhead",
                           "NoOp",
                           "PullFile",
                           "PushFile",
                           "ReadStream",
                           "ReadFrameNoAck",
                           "ReadFrameParams",
                           "ReadAheadParams",
                           "ReadFrameParamsNoAck",
                           "ReadAheadRedirect",
                           "InvalidateCache"};
    for (int i = 0; i < VantleFrameInterface::NUM_METHODS; ++i) {
        const Method method = static_cast<Method>(i);
        EXPECT_STREQ(VantleFrameInterface::methodToStr(method), names[i]);
        EXPECT_EQ(VantleFrameInterface::strToMethod(names[i]), method);
    }
    // NUM_METHODS doubles as "no such method": it has no name, and it is what an unknown or null
    // text maps to.
    EXPECT_EQ(VantleFrameInterface::methodToStr(VantleFrameInterface::NUM_METHODS), nullptr);
    // The match is exact: another case, a trailing space or a mere beginning of a name finds
    // nothing.
    for (const char* other : {"readframe", "ReadFrame ", "", "Read"}) {
        EXPECT_EQ(VantleFrameInterface::strToMethod(other), VantleFrameInterface::NUM_METHODS)
            << other;
    }
    EXPECT_EQ(VantleFrameInterface::strToMethod(nullptr), VantleFrameInterface::NUM_METHODS);
}

// The upper bound is that of a signed 64-bit number, although the result is unsigned:
// 9223372036854775807 passes and one more is refused. Leading zeros are harmless however many
// there are, so the limit applies to the value and not to the count of digits.
TEST(VantleFrameInterface, OnlyPlainDecimalSizesWithinSignedRangeAreSizes) {
    struct Case {
        const char* text;
        bool valid;
        std::size_t value;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"007", true, 7},
        {"0000000000000000000000000000000042", true, 42},
        {"9223372036854775807", true, 9223372036854775807u},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"12abc", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a parse that reports success without storing its result
        // is noticed.
        std::size_t value = 12345;
        EXPECT_EQ(VantleFrameInterface::parseSize(c.text, value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The prefix counts only at offset 0. The message is what follows it, up to the first NUL or the
// end of the buffer: "disk error", NUL, "rest" gives "disk error". A buffer that ends inside the
// prefix is no failure.
TEST(VantleFrameInterface, AFastAckFailureIsThePrefixAtTheStartOfTheBuffer) {
    const std::string prefix = VantleFrameInterface::FAST_ACK_ERROR_PREFIX();
    EXPECT_EQ(prefix,
              "Fetcher la vache! An error occurred while reading a frame from the Vantle server:");
    struct Case {
        std::string buffer;
        bool failed;
        std::string message;
    } cases[] = {
        {prefix + "disk error" + '\0' + "rest", true, "disk error"},
        {prefix + "no terminator", true, "no terminator"},
        {prefix, true, ""},
        {"x" + prefix + "disk error", false, ""},
        {prefix.substr(0, 20), false, ""},
        {std::string(4096, '\0'), false, ""},
    };
    for (const Case& c : cases) {
        char message[64] = "untouched";
        EXPECT_EQ(VantleFrameInterface::getFastAckError(c.buffer.data(), c.buffer.size(), message,
                                                        sizeof message),
                  c.failed)
            << c.buffer;
        // The message is compared only for a failure; what the room holds otherwise is left open
        // here.
        if (c.failed) {
            EXPECT_EQ(std::string(message), c.message);
        }
    }
    // A long text is cut to the room given.
    const std::string longFailure = prefix + std::string(100, 'e');
    // Eight bytes take seven characters of the message and the terminating NUL.
    char small[8];
    EXPECT_TRUE(VantleFrameInterface::getFastAckError(longFailure.data(), longFailure.size(), small,
                                                      sizeof small));
    EXPECT_EQ(std::string(small), "eeeeeee");
}

}  // namespace
