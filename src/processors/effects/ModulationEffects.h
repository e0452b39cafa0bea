#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

namespace ostrevane::processors
{

// The delay-based and all-pass modulation effects: chorus (up to four voices spread
// across the stereo field), flanger (a geometric sweep with negative feedback),
// phaser (an all-pass chain swept by an LFO or by the input's envelope) and vibrato.

class OstrevaneChorus final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "CHORUS";

    explicit OstrevaneChorus (te::PluginCreationInfo);
    ~OstrevaneChorus() override;

    juce::String getName() const override                  { return "Chorus"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    struct VoiceGains
    {
        std::array<float, 4> left {}, right {};
        float norm = 1.0f;
    };

    /** The left and right gains of n voices (1..4) at a spread of 0..1. */
    static VoiceGains voiceGains (int voices, float spread) noexcept;

private:
    std::array<std::array<dsp::RingDelay, 2>, 4> voiceDelayLines;
    std::array<float, 4> voicePhases { 0.0f, 0.25f, 0.5f, 0.75f };
    dsp::SmoothedParameter mix, depth, centre, spread;
};

class OstrevanePhaser final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "PHASER";

    explicit OstrevanePhaser (te::PluginCreationInfo);
    ~OstrevanePhaser() override;

    juce::String getName() const override                  { return "Phaser"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The stage count of a "stages" value: 2, 4, 6, 8 or 12. */
    static int stageCount (float stages) noexcept;

    /** The sweep frequency the chains last used (for checks). */
    float getLastSweepFrequency() const noexcept          { return lastSweep; }

private:
    struct Stage
    {
        float s = 0.0f;
        float process (float in, float g) noexcept
        {
            const float v = (in - s) * g;
            const float lp = s + v;
            s = lp + v;
            return 2.0f * lp - in;
        }
    };

    std::array<Stage, 12> leftStages, rightStages;
    float lfoPhase = 0.0f, envelope = 0.0f, feedbackLeft = 0.0f, feedbackRight = 0.0f, lastSweep = 0.0f;
    dsp::SmoothedParameter depth, sensitivity, feedback, mix, centre;
};

class OstrevaneFlanger final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "FLANGER";

    explicit OstrevaneFlanger (te::PluginCreationInfo);
    ~OstrevaneFlanger() override;

    juce::String getName() const override                  { return "Flanger"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    int getDelayCapacity() const noexcept                  { return delayLine[0].getCapacity() - 1; }

private:
    std::array<dsp::RingDelay, 2> delayLine;
    double lfoPhase = 0.0;
    std::array<float, 2> feedbackSamples {};
    juce::SmoothedValue<float> delaySmoothed, depthSmoothed, feedbackSmoothed, mixSmoothed;
};

class OstrevaneVibrato final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "VIBRATO";

    explicit OstrevaneVibrato (te::PluginCreationInfo);
    ~OstrevaneVibrato() override;

    juce::String getName() const override                  { return "Vibrato"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    std::array<dsp::RingDelay, 2> delayLine;
    double lfoPhase = 0.0;
    dsp::SmoothedParameter depth, mix;
};

/** The LFO shapes shared by the modulation and LFO effects, from -1 to 1: 0 sine,
    1 triangle (from -1, peaking at phase 0.5), 2 square, 3 sawtooth, others 0. */
float lfoWaveValue (float phase, int waveform) noexcept;

} // namespace ostrevane::processors
