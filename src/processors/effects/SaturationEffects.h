#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

namespace ostrevane::processors
{

// The waveshaping effects: overdrive (three shapers, a 5 Hz DC blocker and a tone
// low-pass on the wet path), tape saturation (a soft shaper, then a warmth low-pass
// on the whole output) and bitcrusher (sample-and-hold and quantisation).

class OstrevaneOverdrive final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "OVERDRIVE";

    explicit OstrevaneOverdrive (te::PluginCreationInfo);
    ~OstrevaneOverdrive() override;

    juce::String getName() const override                  { return "Overdrive"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The shaper a character value selects, applied to a pre-gained sample. */
    static float shape (float s, float character) noexcept;

private:
    std::array<dsp::BiquadState, 2> toneFilter;
    juce::AudioBuffer<float> wetBuffer;
    std::array<float, 2> lastShaped {}, lastBlocked {};
    float dcCoefficient = 0.0f;
    juce::AudioBuffer<float> ramps;
    dsp::SmoothedParameter drive, output, mix, toneCutoff;
};

class OstrevaneBitcrusher final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "BITCRUSHER";

    explicit OstrevaneBitcrusher (te::PluginCreationInfo);
    ~OstrevaneBitcrusher() override;

    juce::String getName() const override                  { return "Bitcrusher"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** x on a grid of 2^(bits-1) levels per unit, from -1 to 1 - one step. */
    static float quantise (float x, int bits) noexcept;

    /** The word length a "bitDepth" value gives: its whole part (automation may land between steps). */
    static int wordLength (float bitDepth) noexcept        { return juce::jlimit (1, 24, (int) bitDepth); }

private:
    float heldLeft = 0.0f, heldRight = 0.0f;
    int holdCounter = 0;
    dsp::SmoothedParameter mix;
};

class OstrevaneTapeSaturation final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "TAPE_SATURATION";

    explicit OstrevaneTapeSaturation (te::PluginCreationInfo);
    ~OstrevaneTapeSaturation() override;

    juce::String getName() const override                  { return "Tape Saturation"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The warmth low-pass cutoff: 20000 Hz at warmth 0 down to 1000 Hz at 100. */
    static float warmthCutoff (float warmth) noexcept     { return (1.0f - warmth / 100.0f) * 19000.0f + 1000.0f; }

private:
    std::array<dsp::BiquadState, 2> warmthFilter;
    juce::AudioBuffer<float> ramps;
    dsp::SmoothedParameter drive, output, mix, warmthCutoffGlide;
};

} // namespace ostrevane::processors
