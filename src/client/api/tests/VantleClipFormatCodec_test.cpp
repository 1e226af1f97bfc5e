/*
 * Checks the two text forms of a clip format, a keyed attribute stream and a line of positional
 * fields, by writing known formats, reading texts back and comparing the result field by field
 * through describe(). Reader cases start from a format filled with marker values, so a field the
 * reader skips, or one changed by a failed read, shows in the comparison. Errors are compared by
 * their exact text, which makes the wording part of what is held fixed. The attribute form carries
 * the colour space, while the positional form drops it and quotes the metadata.
 */
#include "types/VantleClipFormatCodec.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

#include "ClipFormatTestSupport.h"
#include "CoException.h"
#include "rcParam.h"

namespace {

using Vantle::CoException;
using Vantle::rcAttrStream;
using Vantle::test::describe;
using CF = VantleClipFormat;

CF hdFormat() {
    // The quotes inside the metadata make the two forms differ: the attribute form carries them as
    // they are, the positional one has to escape them.
    CF format(1920, 1080, 30, 3, 8294400ul, 23.976f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "dpx",
              "xmp", "<a b=\"1\"/>");
    // Set apart because the constructor that takes a buffer size has no colour space argument.
    format.setColourSpace("rec709");
    return format;
}

// A format that a reader has not touched: every field differs from what the cases read.
CF untouched() {
    CF format(7, 7, 7, 7, 7ul, 7.0f, 7.0f, CF::SCAN_FORMAT_FIELD_2_ODD, "before", "before",
              "before");
    format.setColourSpace("before");
    return format;
}

// The error text of a read, or "" when it succeeded.
template <class Read>
std::string errorOf(Read read) {
    // Only CoException is turned into text. Any other exception leaves this function and fails the
    // running test.
    try {
        read();
    } catch (const CoException& e) {
        return e.what();
    }
    return "";
}

// A case of a reader: the text read and what it gives, the format read or the error (and
// then the format untouched).
struct ReadCase {
    std::string text;
    std::string expected;
};

// The branch follows what the reader did, not what the case hoped for. Both branches compare with
// the same expected text, so an unexpected error fails against the field list and an unexpected
// success fails against the error text.
template <class Reader>
void expectReads(const ReadCase& c, Reader reader) {
    CF format = untouched();
    const std::string error = errorOf([&] { reader(c.text, format); });
    if (error.empty()) {
        EXPECT_EQ(describe(format), c.expected) << c.text;
    } else {
        EXPECT_EQ(error, c.expected) << c.text;
        EXPECT_EQ(describe(format), describe(untouched())) << c.text;
    }
}

TEST(VantleClipFormatCodec, AttributeFormHasItsKeysInOrder) {
    // Each record is key, space, length, space, value, with nothing after the value: "w 4 1920"
    // runs straight into "h". The length alone ends a value, so the metadata needs no escaping of
    // its spaces and quotes.
    EXPECT_EQ(clipFormatToAttrStream(hdFormat()).str(),
              "w 4 1920h 4 1080bpp 2 30nch 1 3sz 7 8294400asp 1 1rate 6 23.976fmt 3 dpxscan 1 "
              "4metag 3 xmpmeta 10 <a b=\"1\"/>cs 6 rec709");
    // An empty text still has its record, with length 0 and no characters after the second space,
    // as in "fmt 0 scan 1 0".
    EXPECT_EQ(clipFormatToAttrStream(CF()).str(),
              "w 1 1h 1 1bpp 2 24nch 1 3sz 1 1asp 1 1rate 2 30fmt 0 scan 1 0metag 0 meta 0 cs 0 ");
}

TEST(VantleClipFormatCodec, FrameBufferSizesBeyondIntTravelAsHexadecimal) {
    struct Case {
        unsigned long size;
        const char* record;
    };
    // INT_MAX is the last size written in decimal under sz. One more moves to the key szu with a
    // 0x prefix, and the length counts that prefix: 2 + 8 digits give 10, 2 + 16 give 18.
    const Case cases[] = {{2147483647ul, "sz 10 2147483647"},
                          {2147483648ul, "szu 10 0x80000000"},
                          {0ul, "sz 1 0"},
                          {18446744073709551615ul, "szu 18 0xffffffffffffffff"}};
    for (const Case& c : cases) {
        CF format;
        format.setFrameBufferSize(c.size);
        const std::string text = clipFormatToAttrStream(format).str();
        // The leading 3 is the channel count that ends the record before, and asp is the key that
        // follows. Matching both neighbours shows that one size record is written, never sz and
        // szu together.
        EXPECT_NE(text.find(std::string("3") + c.record + "asp"), std::string::npos) << text;

        // A new format has size 1, which none of the cases uses, so even the size 0 must really
        // have been read.
        CF read;
        clipFormatFromAttrStream(rcAttrStream(text), read);
        EXPECT_EQ(read.frameBufferSize(), c.size);
    }
}

TEST(VantleClipFormatCodec, AttributeFormReadsBackEveryField) {
    CF read = untouched();
    clipFormatFromAttrStream(clipFormatToAttrStream(hdFormat()), read);
    EXPECT_EQ(describe(read), describe(hdFormat()));
}

TEST(VantleClipFormatCodec, AttributeReaderNeedsEveryKeyAndAKnownScanFormat) {
    const std::string rest = "asp 1 1rate 2 24fmt 3 dpxscan 1 4metag 4 nonemeta 0 cs 0 ";
    const std::string head = "w 1 2h 1 3bpp 2 30nch 1 3";
    // The size goes between head and rest. A nonzero szu wins over sz, so 0x100000000 beside 0
    // gives 4294967296. An szu of zero yields to sz when there is one (12) and otherwise stands as
    // 0. A decimal -1 wraps to the largest unsigned long. Scan values 5 and -1 are refused here,
    // although the positional reader takes such numbers.
    const ReadCase cases[] = {
        {head + "szu 11 0x100000000sz 1 0" + rest,
         "w=2 h=3 bpp=30 nch=3 size=4294967296 rate=24 ratio=1 scan=4 fmt='dpx' metag='none' "
         "meta='' cs=''"},
        {head + "sz 2 -1" + rest,
         "w=2 h=3 bpp=30 nch=3 size=18446744073709551615 rate=24 ratio=1 scan=4 fmt='dpx' "
         "metag='none' meta='' cs=''"},
        {head + "szu 3 0x0sz 2 12" + rest,
         "w=2 h=3 bpp=30 nch=3 size=12 rate=24 ratio=1 scan=4 fmt='dpx' metag='none' meta='' "
         "cs=''"},
        {head + "szu 3 0x0" + rest,
         "w=2 h=3 bpp=30 nch=3 size=0 rate=24 ratio=1 scan=4 fmt='dpx' metag='none' meta='' "
         "cs=''"},
        {head + "sz 1 5asp 1 1rate 2 24fmt 3 dpxscan 1 4metag 4 nonemeta 0 ",
         "Missing GetClipFormatEx parameter: cs"},
        {head + rest, "Missing GetClipFormatEx parameter: sz"},
        {"h 1 3" + rest, "Missing GetClipFormatEx parameter: w"},
        {"", "Missing GetClipFormatEx parameter: w"},
        {head + "sz 1 5asp 1 1rate 2 24fmt 3 dpxscan 1 5metag 4 nonemeta 0 cs 0 ",
         "GetClipFormatEx: Invalid scan format"},
        {head + "sz 1 5asp 1 1rate 2 24fmt 3 dpxscan 2 -1metag 4 nonemeta 0 cs 0 ",
         "GetClipFormatEx: Invalid scan format"},
        // The first key missing is named, in the order of the form.
        {"w 1 2nch 1 3sz 1 5", "Missing GetClipFormatEx parameter: h"},
    };
    for (const ReadCase& c : cases) {
        expectReads(c, [](const std::string& text, CF& format) {
            clipFormatFromAttrStream(rcAttrStream(text), format);
        });
    }
}

TEST(VantleClipFormatCodec, PositionalFormQuotesTheMetadataAndLeavesOutTheColourSpace) {
    // The order is not that of the constructor: the pixel ratio comes before the frame rate, and
    // the format tag before the scan format.
    EXPECT_EQ(clipFormatToText(hdFormat()),
              "1920 1080 30 3 8294400 1 23.976 dpx 4 xmp \"<a b=\\\"1\\\"/>\"");
    CF backslash;
    backslash.setMetaData("C:\\clips");
    backslash.setFormatTag("rgb");
    backslash.setMetaDataTag("none");
    EXPECT_EQ(clipFormatToText(backslash), "1 1 24 3 1 1 30 rgb 0 none \"C:\\\\clips\"");
}

TEST(VantleClipFormatCodec, PositionalFormHasNoLengthLimit) {
    CF format = hdFormat();
    // Plain letters need no escaping, so the metadata must appear in the text unchanged, between
    // its two quotes.
    const std::string metadata(100000, 'm');
    format.setMetaData(metadata.c_str());
    const std::string text = clipFormatToText(format);
    EXPECT_EQ(text, "1920 1080 30 3 8294400 1 23.976 dpx 4 xmp \"" + metadata + "\"");

    // The extreme values give the numbers their longest texts. The constructor takes the rate
    // first, so -1.17549e-38 is the rate and comes second in the text, after the ratio.
    CF widest(INT_MIN, INT_MIN, INT_MIN, INT_MIN, ULONG_MAX, -1.17549e-38f, -3.40282e+38f,
              CF::SCAN_FORMAT_UNKNOWN, "rgb", "none", "");
    const std::string wide = clipFormatToText(widest);
    EXPECT_EQ(wide,
              "-2147483648 -2147483648 -2147483648 -2147483648 18446744073709551615 -3.40282e+38 "
              "-1.17549e-38 rgb -1 none \"\"");
    CF read;
    clipFormatFromText(wide, read);
    // The reader does not unquote, so empty metadata comes back as two quote characters. Writing
    // that again would escape them, which is why it is cleared before the round trip is compared.
    EXPECT_STREQ(read.metaData(), "\"\"");
    read.setMetaData("");
    EXPECT_EQ(clipFormatToText(read), wide);
}

TEST(VantleClipFormatCodec, PositionalFormRefusesTagsThatWouldShiftTheFields) {
    // Whitespace separates the fields, so "rgb 10" would put 10 where the scan format is read. A
    // quote is refused too, which keeps the text "" free to stand for an empty tag.
    const char* tags[] = {"rgb 10", "rgb\t", "\nrgb", "a\rb", "a\vb", "a\fb", "a\"b", "\"\""};
    for (const char* tag : tags) {
        CF format = hdFormat();
        format.setFormatTag(tag);
        EXPECT_EQ(errorOf([&] { clipFormatToText(format); }),
                  std::string("Invalid clip format tag: '") + tag + "'.");
        // Starts again from a valid format; otherwise the bad format tag would still be there and
        // its error could hide the one for the metadata tag.
        format = hdFormat();
        format.setMetaDataTag(tag);
        EXPECT_EQ(errorOf([&] { clipFormatToText(format); }),
                  std::string("Invalid clip metadata tag: '") + tag + "'.");
    }
}

// Every tag the writer takes reads back as it was, the empty one too (written as the
// quoted empty text, so that it still fills its field).
TEST(VantleClipFormatCodec, PositionalFormReadsBackEveryTagItWrites) {
    const struct {
        const char* formatTag;
        const char* metaDataTag;
        const char* metadata;
        const char* text;
    } cases[] = {
        {"rgb", "", "", "1 1 24 3 1 1 30 rgb 0 \"\" \"\""},
        {"rgb", "", "<x a=\"1\"/>", "1 1 24 3 1 1 30 rgb 0 \"\" \"<x a=\\\"1\\\"/>\""},
        {"", "none", "m", "1 1 24 3 1 1 30 \"\" 0 none \"m\""},
        {"", "", "", "1 1 24 3 1 1 30 \"\" 0 \"\" \"\""},
        {"dpx", "x:mp/1", "", "1 1 24 3 1 1 30 dpx 0 x:mp/1 \"\""},
    };
    for (const auto& c : cases) {
        CF format;
        format.setFormatTag(c.formatTag);
        format.setMetaDataTag(c.metaDataTag);
        format.setMetaData(c.metadata);
        const std::string text = clipFormatToText(format);
        EXPECT_EQ(text, c.text);
        // Reading over "before" proves that an empty tag was read as empty and not just left
        // alone.
        CF read = untouched();
        clipFormatFromText(text, read);
        EXPECT_STREQ(read.formatTag(), c.formatTag) << text;
        EXPECT_STREQ(read.metaDataTag(), c.metaDataTag) << text;
        // The reader keeps the metadata in its quoted form.
        EXPECT_EQ(read.metaData(), Vantle::rcParamStringToEscapedString(c.metadata)) << text;
    }
}

// Whitespace of any kind and amount separates the fields, and what precedes the metadata is
// dropped, while its inner tab and trailing space stay. Numbers must fill their whole word and fit
// their type: 24abc, 1,5 and 2147483648 are refused, but +1 and 3E1 are taken and a size of -1
// wraps. The scan format is not checked, so 7 passes. The explicit string lengths keep an embedded
// NUL, which ends the metadata but makes a field before it invalid.
TEST(VantleClipFormatCodec, PositionalReaderTakesTenFieldsAndTheRestAsMetadata) {
    const std::string longTag(300, 't');
    // The colour space is not part of the positional form: it is kept.
    const ReadCase cases[] = {
        {"720 486 24 3 1049760 0.9 29.97 rgb 2 none  a b\tc ",
         "w=720 h=486 bpp=24 nch=3 size=1049760 rate=29.97 ratio=0.9 scan=2 fmt='rgb' "
         "metag='none' meta='a b\tc ' cs='before'"},
        {"1920 1080 30 3 8294400 1 23.976 dpx 4 xmp \"<a b=\\\"1\\\"/>\"",
         "w=1920 h=1080 bpp=30 nch=3 size=8294400 rate=23.976 ratio=1 scan=4 fmt='dpx' "
         "metag='xmp' meta='\"<a b=\\\"1\\\"/>\"' cs='before'"},
        // No metadata at all is an empty one.
        {"1 1 24 3 1 1 30 rgb 0 none",
         "w=1 h=1 bpp=24 nch=3 size=1 rate=30 ratio=1 scan=0 fmt='rgb' metag='none' meta='' "
         "cs='before'"},
        {"\t+1\n-2 24 3 -1 1e0 3E1 rgb 7 none x",
         "w=1 h=-2 bpp=24 nch=3 size=18446744073709551615 rate=30 ratio=1 scan=7 fmt='rgb' "
         "metag='none' meta='x' cs='before'"},
        // Words are as long as the reply makes them.
        {"1 1 24 3 1 1 30 " + longTag + " 0 " + longTag + " m",
         "w=1 h=1 bpp=24 nch=3 size=1 rate=30 ratio=1 scan=0 fmt='" + longTag + "' metag='" +
             longTag + "' meta='m' cs='before'"},
        {std::string("1 1 24 3 1 1 30 rgb 0 none meta\0hidden", 37),
         "w=1 h=1 bpp=24 nch=3 size=1 rate=30 ratio=1 scan=0 fmt='rgb' metag='none' "
         "meta='meta' cs='before'"},
        {"1 1 24 3 1 1 30 rgb 0", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 1 1 30 rgb", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 1 1 30", "GetClipFormat: Invalid reply"},
        {"", "GetClipFormat: Invalid reply"},
        {"1 1 24abc 3 1 1 30 rgb 0 none m", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 1 1 30 rgb x none m", "GetClipFormat: Invalid reply"},
        {"2147483648 1 24 3 1 1 30 rgb 0 none m", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 18446744073709551616 1 30 rgb 0 none m", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 1 1,5 30 rgb 0 none m", "GetClipFormat: Invalid reply"},
        {"1 1 24 3 1 --1 30 rgb 0 none m", "GetClipFormat: Invalid reply"},
        {std::string("1 1 24 3 1 1 30 rgb\0 0 none m", 29), "GetClipFormat: Invalid reply"},
    };
    for (const ReadCase& c : cases)
        expectReads(c, clipFormatFromText);
}

TEST(VantleClipFormatCodec, PositionalReaderClampsFloatsBeyondRange) {
    CF format;
    // Integers out of range are an error, but a float out of range becomes an infinity of the same
    // sign. The ratio is the sixth field and the rate the seventh.
    clipFormatFromText("1 1 24 3 1 1e300 -1e300 rgb 0 none", format);
    EXPECT_EQ(format.pixelRatio(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(format.frameRate(), -std::numeric_limits<float>::infinity());
}

}  // namespace
