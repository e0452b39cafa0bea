#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

namespace ostrevane::processors
{

// The LFO effects: tremolo, auto pan and auto filter. Each LFO runs freely in hertz
// or locks to the tempo and the song position (running on from its own counter
// while the transport is stopped).

class OstrevaneTremolo final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "TREMOLO";

    explicit OstrevaneTremolo (te::PluginCreationInfo);
    ~OstrevaneTremolo() override;

    juce::String getName() const override                  { return "Tremolo"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    double lfoPhase = 0.0;
    dsp::SmoothedParameter depth, stereoOffset;
};

class OstrevaneAutoPan final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_PAN";

    explicit OstrevaneAutoPan (te::PluginCreationInfo);
    ~OstrevaneAutoPan() override;

    juce::String getName() const override                  { return "Auto Pan"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    double lfoPhase = 0.0;
    dsp::SmoothedParameter depth, stereoOffset;
};

class OstrevaneAutoFilter final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_FILTER";

    explicit OstrevaneAutoFilter (te::PluginCreationInfo);
    ~OstrevaneAutoFilter() override;

    juce::String getName() const override                  { return "Auto Filter"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The filter design at a cutoff: 0 low-pass, 1 high-pass, 2 band-pass. */
    static dsp::Biquad design (int filterType, float cutoff, float q, double sampleRate) noexcept;

    /** The quality a resonance gives a filter type. */
    static float qualityFor (int filterType, float resonance) noexcept;

private:
    std::array<dsp::BiquadState, 2> filter;
    dsp::Biquad coefficients;
    juce::AudioBuffer<float> dryBuffer;
    double lfoPhase = 0.0, controlPhase = 0.0;
    int controlCountdown = 0;
    dsp::SmoothedParameter frequency, resonance, lfoDepth, mix;
};

/** The LFO shape with the square's edges softened into ramps `edgeWidth` cycles wide. */
float lfoWaveValueSoftSquare (double phase, int waveform, double edgeWidth) noexcept;

} // namespace ostrevane::processors
