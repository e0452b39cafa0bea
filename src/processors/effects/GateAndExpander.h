#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The noise gate and the downward expander, both with a side-chain key input.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneGate final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "GATE";

    explicit OstrevaneGate (te::PluginCreationInfo);
    ~OstrevaneGate() override;

    juce::String getName() const override                  { return "Noise Gate"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneExpander final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "EXPANDER";

    explicit OstrevaneExpander (te::PluginCreationInfo);
    ~OstrevaneExpander() override;

    juce::String getName() const override                  { return "Expander"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
