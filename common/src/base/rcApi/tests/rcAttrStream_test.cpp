#include "rcAttrStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CoString.h"

namespace Vantle {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

Records recordsOf(const rcAttrStream& stream) {
    rcAttrStream::ConstIterator it(stream);
    Records records;
    unsigned nameOffset, nameLength, valueOffset, valueLength;
    while (it.next(nameOffset, nameLength, valueOffset, valueLength)) {
        records.emplace_back(it.text().substr(nameOffset, nameLength),
                             it.text().substr(valueOffset, valueLength));
    }
    return records;
}

TEST(rcAttrStream, WritersProduceTheExactText) {
    rcAttrStream s;
    s.addStringValue("User", "ann");
    s.addIntValue("Id", 7);
    EXPECT_EQ(s.str(), "User 3 annId 1 7");

    rcAttrStream typed;
    typed.addIntValue("i", -12);
    typed.addUInt32Value("u", 255);
    typed.addUInt64Value("l", 0x123456789abULL);
    typed.addBoolValue("b", true);
    typed.addFloatValue("f", 0.5f);
    typed.addStringValue("v", "with blank\nand line feed");
    typed.addStringValue("e", "");
    EXPECT_EQ(typed.str(),
              "i 3 -12u 4 0xffl 13 0x123456789abb 1 1f 3 0.5v 24 with blank\nand line feede 0 ");
}

TEST(rcAttrStream, RewritingANameBlanksTheOldRecord) {
    rcAttrStream s;
    s.addIntValue("x", 1);
    s.addIntValue("x", 22);
    // The old name becomes as many blanks as it had characters.
    EXPECT_EQ(s.str(), "  1 1x 2 22");
    EXPECT_EQ(rcAttrStream::ConstIterator(s).getSize(), 1u);
    int x = 0;
    EXPECT_TRUE(s.getIntValue("x", x));
    EXPECT_EQ(x, 22);

    // A record under the empty name reads as removed.
    s.addStringValue("", "hidden");
    EXPECT_EQ(recordsOf(s), (Records{{"x", "22"}}));
}

TEST(rcAttrStream, ReadsRecordsOfReceivedTexts) {
    const struct {
        const char* text;
        Records records;
    } cases[] = {
        {"", {}},
        {"a 0 ", {{"a", ""}}},
        {"a 5 ab", {{"a", "ab"}}},  // value runs past the end
        {"a 5 ab", {{"a", "ab"}}},
        {"a -5 xyz", {}},                        // parse error, never a loop
        {"a 1 xb 99999999999 y", {{"a", "x"}}},  // length beyond int: parse error
        {"a 1 xb 2", {{"a", "x"}}},              // no blank after the length
        {"a 1 xtrailing", {{"a", "x"}}},         // no blank: normal end
        {"a    3 v v", {{"a", "v v"}}},          // blanks before the length skipped
        {"   1 xb 1 y", {{"b", "y"}}},           // removed record skipped
        {"n 3 a b", {{"n", "a b"}}},             // blanks inside the value
        {"a 2 \n\nb 1 \t", {{"a", "\n\n"}, {"b", "\t"}}},
        {"a 1 xa 1 y", {{"a", "x"}, {"a", "y"}}},  // duplicates from outside
        {"a b", {}},
    };
    for (const auto& c : cases) {
        const rcAttrStream s(c.text);
        EXPECT_EQ(recordsOf(s), c.records) << c.text;
        EXPECT_EQ(s.isEmpty(), c.records.empty()) << c.text;
        EXPECT_EQ(rcAttrStream::ConstIterator(s).getSize(), c.records.size()) << c.text;
    }
}

TEST(rcAttrStream, TypedReadersConvertTheValue) {
    rcAttrStream s(
        "a 0 i 3 -42u 10 4294967298h 4 0xffH 10 0x1234abcdc 3 300y 3 YESn 2 nof 3 2.5"
        "g 3 abc");
    int i = 99;
    EXPECT_TRUE(s.getIntValue("a", i));  // the empty value reads as 0
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(s.getIntValue("i", i));
    EXPECT_EQ(i, -42);
    unsigned u = 0;
    EXPECT_TRUE(s.getUIntValue("u", u));
    EXPECT_EQ(u, 2u);  // decimal, cut to 32 bits
    EXPECT_TRUE(s.getUInt32Value("h", u));
    EXPECT_EQ(u, 255u);
    unsigned long long ull = 0;
    EXPECT_TRUE(s.getUInt64Value("H", ull));
    EXPECT_EQ(ull, 0x1234abcdULL);
    unsigned char uc = 0;
    EXPECT_TRUE(s.getUCharValue("c", uc));
    EXPECT_EQ(uc, 44);  // 300 cut to 8 bits
    bool b = false;
    EXPECT_TRUE(s.getBoolValue("y", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(s.getBoolValue("n", b));
    EXPECT_FALSE(b);
    float f = 0;
    EXPECT_TRUE(s.getFloatValue("f", f));
    EXPECT_EQ(f, 2.5f);
    EXPECT_TRUE(s.getFloatValue("g", f));  // present but no number: still true
    EXPECT_EQ(f, 0.0f);

    // Absent or null names leave the output alone.
    i = 5;
    EXPECT_FALSE(s.getIntValue("missing", i));
    EXPECT_FALSE(s.getIntValue(nullptr, i));
    EXPECT_EQ(i, 5);
    std::string text = "untouched";
    EXPECT_FALSE(s.getStringValue("missing", text));
    EXPECT_EQ(text, "untouched");
}

TEST(rcAttrStream, NumericReadersSeeOnlyTheFirst63Bytes) {
    rcAttrStream s;
    s.addStringValue("long", (std::string(62, '0') + "12").c_str());
    s.addStringValue("huge", "99999999999999999999999");
    int i = -1;
    EXPECT_TRUE(s.getIntValue("long", i));
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(s.getIntValue("huge", i));
    EXPECT_EQ(i, 2147483647);
}

TEST(rcAttrStream, StringReadersCopyTheWholeOrACutValue) {
    rcAttrStream s(std::string("name 5 hellonul 3 a\0b", 21));
    std::string text;
    EXPECT_TRUE(s.getStringValue("nul", text));
    EXPECT_EQ(text, std::string("a\0b", 3));
    CoString co;
    EXPECT_TRUE(s.getStringValue("name", co));
    EXPECT_STREQ(co.c_str(), "hello");

    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    EXPECT_TRUE(s.getStringValue("name", buffer, 3));
    EXPECT_EQ(std::string(buffer, 4), std::string("he\0z", 4));
    EXPECT_TRUE(s.getStringValue("name", buffer, 8));
    EXPECT_STREQ(buffer, "hello");
    EXPECT_DEATH(s.getStringValue("name", buffer, 0), "size >= 1");
}

TEST(rcAttrStream, LookUpIsCircularAndKeepsItsPositionOnFailure) {
    rcAttrStream s("A 1 1B 1 2C 1 3");
    std::string v;
    for (const auto& [name, value] : {std::pair{"C", "3"}, {"A", "1"}, {"B", "2"}}) {
        EXPECT_TRUE(s.getStringValue(name, v)) << name;
        EXPECT_EQ(v, value);
    }

    rcAttrStream::ConstIterator it(s);
    unsigned offset = 0, length = 0;
    ASSERT_TRUE(it.find("B", offset, length));
    EXPECT_EQ(it.text().substr(offset, length), "2");
    EXPECT_FALSE(it.find("D", offset, length));
    EXPECT_EQ(it.getSize(), 3u);  // counting does not move the read position either
    unsigned nameOffset, nameLength;
    ASSERT_TRUE(it.next(nameOffset, nameLength, offset, length));  // still right after B
    EXPECT_EQ(it.text().substr(nameOffset, nameLength), "C");

    // With duplicates, successive look-ups alternate between the copies.
    rcAttrStream dup("a 1 xb 1 ya 1 z");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        dup.getStringValue("a", v);
        seen.push_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "z", "x"}));
}

