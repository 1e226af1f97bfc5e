/*
 * Builds clip formats from three constructor signatures and translates scan formats and format
 * tags to their texts, and scan format texts back. Two constructors delegate to the one that takes
 * a frame buffer size, so member set-up and the handling of a null metadata tag live in one place.
 * One constant table serves both directions of the scan format translation. The texts that the
 * static methods return have static storage: the caller never frees them and may keep the
 * pointers.
 */
#include "Vantle/VantleClipFormat.h"

#include <strings.h>

#include <climits>
#include <cstdint>

namespace {

// A null metadata tag given to a constructor means that the format has none.
const char* metaDataTagOrNone(const char* tag) {
    // Only null is replaced: an empty tag is a tag of its own and stays empty.
    return tag != nullptr ? tag : "none";
}

// One row of the table that strToScanFormat searches by text and scanFormatStr by value.
struct ScanFormatName {
    VantleClipFormat::ScanFormat value;
    const char* text;
};

// Unknown has no row on purpose: both searches end in it when nothing matches. A new scan format
// needs a row here, or its text reads as unknown and its value prints as "unknown". Values and
// texts are unique, so the order of the rows does not matter.
constexpr ScanFormatName kScanFormatNames[] = {
    {VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD, "field1_odd"},
    {VantleClipFormat::SCAN_FORMAT_FIELD_1_EVEN, "field1_even"},
    {VantleClipFormat::SCAN_FORMAT_FIELD_2_ODD, "field2_odd"},
    {VantleClipFormat::SCAN_FORMAT_FIELD_2_EVEN, "field2_even"},
    {VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "progressive"},
};

// One named array, so that scanFormatStr and SCAN_FORMAT_UNKNOWN_STR return the same pointer.
constexpr char kScanFormatUnknown[] = "unknown";

}  // namespace

VantleClipFormat::VantleClipFormat() = default;

// The other two constructors end here. Numbers are stored as given, without a range check, so a
// format can hold zero or negative channels and bitsPerChannel has to cope with them. The colour
// space keeps its default.
VantleClipFormat::VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                   unsigned long frameBufferSize, float frameRate, float pixelRatio,
                                   ScanFormat scanFormat, const char* formatTag,
                                   const char* metaDataTag, const char* metaData)
    : _formatTag(formatTag),
      _metaData(metaData),
      _metaDataTag(metaDataTagOrNone(metaDataTag)),
      _width(width),
      _height(height),
      _frameBufferSize(frameBufferSize),
      _pixelRatio(pixelRatio),
      _scanFormat(scanFormat),
      _frameRate(frameRate),
      _bitsPerPixel(bitsPerPixel),
      _numChannels(numChannels) {}

// Sets the frame buffer size to 0. It is written 0ul because the overload with a colour space also
// takes eleven arguments: a plain 0 would convert equally well to its pointer and make the call
// ambiguous.
VantleClipFormat::VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                   float frameRate, float pixelRatio, ScanFormat scanFormat,
                                   const char* formatTag, const char* metaDataTag,
                                   const char* metaData)
    : VantleClipFormat(width, height, bitsPerPixel, numChannels, 0ul, frameRate, pixelRatio,
                       scanFormat, formatTag, metaDataTag, metaData) {}

VantleClipFormat::VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                   const char* colourSpace, float frameRate, float pixelRatio,
                                   ScanFormat scanFormat, const char* formatTag,
                                   const char* metaDataTag, const char* metaData)
    : VantleClipFormat(width, height, bitsPerPixel, numChannels, 0ul, frameRate, pixelRatio,
                       scanFormat, formatTag, metaDataTag, metaData) {
    // Assigned in the body because a constructor that delegates may not initialise members itself.
    _colourSpace = colourSpace;
}

VantleClipFormat::~VantleClipFormat() = default;

// INT_MIN over -1 does not fit an int (and traps on most machines): the quotient is
// computed wide and clamped.
int VantleClipFormat::bitsPerChannel() const {
    // Without this test, a format with no channels would divide by zero.
    if (_numChannels == 0)
        return 0;
    // The division drops the remainder: 32 bits over 4 channels give 8, and 10 over 3 give 3.
    // INT_MIN over -1 gives 2147483648, which the next line clamps to 2147483647. The low end
    // needs no clamp, since no quotient is larger in magnitude than its dividend.
    const int64_t quotient = int64_t{_bitsPerPixel} / _numChannels;
    return quotient > INT_MAX ? INT_MAX : static_cast<int>(quotient);
}

VantleClipFormat::ScanFormat VantleClipFormat::strToScanFormat(const char* text) {
    // strcasecmp may not be given null, so null is answered before the search.
    if (text == nullptr)
        return SCAN_FORMAT_UNKNOWN;
    for (const ScanFormatName& name : kScanFormatNames) {
        // Case is ignored but the whole text must match: "Field1_ODD" is found, "progressive" with
        // a blank after it is not.
        if (strcasecmp(text, name.text) == 0)
            return name.value;
    }
    return SCAN_FORMAT_UNKNOWN;
}

// Never returns null: a value without a row, even one cast from a number outside the enumeration,
// gives "unknown".
const char* VantleClipFormat::scanFormatStr(ScanFormat scanFormat) {
    for (const ScanFormatName& name : kScanFormatNames) {
        if (name.value == scanFormat)
            return name.text;
    }
    return kScanFormatUnknown;
}

