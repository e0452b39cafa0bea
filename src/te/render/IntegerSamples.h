#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace te
{

/** Float samples as the left-justified 32-bit integers that an AudioFormatWriter takes
    for `bitsPerSample`-bit output (8 to 32): each rounded to the nearest step of that
    depth (halfway cases to even) and clipped to its range, so that the writer, which
    keeps the top bits, loses nothing. Converting at the writer's depth by dropping the
    low bits instead would pull every sample down by half a step on average.
    NaN is written as silence. */
void toRoundedIntegerSamples (const float* source, int* dest, int numSamples, int bitsPerSample) noexcept;

/** Writes float channels through `writer`: a floating-point file takes them as they are,
    an integer file takes them rounded as above. `scratch` holds the integers between
    calls, so a writer fed block by block allocates only when a block is larger. */
bool writeFloatChannelsRounded (juce::AudioFormatWriter& writer, const float* const* channels,
                                int numChannels, int numSamples, std::vector<int>& scratch);

} // namespace te
