/*
 * Holds the clip format value class to its contract: what its constructors and setters store, how
 * null texts are taken, and how it copies. Most cases build a format and compare the single line
 * that describe() makes of all its fields, so a change to a field that should have stayed alone is
 * caught too. The rest covers the derived bits per channel and the fixed texts for scan formats
 * and format tags, which are exact strings.
 */
#include "Vantle/VantleClipFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>

#include "ClipFormatTestSupport.h"

namespace {

using Vantle::test::describe;
using CF = VantleClipFormat;

TEST(VantleClipFormat, DefaultIsOnePixelOfThreeEightBitChannelsAtThirtyFrames) {
    const CF format;
    EXPECT_EQ(describe(format),
              "w=1 h=1 bpp=24 nch=3 size=1 rate=30 ratio=1 scan=0 fmt='' metag='' meta='' cs=''");
    // Derived from the two fields above and not stored: 24 bits over 3 channels.
    EXPECT_EQ(format.bitsPerChannel(), 8);
}

TEST(VantleClipFormat, ConstructorsFillTheirFieldsAndANullMetadataTagMeansNone) {
    struct Case {
        CF format;
        const char* expected;
    };
    // Two constructors take eleven arguments and differ in the fifth, a buffer size or a colour
    // space text. Where no size is given it is 0, not the 1 of a default format. A null metadata
    // tag becomes "none", but an empty one stays empty, and the other texts turn null into empty.
    const Case cases[] = {
        {CF(720, 486, 24, 3, 1049760ul, 29.97f, 0.9f, CF::SCAN_FORMAT_FIELD_2_EVEN, "rgb", "xmp",
            "<x/>"),
         "w=720 h=486 bpp=24 nch=3 size=1049760 rate=29.97 ratio=0.9 scan=3 fmt='rgb' "
         "metag='xmp' meta='<x/>' cs=''"},
        {CF(720, 486, 24, 3, 7ul, 25.0f, 1.0f, CF::SCAN_FORMAT_FIELD_1_ODD, nullptr, nullptr,
            nullptr),
         "w=720 h=486 bpp=24 nch=3 size=7 rate=25 ratio=1 scan=0 fmt='' metag='none' meta='' "
         "cs=''"},
        {CF(2048, 1556, 30, 3, 24.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "dpx", nullptr, "m"),
         "w=2048 h=1556 bpp=30 nch=3 size=0 rate=24 ratio=1 scan=4 fmt='dpx' metag='none' "
         "meta='m' cs=''"},
        {CF(2048, 1556, 30, 3, 24.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "dpx", "", nullptr),
         "w=2048 h=1556 bpp=30 nch=3 size=0 rate=24 ratio=1 scan=4 fmt='dpx' metag='' meta='' "
         "cs=''"},
        {CF(1920, 1080, 64, 4, "ACEScg", 48.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "exr", nullptr,
            nullptr),
         "w=1920 h=1080 bpp=64 nch=4 size=0 rate=48 ratio=1 scan=4 fmt='exr' metag='none' "
         "meta='' cs='ACEScg'"},
        {CF(1, 2, 3, 4, static_cast<const char*>(nullptr), 5.0f, 6.0f, CF::SCAN_FORMAT_FIELD_1_EVEN,
            nullptr, nullptr, nullptr),
         "w=1 h=2 bpp=3 nch=4 size=0 rate=5 ratio=6 scan=1 fmt='' metag='none' meta='' cs=''"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(c.format), c.expected);
}

TEST(VantleClipFormat, SettersStoreTheirValuesAndANullTextEmpties) {
    // The texts start filled, so the null and empty values set below have something to clear. The
    // null metadata tag here is stored as "none".
    CF format(720, 486, 24, 3, 30.0f, 1.0f, CF::SCAN_FORMAT_FIELD_1_ODD, "rgb", nullptr, "m");
    // Setters do not check ranges: a negative width and a zero height are stored as given.
    format.setWidth(-1);
    format.setHeight(0);
    format.setBitsPerPixel(48);
    format.setNumChannels(4);
    format.setFrameBufferSize(ULONG_MAX);
    format.setFrameRate(23.976f);
    format.setPixelRatio(2.0f);
    format.setScanFormat(CF::SCAN_FORMAT_FIELD_2_ODD);
    format.setColourSpace("rec709");
    format.setFormatTag(nullptr);
    // Null empties the tag here, unlike in the constructors, where it means "none".
    format.setMetaDataTag(nullptr);
    format.setMetaData("");
    EXPECT_EQ(describe(format),
              "w=-1 h=0 bpp=48 nch=4 size=18446744073709551615 rate=23.976 ratio=2 scan=2 "
              "fmt='' metag='' meta='' cs='rec709'");
}

TEST(VantleClipFormat, BitsPerChannelTruncatesTowardZeroAndNeverTraps) {
    struct Case {
        int bitsPerPixel;
        int channels;
        int expected;
    };
    // Truncation gives 32/3 = 10 and 7/-2 = -3, not -4. Two pairs have no defined result in plain
    // C++ division and need an answer of their own: a channel count of 0 gives 0, and INT_MIN over
    // -1, which does not fit an int, gives INT_MAX.
    const Case cases[] = {{24, 3, 8}, {32, 3, 10}, {-24, 3, -8},           {7, -2, -3},
                          {24, 0, 0}, {0, 5, 0},   {INT_MIN, -1, INT_MAX}, {INT_MIN, 1, INT_MIN}};
    for (const Case& c : cases) {
        CF format;
        format.setBitsPerPixel(c.bitsPerPixel);
        format.setNumChannels(c.channels);
        EXPECT_EQ(format.bitsPerChannel(), c.expected) << c.bitsPerPixel << "/" << c.channels;
    }
}

TEST(VantleClipFormat, ScanFormatTextsIgnoreCaseAndUnknownValuesHaveTheirOwnText) {
    struct TextCase {
        const char* text;
        CF::ScanFormat expected;
    };
    // Apart from case the whole text must match: the prefix "field2" and a trailing space both
    // give the unknown value, and so does null.
    const TextCase texts[] = {
        {"PROGRESSIVE", CF::SCAN_FORMAT_PROGRESSIVE},
        {"field2_odd", CF::SCAN_FORMAT_FIELD_2_ODD},
        {"Field1_Even", CF::SCAN_FORMAT_FIELD_1_EVEN},
        {"field1_odd", CF::SCAN_FORMAT_FIELD_1_ODD},
        {"FIELD2_EVEN", CF::SCAN_FORMAT_FIELD_2_EVEN},
        {"field2", CF::SCAN_FORMAT_UNKNOWN},
        {"", CF::SCAN_FORMAT_UNKNOWN},
        {"progressive ", CF::SCAN_FORMAT_UNKNOWN},
        {nullptr, CF::SCAN_FORMAT_UNKNOWN},
    };
    // A null text cannot be streamed as a C string, so the failure message prints a substitute.
    for (const TextCase& c : texts)
        EXPECT_EQ(CF::strToScanFormat(c.text), c.expected) << (c.text ? c.text : "(null)");
    // Zero is a real scan format, field1_odd, so the unknown value has to lie outside 0 to 4. The
    // number itself matters because the positional text form writes it.
    EXPECT_EQ(CF::SCAN_FORMAT_UNKNOWN, -1);

    struct ValueCase {
        int value;
        std::string expected;
    };
    // The numbers are fixed along with their texts, since the text forms carry a scan format as
    // its number. Values on both sides of the range, 5 and INT_MIN among them, must give "unknown"
    // and not index past a table.
    const ValueCase values[] = {{0, "field1_odd"},  {1, "field1_even"},  {2, "field2_odd"},
                                {3, "field2_even"}, {4, "progressive"},  {5, "unknown"},
                                {-1, "unknown"},    {INT_MIN, "unknown"}};
    for (const ValueCase& c : values)
        EXPECT_EQ(CF::scanFormatStr(static_cast<CF::ScanFormat>(c.value)), c.expected) << c.value;

    EXPECT_STREQ(CF::SCAN_FORMAT_FIELD_1_ODD_STR(), "field1_odd");
    EXPECT_STREQ(CF::SCAN_FORMAT_FIELD_1_EVEN_STR(), "field1_even");
    EXPECT_STREQ(CF::SCAN_FORMAT_FIELD_2_ODD_STR(), "field2_odd");
    EXPECT_STREQ(CF::SCAN_FORMAT_FIELD_2_EVEN_STR(), "field2_even");
    EXPECT_STREQ(CF::SCAN_FORMAT_PROGRESSIVE_STR(), "progressive");
    EXPECT_STREQ(CF::SCAN_FORMAT_UNKNOWN_STR(), "unknown");
}

TEST(VantleClipFormat, FormatTagsAreConstantTexts) {
    struct Case {
        // The tags are functions, not constants, so the table holds their addresses and the loop
        // calls them.
        const char* (*tag)();
        const char* expected;
    };
    // Texts are not unique: FORMAT_TORVIK and FORMAT_NJB both give "iff", so a tag cannot always
    // be traced back to one function.
    const Case cases[] = {
        {CF::FORMAT_MONO, "mono"},
        {CF::FORMAT_RGB, "rgb"},
        {CF::FORMAT_HLS, "hls"},
        {CF::FORMAT_YUV, "yuv"},
        {CF::FORMAT_RGBA, "rgba"},
        {CF::FORMAT_HLSA, "hlsa"},
        {CF::FORMAT_YUVA, "yuva"},
        {CF::FORMAT_UYVY, "uyvy"},
        {CF::FORMAT_MONO_LE, "mono_le"},
        {CF::FORMAT_RGB_LE, "rgb_le"},
        {CF::FORMAT_HLS_LE, "hls_le"},
        {CF::FORMAT_YUV_LE, "yuv_le"},
        {CF::FORMAT_RGBA_LE, "rgba_le"},
        {CF::FORMAT_HLSA_LE, "hlsa_le"},
        {CF::FORMAT_YUVA_LE, "yuva_le"},
        {CF::FORMAT_UYVY_LE, "uyvu_le"},
        {CF::FORMAT_RGB_FLOAT, "rgb_float"},
        {CF::FORMAT_RGB_FLOAT_LE, "rgb_float_le"},
        {CF::FORMAT_RGBA_FLOAT, "rgba_float"},
        {CF::FORMAT_RGBA_FLOAT_LE, "rgba_float_le"},
        {CF::FORMAT_MONO_FLOAT, "mono_float"},
        {CF::FORMAT_MONO_FLOAT_LE, "mono_float_le"},
        {CF::FORMAT_QUORIN, "qrn"},
        {CF::FORMAT_DPX, "dpx"},
        {CF::FORMAT_JPEG, "jpg"},
        {CF::FORMAT_PICT, "pict"},
        {CF::FORMAT_PIXAR, "picio"},
        {CF::FORMAT_SGI, "sgi"},
        {CF::FORMAT_BRENDAL, "pic"},
        {CF::FORMAT_TARGA, "tga"},
        {CF::FORMAT_TORVIK, "iff"},
        {CF::FORMAT_TIFF, "tif"},
        {CF::FORMAT_GANTRIX, "rla"},
        {CF::FORMAT_PHOTOSHOP, "psd"},
        {CF::FORMAT_CINEON, "cin"},
        {CF::FORMAT_NJB, "iff"},
        {CF::FORMAT_OPENEXR, "exr"},
        {CF::FORMAT_MIXED, "mixed"},
        {CF::FORMAT_ZK_AUDIO_MIXED, "zkaudio_mixed"},
        {CF::FORMAT_ZK_AUDIO_FLOAT, "zkaudio_float"},
        {CF::FORMAT_ZK_AUDIO_FLOAT_LE, "zkaudio_float_le"},
        {CF::FORMAT_ZK_AUDIO_INT8, "zkaudio_int8"},
        {CF::FORMAT_ZK_AUDIO_INT8_UNSIGNED, "zkaudio_int8_unsigned"},
        {CF::FORMAT_ZK_AUDIO_INT16, "zkaudio_int16"},
        {CF::FORMAT_ZK_AUDIO_INT16_LE, "zkaudio_int16_le"},
        {CF::FORMAT_ZK_AUDIO_INT24, "zkaudio_int24"},
        {CF::FORMAT_ZK_AUDIO_INT24_LE, "zkaudio_int24_le"},
        {CF::FORMAT_ZK_AUDIO_INT24_MSB32_LE, "zkaudio_int24_msb32_le"},
        {CF::FORMAT_WAV, "wav"},
        {CF::FORMAT_AIFF, "aiff"},
        {CF::FORMAT_AIFC, "aifc"},
        {CF::FORMAT_ZK_AUDIO, "zkaudio"},
    };
    // Catches a row lost from the table, which the loop alone would pass over in silence.
    EXPECT_EQ(std::size(cases), 52u);
    for (const Case& c : cases) {
        EXPECT_STREQ(c.tag(), c.expected);
        // Compares addresses, not characters: two calls must return the same pointer, so a tag
        // cannot be a text built anew on each call.
        EXPECT_EQ(c.tag(), c.tag()) << c.expected;
    }
}

TEST(VantleClipFormat, CopiesCarryEveryFieldAndStayIndependent) {
    CF original(1920, 1080, 30, 3, 6220800ul, 24.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "dpx",
                "xmp", "<x/>");
    original.setColourSpace("rec709");
    // Taken as text before any copy is made, so later changes to the original cannot slip into the
    // expected value.
    const std::string before = describe(original);

    CF copy(original);
    EXPECT_EQ(describe(copy), before);
    CF assigned;
    assigned = original;
    EXPECT_EQ(describe(assigned), before);
    // Changes one text and one number in the copy. If the two objects shared their text storage,
    // the original would change as well.
    copy.setFormatTag("tif");
    copy.setWidth(2);
    EXPECT_EQ(describe(original), before);

    // Self-assignment goes through a reference, since compilers may warn about a variable plainly
    // assigned to itself. An assignment that released its own texts before copying them would lose
    // them here.
    CF& same = original;
    original = same;
    EXPECT_EQ(describe(original), before);
}

}  // namespace