// This and the next four go through the table, so the text they give is the one strToScanFormat
// accepts.
const char* VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD_STR() {
    return scanFormatStr(SCAN_FORMAT_FIELD_1_ODD);
}
const char* VantleClipFormat::SCAN_FORMAT_FIELD_1_EVEN_STR() {
    return scanFormatStr(SCAN_FORMAT_FIELD_1_EVEN);
}
const char* VantleClipFormat::SCAN_FORMAT_FIELD_2_ODD_STR() {
    return scanFormatStr(SCAN_FORMAT_FIELD_2_ODD);
}
const char* VantleClipFormat::SCAN_FORMAT_FIELD_2_EVEN_STR() {
    return scanFormatStr(SCAN_FORMAT_FIELD_2_EVEN);
}
const char* VantleClipFormat::SCAN_FORMAT_PROGRESSIVE_STR() {
    return scanFormatStr(SCAN_FORMAT_PROGRESSIVE);
}
// Returned directly, as the table has no row to find; a search would end in the same pointer.
const char* VantleClipFormat::SCAN_FORMAT_UNKNOWN_STR() {
    return kScanFormatUnknown;
}

// One array per tag, so that every call returns the same pointer.
#define VANTLE_FORMAT_TAG(name, text)        \
    const char* VantleClipFormat::name() {   \
        static constexpr char kTag[] = text; \
        return kTag;                         \
    }

// Each line defines one method with an array of its own. Compare tags by content, not by pointer:
// a tag read from elsewhere has another address. Equal texts occur too, as "iff" stands for both
// FORMAT_TORVIK and FORMAT_NJB, so the text alone does not tell which was meant.
VANTLE_FORMAT_TAG(FORMAT_MONO, "mono")
VANTLE_FORMAT_TAG(FORMAT_RGB, "rgb")
VANTLE_FORMAT_TAG(FORMAT_HLS, "hls")
VANTLE_FORMAT_TAG(FORMAT_YUV, "yuv")
VANTLE_FORMAT_TAG(FORMAT_RGBA, "rgba")
VANTLE_FORMAT_TAG(FORMAT_HLSA, "hlsa")
VANTLE_FORMAT_TAG(FORMAT_YUVA, "yuva")
VANTLE_FORMAT_TAG(FORMAT_UYVY, "uyvy")
VANTLE_FORMAT_TAG(FORMAT_MONO_LE, "mono_le")
VANTLE_FORMAT_TAG(FORMAT_RGB_LE, "rgb_le")
VANTLE_FORMAT_TAG(FORMAT_HLS_LE, "hls_le")
VANTLE_FORMAT_TAG(FORMAT_YUV_LE, "yuv_le")
VANTLE_FORMAT_TAG(FORMAT_RGBA_LE, "rgba_le")
VANTLE_FORMAT_TAG(FORMAT_HLSA_LE, "hlsa_le")
VANTLE_FORMAT_TAG(FORMAT_YUVA_LE, "yuva_le")
VANTLE_FORMAT_TAG(FORMAT_UYVY_LE, "uyvu_le")
VANTLE_FORMAT_TAG(FORMAT_RGB_FLOAT, "rgb_float")
VANTLE_FORMAT_TAG(FORMAT_RGB_FLOAT_LE, "rgb_float_le")
VANTLE_FORMAT_TAG(FORMAT_RGBA_FLOAT, "rgba_float")
VANTLE_FORMAT_TAG(FORMAT_RGBA_FLOAT_LE, "rgba_float_le")
VANTLE_FORMAT_TAG(FORMAT_MONO_FLOAT, "mono_float")
VANTLE_FORMAT_TAG(FORMAT_MONO_FLOAT_LE, "mono_float_le")
VANTLE_FORMAT_TAG(FORMAT_QUORIN, "qrn")
VANTLE_FORMAT_TAG(FORMAT_DPX, "dpx")
VANTLE_FORMAT_TAG(FORMAT_JPEG, "jpg")
VANTLE_FORMAT_TAG(FORMAT_PICT, "pict")
VANTLE_FORMAT_TAG(FORMAT_PIXAR, "picio")
VANTLE_FORMAT_TAG(FORMAT_SGI, "sgi")
VANTLE_FORMAT_TAG(FORMAT_BRENDAL, "pic")
VANTLE_FORMAT_TAG(FORMAT_TARGA, "tga")
VANTLE_FORMAT_TAG(FORMAT_TORVIK, "iff")
VANTLE_FORMAT_TAG(FORMAT_TIFF, "tif")
VANTLE_FORMAT_TAG(FORMAT_GANTRIX, "rla")
VANTLE_FORMAT_TAG(FORMAT_PHOTOSHOP, "psd")
VANTLE_FORMAT_TAG(FORMAT_CINEON, "cin")
VANTLE_FORMAT_TAG(FORMAT_NJB, "iff")
VANTLE_FORMAT_TAG(FORMAT_OPENEXR, "exr")
VANTLE_FORMAT_TAG(FORMAT_MIXED, "mixed")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_MIXED, "zkaudio_mixed")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_FLOAT, "zkaudio_float")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_FLOAT_LE, "zkaudio_float_le")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT8, "zkaudio_int8")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT8_UNSIGNED, "zkaudio_int8_unsigned")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT16, "zkaudio_int16")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT16_LE, "zkaudio_int16_le")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT24, "zkaudio_int24")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT24_LE, "zkaudio_int24_le")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO_INT24_MSB32_LE, "zkaudio_int24_msb32_le")
VANTLE_FORMAT_TAG(FORMAT_WAV, "wav")
VANTLE_FORMAT_TAG(FORMAT_AIFF, "aiff")
VANTLE_FORMAT_TAG(FORMAT_AIFC, "aifc")
VANTLE_FORMAT_TAG(FORMAT_ZK_AUDIO, "zkaudio")

#undef VANTLE_FORMAT_TAG
