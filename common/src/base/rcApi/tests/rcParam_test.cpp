/*
 * Checks how a parameter list turns one text into typed values and back. A null-terminated table
 * of type and name pairs tells rcParam::Array which parameters to create, and the text is then cut
 * into fields that fill them in order. Further tests drive single parameters through their text
 * and typed accessors, compare the type objects that create them, and take strings through quoting
 * and unquoting.
 */
#include "rcParam.h"

#include <gtest/gtest.h>

#include <string>

namespace Vantle {
namespace {

// Lets a table hold an integer parameter: the array gets its rcParamInt from create().
class IntType : public rcParam::Type {
public:
    std::unique_ptr<rcParam> create() const override { return std::make_unique<rcParamInt>(); }
    const char* getName() const override { return "int"; }
};

// The table below stores this object's address, so it must outlive every array built from that
// table.
const IntType kIntType;

// The entry with two null pointers ends each table; no length is passed along with it.
const rcParam::Info kOneString[] = {{&rcParamString::getType(), "a"}, {nullptr, nullptr}};
const rcParam::Info kTwoStrings[] = {
    {&rcParamString::getType(), "a"}, {&rcParamString::getType(), "b"}, {nullptr, nullptr}};
const rcParam::Info kThreeStrings[] = {{&rcParamString::getType(), "a"},
                                       {&rcParamString::getType(), "b"},
                                       {&rcParamString::getType(), "c"},
                                       {nullptr, nullptr}};
const rcParam::Info kStringAndInt[] = {
    {&rcParamString::getType(), "s"}, {&kIntType, "i"}, {nullptr, nullptr}};

// Returns one string per table entry, not per field found in the text, so missing fields show up
// as empty strings and extra ones do not appear.
std::vector<std::string> split(const rcParam::Info* list, const char* text) {
    rcParam::Array array(list, text);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < array.size(); ++i)
        fields.push_back(array[i].stringValue());
    return fields;
}

using Fields = std::vector<std::string>;

TEST(rcParamArray, SplitsFieldsOnBlanksOutsideQuotes) {
    const struct {
        const rcParam::Info* list;
        const char* text;
        Fields expected;
    } cases[] = {
        {kTwoStrings, "a \"b c\" d", {"a", "b c"}},        // extra field ignored
        {kOneString, "a \"b c\" d", {"a \"b c\" d"}},      // one parameter takes it whole
        {kTwoStrings, "x", {"x", ""}},                     // second keeps its initial value
        {kThreeStrings, "a  b", {"a", "", "b"}},           // two blanks: an empty field
        {kTwoStrings, "\"a\\\" b\" c", {"a\\\" b", "c"}},  // escaped quote kept with its backslash
        {kTwoStrings, "\"unterminated quote", {"unterminated quote", ""}},
        {kTwoStrings, "", {"", ""}},
        {kTwoStrings, nullptr, {"", ""}},
        {kThreeStrings, "a\"b\"c d", {"abc", "d", ""}},
    };
    // In the last case the quotes inside a word vanish without ending the field: a"b"c d gives
    // abc, then d, and the third parameter stays empty.
    for (const auto& c : cases)
        EXPECT_EQ(split(c.list, c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(rcParamArray, MakesOneParameterPerEntryOfItsType) {
    rcParam::Array array(kStringAndInt, "name 42");
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0].stringValue(), "name");
    // Gives 42 only because the entry's type made an integer parameter; a string parameter would
    // answer 0.
    EXPECT_EQ(array[1].intValue(), 42);

    const rcParam::Info empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(rcParam::Array(empty, "ignored").size(), 0u);
    // The index check must abort with this text on stderr. The text is matched as a regular
    // expression, so the dot stands for any character and the parentheses are an empty group.
    EXPECT_DEATH(rcParam::Array(empty, "")[0], "i < _params.size()");
}

TEST(rcParam, TypedParametersReadAndWriteTheirTexts) {
    rcParamInt i;
    // Leading blanks are skipped and reading stops at the x. The text read back is made from the
    // number, so neither survives.
    i.setStringValue("  -17xyz");
    EXPECT_EQ(i.intValue(), -17);
    EXPECT_EQ(i.stringValue(), "-17");
    i.setStringValue("99999999999999999999");  // clamped, not undefined
    EXPECT_EQ(i.intValue(), 2147483647);
    // A null text resets the value: the clamped maximum from the step before becomes 0.
    i.setStringValue(static_cast<const char*>(nullptr));
    EXPECT_EQ(i.intValue(), 0);

    rcParamLong l;
    // Nine billion does not fit in 32 bits, so this fails if the value passes through an int.
    l.setStringValue(std::string("9000000000"));
    EXPECT_EQ(l.longValue(), 9000000000L);
    EXPECT_EQ(l.stringValue(), "9000000000");

    rcParamFloat f;
    // 0.5 and 2.25 are exact in binary, which makes the plain equality checks reliable. The text
    // has six decimals.
    f.setFloatValue(0.5f);
    EXPECT_EQ(f.stringValue(), "0.500000");
    f.setStringValue("2.25");
    EXPECT_EQ(f.floatValue(), 2.25f);

    rcParamBool b;
    b.setStringValue("yes");
    EXPECT_TRUE(b.boolValue());
    EXPECT_EQ(b.stringValue(), "true");
    // The value was true just before, so an unrecognised text sets false and does not leave the
    // old value.
    b.setStringValue("2");
    EXPECT_EQ(b.stringValue(), "false");

    rcParamString s;
    s.setStringValue(std::string("with blank"));
    EXPECT_EQ(s.stringValue(), "with blank");
    EXPECT_EQ(s.intValue(), 0);  // the base's defaults
    EXPECT_FALSE(s.boolValue());

    rcParamVoid v;
    v.setStringValue("ignored");
    EXPECT_EQ(v.stringValue(), "");
}

TEST(rcParam, TypeObjectsNameAndMakeTheirClass) {
    EXPECT_STREQ(rcParamString::getType().getName(), "const char *");
    EXPECT_STREQ(rcParamVoid::getType().getName(), "void");
    // Repeated calls return the same object, so its address can identify the type.
    EXPECT_EQ(&rcParamString::getType(), &rcParamString::getType());
    // The temporary owner returned by create() lives until the end of the full expression, so the
    // cast still sees a live object.
    EXPECT_NE(dynamic_cast<rcParamString*>(rcParamString::getType().create().get()), nullptr);
    EXPECT_NE(dynamic_cast<rcParamVoid*>(rcParamVoid::getType().create().get()), nullptr);
}

TEST(rcParamQuoting, QuotesAndUnquotesAnId) {
    const struct {
        const char* raw;
        const char* quoted;
    } cases[] = {
        {"a \"b\"\\c", "\"a \\\"b\\\"\\\\c\""},  // seven characters give twelve
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\\", "\"\\\\\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rcParamStringToEscapedString(c.raw), c.quoted);
        EXPECT_EQ(rcParamEscapedStringToString(c.quoted), c.raw);
    }
    // Seven characters, plus a backslash for each of the two quotes and the backslash, plus the
    // two enclosing quotes: 7 + 3 + 2 = 12.
    EXPECT_EQ(std::string(rcParamStringToEscapedString("a \"b\"\\c")).size(), 12u);
    // Null gives an empty text, unlike an empty string, which gives a pair of quotes.
    EXPECT_EQ(rcParamStringToEscapedString(nullptr), "");
    EXPECT_EQ(rcParamEscapedStringToString(nullptr), "");
    // Quotes inside are kept; a backslash at the very end stays.
    EXPECT_EQ(rcParamEscapedStringToString("a\"b"), "a\"b");
    EXPECT_EQ(rcParamEscapedStringToString("ab\\"), "ab\\");
    // A single quote is both the first and the last character; it is removed once and leaves
    // nothing.
    EXPECT_EQ(rcParamEscapedStringToString("\""), "");
}

}  // namespace
}  // namespace Vantle
