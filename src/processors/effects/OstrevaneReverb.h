#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/ParameterReader.h"
#include "processors/effects/ReverbNetwork.h"

namespace ostrevane::processors
{

// The algorithmic reverb: per channel eight damped combs in parallel and four
// all-passes in series (the right channel's delays 23 samples longer), comb delays
// scaled by the room size, feedback from the decay time, a crossfading pre-delay and
// a low and high cut on the wet signal. Its tail follows the decay and pre-delay.

/** One comb's tuning: its delay (a glide of 50 ms on a change of size) and its loop
    gain (a glide of 10 ms). Its memory and filter state are a lane of the channel's
    dsp::CombLanes. */
struct ReverbComb
{
    int baseDelay = 0;
    juce::SmoothedValue<float> delaySamples, feedback;
};

class OstrevaneReverb final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "REVERB";

    explicit OstrevaneReverb (te::PluginCreationInfo);
    ~OstrevaneReverb() override;

    juce::String getName() const override                  { return "Reverb"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    double getTailLength() const override;
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    void updateCombTuning (float size, float decay, bool immediate);
    bool tuningGlides (int channels) const noexcept;
    void runCombs (const float* input, float* left, float* right, int n) noexcept;

    /** The first left comb, for checks of the tuning. */
    const ReverbComb& getComb (int channel, int index) const   { return combs[(size_t) channel][(size_t) index]; }

private:
    struct Param { enum : size_t { size, decay, damping, predelay, mix, tailLowCut, tailHighCut }; };
    ParameterReader<7> parameter;
    std::array<std::array<ReverbComb, 8>, 2> combs;
    std::array<dsp::CombLanes, 2> combLanes;
    std::array<std::array<dsp::AllpassLine, 4>, 2> allpasses;
    float lastSize = -1.0f, lastDecay = -1.0f;
    juce::SmoothedValue<float> dampingSmoothed;
    dsp::SmoothedParameter mix, lowCutFrequency, highCutFrequency;
    std::array<dsp::RingDelay, 2> preDelayLines;
    dsp::DelayTimeCrossfade preDelayFade;
    juce::AudioBuffer<float> dryBuffer;
    dsp::Biquad lowCut, highCut;
    std::array<dsp::BiquadState, 2> lowCutState, highCutState;
    bool lowCutActive = false, highCutActive = false;

    /** One of the tail's cuts over the block: off at its end of the range, designed
        afresh at every sample while its frequency glides. */
    void cutTail (juce::AudioBuffer<float>&, int channels, int n, dsp::SmoothedParameter& frequency, bool highPass,
                  dsp::Biquad& design, std::array<dsp::BiquadState, 2>& states, bool& active) noexcept;
};

} // namespace ostrevane::processors
