#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The waveshaping effects: overdrive, tape saturation and bitcrusher.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneOverdrive final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "OVERDRIVE";

    explicit OstrevaneOverdrive (te::PluginCreationInfo);
    ~OstrevaneOverdrive() override;

    juce::String getName() const override                  { return "Overdrive"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneBitcrusher final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "BITCRUSHER";

    explicit OstrevaneBitcrusher (te::PluginCreationInfo);
    ~OstrevaneBitcrusher() override;

    juce::String getName() const override                  { return "Bitcrusher"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneTapeSaturation final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "TAPE_SATURATION";

    explicit OstrevaneTapeSaturation (te::PluginCreationInfo);
    ~OstrevaneTapeSaturation() override;

    juce::String getName() const override                  { return "Tape Saturation"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
