/*
 * Checks that an audio format keeps its settings in the clip format's own fields: samples as
 * width, bits per sample as bits per pixel, sample rate as frame rate. Values go in by constructor
 * or setter and are read back under both sets of names.
 */
#include "Vantle/VantleAudioFormat.h"

#include <gtest/gtest.h>

#include "ClipFormatTestSupport.h"

namespace {

using Vantle::test::describe;

TEST(VantleAudioFormat, SamplesBitsAndRateLiveInTheClipFormatFields) {
    const VantleAudioFormat audio(48000, 16, 2, 48000.0f, "zkaudio_int16", nullptr, "m");
    EXPECT_EQ(describe(audio),
              "w=48000 h=1 bpp=16 nch=2 size=0 rate=48000 ratio=1 scan=0 fmt='zkaudio_int16' "
              "metag='none' meta='m' cs=''");
    EXPECT_EQ(audio.numSamples(), 48000);
    EXPECT_EQ(audio.bitsPerSample(), 16);
    EXPECT_EQ(audio.sampleRate(), 48000.0f);
    // A null or empty string argument must read back as an empty tag.
    EXPECT_EQ(VantleAudioFormat(1, 24, 2, 44100.0f, nullptr, "", nullptr).metaDataTag(),
              std::string());
}

TEST(VantleAudioFormat, DefaultIsTheDefaultClipFormat) {
    const VantleAudioFormat audio;
    EXPECT_EQ(describe(audio), describe(VantleClipFormat()));
    EXPECT_EQ(audio.numSamples(), 1);
    EXPECT_EQ(audio.bitsPerSample(), 24);
    EXPECT_EQ(audio.numChannels(), 3);
    EXPECT_EQ(audio.sampleRate(), 30.0f);
}

TEST(VantleAudioFormat, AudioSettersWriteTheClipFormatFields) {
    VantleAudioFormat audio;
    audio.setNumSamples(1601);
    audio.setBitsPerSample(24);
    audio.setSampleRate(96000.0f);
    audio.setNumChannels(6);
    const VantleClipFormat& clip = audio;
    EXPECT_EQ(clip.width(), 1601);
    EXPECT_EQ(clip.bitsPerPixel(), 24);
    EXPECT_EQ(clip.frameRate(), 96000.0f);
    // The 24 bits are shared by all channels: 24 / 6 = 4. Setting the channels last leaves bits
    // per pixel at 24.
    EXPECT_EQ(clip.bitsPerChannel(), 4);

    VantleAudioFormat copy(audio);
    // Changing the copy to 1 sample must leave the source at 1601.
    copy.setNumSamples(1);
    EXPECT_EQ(audio.numSamples(), 1601);
}

}  // namespace
