/*
 * Pins down how a request is written as fields separated by single blanks, and that the server
 * side can split it into the same fields again. Some cases compare the literal text; others read
 * it back through positionalFields with the number of fields expected. Refused input is compared
 * as the message errorOf returns, which is empty when nothing was thrown.
 */
#include "remote/VantleRequestText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoException.h"
#include "PositionalFields.h"
#include "ProtocolTestSupport.h"

namespace {

using Vantle::CoException;
using Vantle::test::errorOf;
using Vantle::test::positionalFields;

TEST(VantleRequestText, QuotesATextOnlyWhenAFieldCouldNotCarryItPlain) {
    struct Case {
        const char* text;
        const char* field;
    };
    // A blank, a quote or a backslash forces quoting, and inside the quotes the last two are
    // escaped: the four characters c:\x become seven. A tab does not separate fields, so it stays
    // plain.
    const Case cases[] = {
        {"clip1", "clip1"},
        {"clip 1", "\"clip 1\""},
        {"a\"b", "\"a\\\"b\""},
        {"c:\\x", "\"c:\\\\x\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"", ""},
        {"tab\there", "tab\there"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VantleRequestText::field(c.text), c.field) << c.text;
        EXPECT_EQ(VantleRequestText().add(c.text).str(), c.field) << c.text;
    }
    EXPECT_EQ(VantleRequestText::field(nullptr), "");
}

TEST(VantleRequestText, EveryTextReachesTheServerAsTheOneFieldItWasGiven) {
    // None of these may end with a backslash, because another field follows each of them.
    const std::vector<std::string> texts = {"plain", "with blank", "q\"uote", "back\\slash",
                                            "",      "\"quoted\"", "a,b",     "tail\\ \"x\""};
    VantleRequestText request;
    for (const std::string& text : texts)
        request.add(text);
    request.add(42);
    std::vector<std::string> expected = texts;
    expected.push_back("42");
    EXPECT_EQ(positionalFields(request.str(), expected.size()), expected) << request.str();
}

TEST(VantleRequestText, QuotedFieldsAndListsAsTheMethodsWriteThem) {
    VantleRequestText text;
    text.addQuoted("h1").add(2).addQuoted("h2").add(4).addQuotedCommaList({"/a", "/b"}, "path");
    EXPECT_EQ(text.str(), "\"h1\" 2 \"h2\" 4 \"/a\",\"/b\"");

    VantleRequestText paths;
    paths.add("clip").addCommaList({"/m/1.dpx", "/m/2.dpx"}, "path").add("host");
    EXPECT_EQ(paths.str(), "clip /m/1.dpx,/m/2.dpx host");
    VantleRequestText blanks;
    // One path with a blank must not split the list: it still reads back as one field, so "host"
    // stays third.
    blanks.add("clip").addCommaList({"/m/a b.dpx", "/m/c.dpx"}, "path").add("host");
    EXPECT_EQ(positionalFields(blanks.str(), 3),
              (std::vector<std::string>{"clip", "/m/a b.dpx,/m/c.dpx", "host"}));

    // Null leaves the field empty, while an empty text is written as a pair of quotes.
    EXPECT_EQ(VantleRequestText().add("n").addQuoted(nullptr).str(), "n ");
    EXPECT_EQ(VantleRequestText().add("n").addQuoted("").str(), "n \"\"");
    // An empty field keeps its separator, hence two blanks; with one, the 1 would read as the
    // second field.
    EXPECT_EQ(VantleRequestText().add("a").add("").add(1).str(), "a  1");
    EXPECT_EQ(VantleRequestText().add("a").addCommaList({}, "path").add(1).str(), "a  1");
    EXPECT_EQ(VantleRequestText().add("a").addFields("1 2 \"m\"").str(), "a 1 2 \"m\"");
}

TEST(VantleRequestText, RefusesTextsThatWouldShiftTheFieldsAfterThem) {
    // The comma separates list elements, so this single path would read back as two.
    EXPECT_EQ(errorOf([] { VantleRequestText().add("x").addCommaList({"/a,b"}, "path"); }),
              "Invalid path: '/a,b' holds a comma");
    EXPECT_EQ(errorOf([] {
                  VantleRequestText().addQuotedCommaList({"/a", "c,d"}, "path");
              }),
              "Invalid path: 'c,d' holds a comma");
    // Before another field, the closing quote of a text ending with a backslash would
    // read as an escaped one.
    EXPECT_EQ(errorOf([] { VantleRequestText().add("id\\ x\\").add(1); }),
              "Invalid parameter: 'id\\ x\\' ends with a backslash");
    // Here the next list element, not a further field, follows the closing quote.
    EXPECT_EQ(errorOf([] {
                  VantleRequestText().addQuotedCommaList({"c:\\", "d:\\"}, "path");
              }),
              "Invalid parameter: 'c:\\' ends with a backslash");
    // As the last field it reads back whole.
    VantleRequestText last;
    EXPECT_EQ(errorOf([&] { last.add(1).addQuotedCommaList({"/a", "c:\\"}, "path"); }), "");
    EXPECT_EQ(positionalFields(last.str(), 2), (std::vector<std::string>{"1", "/a,c:\\"}));
    VantleRequestText alone;
    alone.add("x\\");
    EXPECT_EQ(positionalFields(alone.str(), 1), (std::vector<std::string>{"x\\"}));
}

}  // namespace
