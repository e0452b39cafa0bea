#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/ParameterReader.h"

namespace ostrevane::processors
{

// The noise gate and the downward expander, both with a side-chain key input. Each
// detects the peak of its own channels (or of the key), attenuates below a threshold
// and reports the smallest gain of each call as its gain reduction.

class OstrevaneGate final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "GATE";

    explicit OstrevaneGate (te::PluginCreationInfo);
    ~OstrevaneGate() override;

    juce::String getName() const override                  { return "Noise Gate"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    struct Param { enum : size_t { threshold, range, attack, hold, release, externalKey }; };
    ParameterReader<6> parameter;
    float envelope = 0.0f, holdRemaining = 0.0f;
    bool open = false;
};

class OstrevaneExpander final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "EXPANDER";

    explicit OstrevaneExpander (te::PluginCreationInfo);
    ~OstrevaneExpander() override;

    juce::String getName() const override                  { return "Expander"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    struct Param { enum : size_t { threshold, ratio, attack, release, range, mix, externalKey }; };
    ParameterReader<7> parameter;
    float envelope = 0.0f;
    dsp::SmoothedParameter thresholdGain, floorGain, ratio, mix;
    float floorRatio = -1.0f, floorLowest = -1.0f, floorGainValue = 1.0f;   // the gain 100 dB and more below
};

/** The reduction in dB for the smallest linear gain of a call (120 at silence). */
float reductionForSmallestGain (float smallestGain) noexcept;

} // namespace ostrevane::processors