// A look-up in a text where it lies finds what a stream of that text finds, one look-up
// after another, duplicates, removed and malformed records included.
TEST(rcAttrStream, LookUpInPlaceFindsWhatAStreamOfTheTextFinds) {
    const std::string texts[] = {"A 1 1B 1 2C 1 3", "a 1 xb 1 ya 1 z", "  1 xa 1 yb 2 zz",
                                 "a 1 xb 9 y", "a 1 xb"};
    const char* names[] = {"b", "a", "a", "c", "b", "a", "a", nullptr, "A", "C"};
    for (const std::string& text : texts) {
        const rcAttrStream stream(text);
        uint32_t readPos = 0;
        // The text is not a C text of its own: what follows it is no part of it.
        const std::string padded = text + "c 1 w";
        const std::string_view view(padded.data(), text.size());
        for (const char* name : names) {
            std::string streamValue;
            const bool inStream = stream.getStringValue(name, streamValue);
            std::string_view value;
            EXPECT_EQ(rcAttrStream::findValue(view, readPos, name, value), inStream)
                << text << " " << (name != nullptr ? name : "(null)");
            if (inStream) {
                EXPECT_EQ(value, streamValue) << text << " " << name;
            }
        }
    }
}

TEST(rcAttrStream, IteratorRemovesTheFirstLiveRecord) {
    rcAttrStream s("a 1 xb 1 ya 1 z");
    rcAttrStream::Iterator it(s);
    it.remove("a");
    EXPECT_EQ(s.str(), "  1 xb 1 ya 1 z");
    it.remove("missing");
    EXPECT_EQ(s.str(), "  1 xb 1 ya 1 z");
    std::string v;
    EXPECT_TRUE(s.getStringValue("a", v));
    EXPECT_EQ(v, "z");
    EXPECT_EQ(it.text(), s.str());  // the iterator sees the new text
    EXPECT_EQ(it.getSize(), 2u);
    // A length is read inside its own field only: the blanks that removal writes after
    // a field holding just a tab must not let the digits behind them become its length.
    rcAttrStream tricky(" \t x 9 123456789y 1 z");
    EXPECT_EQ(recordsOf(tricky), (Records{{"x", "123456789"}, {"y", "z"}}));
    rcAttrStream::Iterator(tricky).remove("x");
    EXPECT_EQ(recordsOf(tricky), (Records{{"y", "z"}}));
}

