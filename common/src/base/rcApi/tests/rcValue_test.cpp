/*
 * Checks rcValue's escaping in both directions and its text buffer's capacity across clears.
 * fromWire feeds the unescaper one character at a time and fromRaw sets the text directly, so
 * neither direction is tested through the other. One table of raw and wire pairs drives both.
 */
#include "rcValue.h"

#include <gtest/gtest.h>

#include <string>

namespace Vantle {
namespace {

rcValue fromWire(const std::string& wire) {
    rcValue value;
    for (char c : wire)
        value.appendEscapedChar(c);
    return value;
}

rcValue fromRaw(const std::string& raw) {
    rcValue value;
    value.text().setValue(raw);
    return value;
}

TEST(rcValue, ClearingAfterAHugeValueGivesItsBufferBack) {
    rcValue value = fromRaw(std::string(1 << 20, 'v'));
    value.clear();
    EXPECT_LT(value.text().capacity(), 1u << 16);
    EXPECT_EQ(value.str(), "");

    // An ordinary value keeps its buffer from line to line.
    value.text().setValue(std::string(1000, 'v'));
    const std::size_t capacity = value.text().capacity();
    value.clear();
    EXPECT_EQ(value.text().capacity(), capacity);
}

TEST(rcValue, EscapesLineFeedTabAndBackslashOnly) {
    const struct {
        std::string raw;
        std::string wire;
    } cases[] = {
        {"", ""},
        {"a\tb\n\\", "a\\tb\\n\\\\"},
        {"plain text with blanks", "plain text with blanks"},
        {"cr\r stays", "cr\r stays"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"\n\n", "\\n\\n"},
    };
    // The zero-byte row gives its length, 8, because a string built from the bare literal would
    // end at "nul".
    for (const auto& c : cases) {
        EXPECT_EQ(fromRaw(c.raw).escapedValue(), c.wire) << c.raw;
        EXPECT_EQ(fromWire(c.wire).str(), c.raw) << c.raw;
        EXPECT_EQ(c.wire.find('\n'), std::string::npos);
    }
}

TEST(rcValue, UnescapingKeepsUnknownEscapesAndDropsATrailingBackslash) {
    EXPECT_EQ(fromWire("a\\xb").str(), "axb");
    EXPECT_EQ(fromWire("a\\").str(), "a");
    // Of three backslashes the first two make one; the third waits for a next character that never
    // comes and adds nothing.
    EXPECT_EQ(fromWire("\\\\\\").str(), "\\");

    // clear forgets a pending backslash.
    rcValue value = fromWire("x\\");
    value.clear();
    value.appendEscapedChar('n');
    EXPECT_EQ(value.str(), "n");
}

}  // namespace
}  // namespace Vantle
