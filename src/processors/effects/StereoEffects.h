#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// Utility, channel pan, stereo imager and stereo spreader.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneUtility final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "UTILITY";

    explicit OstrevaneUtility (te::PluginCreationInfo);
    ~OstrevaneUtility() override;

    juce::String getName() const override                  { return "Utility"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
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
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}

    te::AutomatableParameter* panL = nullptr;
    te::AutomatableParameter* panR = nullptr;
    te::AutomatableParameter* depth = nullptr;
    te::AutomatableParameter* trackMute = nullptr;      ///< 0 or 1; mute automation drives it
};

class OstrevaneStereoImager final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_IMAGER";

    explicit OstrevaneStereoImager (te::PluginCreationInfo);
    ~OstrevaneStereoImager() override;

    juce::String getName() const override                  { return "Stereo Imager"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneStereoSpreader final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_SPREADER";

    explicit OstrevaneStereoSpreader (te::PluginCreationInfo);
    ~OstrevaneStereoSpreader() override;

    juce::String getName() const override                  { return "Stereo Spreader"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
