// The format of the frames of a clip: size, pixel layout, frame rate, scan order, plus a
// format tag naming the pixel or file format and an optional metadata tag and metadata
// text. The library carries the tag as free text; the static functions name the tags
// and scan formats the servers know.
//
// A value: one thread at a time per object; different objects freely in parallel. The
// static functions are safe from any thread.
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"

class VANTLE_API VantleClipFormat {
public:
    enum ScanFormat : int {
        // What strToScanFormat gives for a text it does not know.
        SCAN_FORMAT_UNKNOWN = -1,
        SCAN_FORMAT_FIELD_1_ODD = 0,
        SCAN_FORMAT_FIELD_1_EVEN = 1,
        SCAN_FORMAT_FIELD_2_ODD = 2,
        SCAN_FORMAT_FIELD_2_EVEN = 3,
        SCAN_FORMAT_PROGRESSIVE = 4,
    };

    // 1 by 1 pixels, 24 bits over 3 channels, frame buffer size 1, 30 frames per second,
    // pixel ratio 1, the first scan format, every text empty.
    VantleClipFormat();
    // In the three constructors below a null text is empty, but a null metadata tag is
    // "none".
    VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                     unsigned long frameBufferSize, float frameRate, float pixelRatio,
                     ScanFormat scanFormat, const char* formatTag, const char* metaDataTag,
                     const char* metaData);
    // Frame buffer size 0.
    VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels, float frameRate,
                     float pixelRatio, ScanFormat scanFormat, const char* formatTag,
                     const char* metaDataTag, const char* metaData);
    // Frame buffer size 0, with a colour space.
    VantleClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                     const char* colourSpace, float frameRate, float pixelRatio,
                     ScanFormat scanFormat, const char* formatTag, const char* metaDataTag,
                     const char* metaData);
    virtual ~VantleClipFormat();
    VantleClipFormat(const VantleClipFormat&) = default;
    VantleClipFormat(VantleClipFormat&&) noexcept = default;
    VantleClipFormat& operator=(const VantleClipFormat&) = default;
    VantleClipFormat& operator=(VantleClipFormat&&) noexcept = default;

    // The numeric setters store what they are given, unchecked.
    int width() const { return _width; }
    void setWidth(int width) { _width = width; }
    int height() const { return _height; }
    void setHeight(int height) { _height = height; }
    int bitsPerPixel() const { return _bitsPerPixel; }
    void setBitsPerPixel(int bits) { _bitsPerPixel = bits; }
    int numChannels() const { return _numChannels; }
    void setNumChannels(int channels) { _numChannels = channels; }
    unsigned long frameBufferSize() const { return _frameBufferSize; }
    void setFrameBufferSize(unsigned long size) { _frameBufferSize = size; }
    float frameRate() const { return _frameRate; }
    void setFrameRate(float rate) { _frameRate = rate; }
    float pixelRatio() const { return _pixelRatio; }
    void setPixelRatio(float ratio) { _pixelRatio = ratio; }
    ScanFormat scanFormat() const { return _scanFormat; }
    void setScanFormat(ScanFormat scanFormat) { _scanFormat = scanFormat; }

    // Never null; a null pointer given to a setter empties the text.
    const char* colourSpace() const { return _colourSpace.c_str(); }
    void setColourSpace(const char* text) { _colourSpace = text; }
    const char* formatTag() const { return _formatTag.c_str(); }
    void setFormatTag(const char* text) { _formatTag = text; }
    const char* metaDataTag() const { return _metaDataTag.c_str(); }
    void setMetaDataTag(const char* text) { _metaDataTag = text; }
    const char* metaData() const { return _metaData.c_str(); }
    void setMetaData(const char* text) { _metaData = text; }

    // Bits per pixel over the number of channels, truncated toward zero; 0 for no
    // channel. A quotient beyond int is clamped.
    int bitsPerChannel() const;

    // The scan format of a text, ignoring case; SCAN_FORMAT_UNKNOWN for any other text
    // and for null.
    static ScanFormat strToScanFormat(const char* text);
    // The text of a scan format; "unknown" for any value outside the enumeration.
    static const char* scanFormatStr(ScanFormat scanFormat);

    static const char* SCAN_FORMAT_FIELD_1_ODD_STR();
    static const char* SCAN_FORMAT_FIELD_1_EVEN_STR();
    static const char* SCAN_FORMAT_FIELD_2_ODD_STR();
    static const char* SCAN_FORMAT_FIELD_2_EVEN_STR();
    static const char* SCAN_FORMAT_PROGRESSIVE_STR();
    static const char* SCAN_FORMAT_UNKNOWN_STR();

    // Format tags; each function returns the same constant text on every call.
    // Pixel layouts.
    static const char* FORMAT_MONO();
    static const char* FORMAT_RGB();
    static const char* FORMAT_HLS();
    static const char* FORMAT_YUV();
    static const char* FORMAT_RGBA();
    static const char* FORMAT_HLSA();
    static const char* FORMAT_YUVA();
    static const char* FORMAT_UYVY();
    // Little-endian pixel layouts.
    static const char* FORMAT_MONO_LE();
    static const char* FORMAT_RGB_LE();
    static const char* FORMAT_HLS_LE();
    static const char* FORMAT_YUV_LE();
    static const char* FORMAT_RGBA_LE();
    static const char* FORMAT_HLSA_LE();
    static const char* FORMAT_YUVA_LE();
    // "uyvu_le": the servers' own spelling.
    static const char* FORMAT_UYVY_LE();
    // Floating-point pixel layouts.
    static const char* FORMAT_RGB_FLOAT();
    static const char* FORMAT_RGB_FLOAT_LE();
    static const char* FORMAT_RGBA_FLOAT();
    static const char* FORMAT_RGBA_FLOAT_LE();
    static const char* FORMAT_MONO_FLOAT();
    static const char* FORMAT_MONO_FLOAT_LE();
    // Image file types. FORMAT_TORVIK and FORMAT_NJB share the text "iff".
    static const char* FORMAT_QUORIN();
    static const char* FORMAT_DPX();
    static const char* FORMAT_JPEG();
    static const char* FORMAT_PICT();
    static const char* FORMAT_PIXAR();
    static const char* FORMAT_SGI();
    static const char* FORMAT_BRENDAL();
    static const char* FORMAT_TARGA();
    static const char* FORMAT_TORVIK();
    static const char* FORMAT_TIFF();
    static const char* FORMAT_GANTRIX();
    static const char* FORMAT_PHOTOSHOP();
    static const char* FORMAT_CINEON();
    static const char* FORMAT_NJB();
    static const char* FORMAT_OPENEXR();
    static const char* FORMAT_MIXED();
    // Audio sample layouts.
    static const char* FORMAT_ZK_AUDIO_MIXED();
    static const char* FORMAT_ZK_AUDIO_FLOAT();
    static const char* FORMAT_ZK_AUDIO_FLOAT_LE();
    static const char* FORMAT_ZK_AUDIO_INT8();
    static const char* FORMAT_ZK_AUDIO_INT8_UNSIGNED();
    static const char* FORMAT_ZK_AUDIO_INT16();
    static const char* FORMAT_ZK_AUDIO_INT16_LE();
    static const char* FORMAT_ZK_AUDIO_INT24();
    static const char* FORMAT_ZK_AUDIO_INT24_LE();
    static const char* FORMAT_ZK_AUDIO_INT24_MSB32_LE();
    // Audio file types.
    static const char* FORMAT_WAV();
    static const char* FORMAT_AIFF();
    static const char* FORMAT_AIFC();
    // Generic audio.
    static const char* FORMAT_ZK_AUDIO();

private:
    VantleStr _formatTag;
    VantleStr _metaData;
    VantleStr _metaDataTag;
    int _width = 1;
    int _height = 1;
    unsigned long _frameBufferSize = 1;
    VantleStr _colourSpace;
    float _pixelRatio = 1.0f;
    ScanFormat _scanFormat = SCAN_FORMAT_FIELD_1_ODD;
    float _frameRate = 30.0f;
    int _bitsPerPixel = 24;
    int _numChannels = 3;
};