TEST(rcAttrStream, EqualityIgnoresOrderAndRemovedRecords) {
    const struct {
        const char* left;
        const char* right;
        bool equal;
    } cases[] = {
        {"a 1 xb 1 y", "b 1 ya 1 x", true},  {"a 1 xb 1 y", " 1 qa 1 xb 1 y", true},
        {"a 1 xb 1 y", "a 1 xb 1 z", false}, {"a 1 x", "a 1 xb 1 y", false},
        {"a 1 x", "a 2 xx", false},          {"", "   1 x", true},
        {"bad -1 ", "bad -1 ", true},  // byte-identical
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rcAttrStream(c.left) == rcAttrStream(c.right), c.equal) << c.left << c.right;
        EXPECT_EQ(rcAttrStream(c.right) == rcAttrStream(c.left), c.equal) << c.left << c.right;
    }
}

TEST(rcAttrStream, PrettyStringCutsLongValuesAndFlattensLines) {
    const struct {
        const char* text;
        int width;
        const char* pretty;
    } cases[] = {
        {"name 4 abcd", 3, "name='...'"},
        {"n 3 abc", 3, "n='abc'"},
        {"n 3 abc", 0, "n='abc'"},  // raised to 3
        {"a 3 x\ny", 10, "a='x y'"},
        {"a 2 \r\tb 6 abcdef", 5, "a='  ' b='ab...'"},
        {"", 10, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rcAttrStream(c.text).toPrettyString(c.width), c.pretty) << c.text;
}

TEST(rcAttrStream, MalformedRecordsAreReportedAndDumpsShowLiveRecords) {
    const test::ChildResult malformed = test::runInChild([] {
        rcAttrStream("a 1 xb -5 yyy").isEmpty();       // the first record reads fine
        rcAttrStream("a -5 xyz").isEmpty();            // reported
        rcAttrStream("a 1 xtrailing text").isEmpty();  // a normal end
        return 0;
    });
    EXPECT_EQ(malformed.err, "Error parsing attribute stream.\n");

    const test::ChildResult dumped = test::runInChild([] {
        rcAttrStream s("  1 xname 5 v\tl u");
        s.dump();
        s.prettyDump(3);
        return 0;
    });
    EXPECT_EQ(dumped.out,
              "Attribute Stream Dump\n'name': 'v\tl u'\nAttribute Stream Dump Done\n"
              "Attribute Stream Pretty Dump\nname='...'\nAttribute Stream Pretty Dump Done\n");
}

TEST(rcAttrStream, NameWithABlankStopsTheProgram) {
    rcAttrStream s;
    EXPECT_DEATH(s.addStringValue("bad name", "v"),
                 "Illegal character: ' ' in attribute 'bad name'\\.");
    EXPECT_DEATH(s.addStringValue(nullptr, "v"), "attr != 0");
    EXPECT_DEATH(s.addStringValue("n", nullptr), "v != 0");
}

// A global locale whose decimal separator is a comma, as a host program may set.
class CommaDecimal : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
};

TEST(rcAttrStream, FloatsUseAPointWhateverTheLocale) {
    const std::locale previous = std::locale::global(std::locale(std::locale(), new CommaDecimal));
    rcAttrStream s;
    s.addFloatValue("f", 0.5f);
    float f = 0;
    const bool found = s.getFloatValue("f", f);
    std::locale::global(previous);
    EXPECT_EQ(s.str(), "f 3 0.5");
    EXPECT_TRUE(found);
    EXPECT_EQ(f, 0.5f);
}

}  // namespace
}  // namespace Vantle
