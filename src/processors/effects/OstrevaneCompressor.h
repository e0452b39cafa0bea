#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/ParameterReader.h"
#include "processors/effects/PeakCompressor.h"

#include <juce_dsp/juce_dsp.h>

namespace ostrevane::processors
{

// The compressor: a per-channel peak envelope and hard-knee gain law whose knee
// control shifts the threshold and softens the ratio, a side-chain key that drives
// one linked gain for all channels, a ramped makeup gain and a dry/wet mix.

class OstrevaneCompressor final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "COMPRESSOR";

    explicit OstrevaneCompressor (te::PluginCreationInfo);
    ~OstrevaneCompressor() override;

    juce::String getName() const override                  { return "Compressor"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    struct Settings
    {
        float threshold, ratio;
    };

    /** The knee turned into a shifted threshold and a softened ratio. */
    static Settings translateKnee (float thresholdDb, float ratio, float kneeDb) noexcept;

private:
    struct Param { enum : size_t { threshold, ratio, knee, attack, release, makeupGain, mix, externalKey }; };
    ParameterReader<8> parameter;
    dsp::PeakCompressor compressor;
    juce::dsp::Gain<float> makeupStage;
    juce::AudioBuffer<float> dryBuffer;
    dsp::SmoothedParameter thresholdGlide, ratioGlide, kneeGlide, mix;
    float keyEnvelope = 0.0f;

    void processKeyed (juce::AudioBuffer<float>&, int start, int n, Settings, float attackMs, float releaseMs) noexcept;
};

} // namespace ostrevane::processors
