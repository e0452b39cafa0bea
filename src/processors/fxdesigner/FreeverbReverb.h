#pragma once

#include "processors/effects/ReverbNetwork.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace ostrevane::processors
{

/** The reverb of the designer's reverb module: FreeVerb's eight parallel combs and four
    series all-passes per channel, with JUCE's tunings, scaling and 10 ms parameter
    ramps, so that it sounds sample for sample like juce::Reverb.

    It differs only in how the work is laid out: the delay lines wrap by comparison
    instead of an integer division at every sample, the eight combs of a channel run
    side by side in vector lanes and each all-pass runs over a whole stretch of samples
    (the same operations on the same values, in the same order for each line).
    Buffers are sized by setSampleRate (not on the audio thread); processing allocates
    nothing and takes no lock. */
class FreeverbReverb
{
public:
    using Parameters = juce::Reverb::Parameters;

    FreeverbReverb();

    void setParameters (const Parameters&);
    void setSampleRate (double sampleRate);
    void reset();

    void processStereo (float* left, float* right, int numSamples) noexcept;
    void processMono (float* samples, int numSamples) noexcept;

private:
    static constexpr int numCombs = 8, numAllPasses = 4, numChannels = 2;
    static constexpr int chunk = 128;   // samples per pass through the network

    Parameters parameters;
    float gain = 0.0f;
    std::array<dsp::CombLanes, numChannels> comb;
    std::array<std::array<int, numCombs>, numChannels> combLength {};
    std::array<std::array<dsp::AllpassLine, numAllPasses>, numChannels> allPass;
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;

    void updateDamping() noexcept;
    void processChunk (float* left, float* right, int numSamples) noexcept;
};

} // namespace ostrevane::processors
