/*
 * Builds an audio format as a clip format: the caller's values go to the base constructor, whose
 * second, sixth and seventh arguments are fixed.
 */
#include "Vantle/VantleAudioFormat.h"

VantleAudioFormat::VantleAudioFormat(int numSamples, int bitsPerSample, int numChannels,
                                     float sampleRate, const char* formatTag,
                                     const char* metaDataTag, const char* metaData)
    : VantleClipFormat(numSamples, 1, bitsPerSample, numChannels, sampleRate, 1.0f,
                       SCAN_FORMAT_FIELD_1_ODD, formatTag, metaDataTag, metaData) {}

VantleAudioFormat::~VantleAudioFormat() = default;
