#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

namespace ostrevane::processors
{

// Utility, channel pan, stereo imager and stereo spreader: gain and stereo tools.
// The Utility and the Channel Pan glide over 20 ms after a change (not on their first
// call), except that the Channel Pan follows moving lanes step by step as the graph
// plays them; the imager has no state; the spreader delays (and disperses) only the
// right channel, crossfading when its delay changes.

class OstrevaneUtility final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "UTILITY";

    explicit OstrevaneUtility (te::PluginCreationInfo);
    ~OstrevaneUtility() override;

    juce::String getName() const override                  { return "Utility"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    juce::SmoothedValue<float> gainSmoothed, leftBalanceSmoothed, rightBalanceSmoothed;
    dsp::SmoothedParameter width;

    void setTargets (bool jump);
};

class OstrevaneChannelPan final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "channelpan";

    explicit OstrevaneChannelPan (te::PluginCreationInfo);
    ~OstrevaneChannelPan() override;

    juce::String getName() const override                  { return "Channel Pan"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    bool canBeAddedToRack() override                       { return false; }
    void prepare (double, int) override;
    void applyToBuffer (const te::PluginRenderContext&) override;
    void process (juce::AudioBuffer<float>&, int) override;

    struct Gains
    {
        float leftToLeft, leftToRight, rightToLeft, rightToRight;
    };

    /** Each input channel's shares of the outputs for two pan positions and a pan
        depth (the gain of a centred channel in dB). */
    static Gains channelPanGains (float panLeft, float panRight, float depthDb) noexcept;

    te::AutomatableParameter* panL = nullptr;
    te::AutomatableParameter* panR = nullptr;
    te::AutomatableParameter* depth = nullptr;
    te::AutomatableParameter* trackMute = nullptr;      ///< 0 or 1; mute automation drives it

private:
    juce::SmoothedValue<float> leftToLeft, leftToRight, rightToLeft, rightToRight;
    float lastMuteGain = 1.0f;

    // Audio thread: the block whose moving curves the graph plays through this insert
    // in short steps (it says so with a call of no samples at the block's start). The
    // gains of such a block ramp over each step to the curves' values, as the fader's
    // do, rather than gliding after them.
    te::TimePosition steppedBlockStart;
    bool hasSteppedBlock = false, steppingNow = false, startGainsTaken = false;

    void setTargets (bool jump);
    void rampOverCall (float* left, float* right, int n) noexcept;
};

class OstrevaneStereoImager final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_IMAGER";

    explicit OstrevaneStereoImager (te::PluginCreationInfo);
    ~OstrevaneStereoImager() override;

    juce::String getName() const override                  { return "Stereo Imager"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    dsp::SmoothedParameter sideScale, midScale, leftGain, rightGain;
};

class OstrevaneStereoSpreader final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_SPREADER";

    explicit OstrevaneStereoSpreader (te::PluginCreationInfo);
    ~OstrevaneStereoSpreader() override;

    juce::String getName() const override                  { return "Stereo Spreader"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** The delay line's capacity in samples. */
    int getDelayCapacity() const noexcept                  { return delayLine.getCapacity(); }

private:
    dsp::RingDelay delayLine;
    dsp::DelayTimeCrossfade fade;
    std::array<float, 4> allpassIn {}, allpassOut {};
    dsp::SmoothedParameter dispersion, mix;
};

} // namespace ostrevane::processors
