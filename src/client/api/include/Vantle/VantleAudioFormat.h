// The format of an audio stream, kept in the fields of a clip format: the number of
// samples in the width, the bits per sample in the bits per pixel, the sample rate in the
// frame rate; the channels, tags and metadata are the clip format's own.
//
// A value: one thread at a time per object; different objects freely in parallel.
#pragma once

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleExport.h"

class VANTLE_API VantleAudioFormat : public VantleClipFormat {
public:
    // The default clip format: 1 sample of 24 bits over 3 channels at 30 per second.
    VantleAudioFormat() = default;
    // Height 1, pixel ratio 1, the first scan format, frame buffer size 0; a null text is
    // empty, but a null metadata tag is "none".
    VantleAudioFormat(int numSamples, int bitsPerSample, int numChannels, float sampleRate,
                      const char* formatTag, const char* metaDataTag, const char* metaData);
    ~VantleAudioFormat() override;
    VantleAudioFormat(const VantleAudioFormat&) = default;
    VantleAudioFormat(VantleAudioFormat&&) noexcept = default;
    VantleAudioFormat& operator=(const VantleAudioFormat&) = default;
    VantleAudioFormat& operator=(VantleAudioFormat&&) noexcept = default;

    int numSamples() const { return width(); }
    void setNumSamples(int samples) { setWidth(samples); }
    int bitsPerSample() const { return bitsPerPixel(); }
    void setBitsPerSample(int bits) { setBitsPerPixel(bits); }
    float sampleRate() const { return frameRate(); }
    void setSampleRate(float rate) { setFrameRate(rate); }
};
