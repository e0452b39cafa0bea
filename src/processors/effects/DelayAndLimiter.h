#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/ParameterReader.h"

namespace ostrevane::processors
{

// The stereo delay (free or tempo-synchronised times that crossfade when changed,
// darkening feedback, mono or stereo lines; its tail follows the echo time and the
// feedback) and the peak limiter (instant attack, exponential release, hard ceiling).

class OstrevaneDelay final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "DELAY";

    explicit OstrevaneDelay (te::PluginCreationInfo);
    ~OstrevaneDelay() override;

    juce::String getName() const override                  { return "Delay"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    double getTailLength() const override;
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The longest single echo in seconds (at most 5). */
    double getTailSeconds() const;

private:
    struct Param { enum : size_t { tempoSync, delayTimeLeft, delayTimeRight, noteValueLeft, noteValueRight, sync, feedback, filterFreq, mix, channelMode }; };
    ParameterReader<10> parameter;
    void processSteady (float* left, float* right, int n, float fb, float wetShare) noexcept;
    dsp::RingDelay delayLineLeft, delayLineRight;
    dsp::TptLowPass feedbackFilterLeft, feedbackFilterRight;
    dsp::DelayTimeCrossfade leftTimeFade, rightTimeFade;
    dsp::SmoothedParameter feedback, mix, cutoff;
    bool timesReady = false;
};

class OstrevaneLimiter final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "LIMITER";

    explicit OstrevaneLimiter (te::PluginCreationInfo);
    ~OstrevaneLimiter() override;

    juce::String getName() const override                  { return "Limiter"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    struct Param { enum : size_t { inputGain, ceiling, release }; };
    ParameterReader<3> parameter;
    juce::dsp::Gain<float> inputGain;
    dsp::SmoothedParameter ceiling;
    float envelope = 0.0f;
};

/** Instant-attack peak limiting of all channels together with one envelope (the
    caller's state): no sample leaves outside ±ceiling. */
void applyPeakLimiter (float& envelope, float* const* channels, int numChannels, int numSamples,
                       float ceiling, float releaseCoefficient) noexcept;

/** exp(-2π·1000 / (fs × ms)), or 0 below 0.001 ms. */
float limiterReleaseCoefficient (float releaseMs, double sampleRate) noexcept;

} // namespace ostrevane::processors
