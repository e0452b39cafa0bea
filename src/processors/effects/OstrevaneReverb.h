#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The algorithmic reverb; its tail follows the decay and pre-delay.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneReverb final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "REVERB";

    explicit OstrevaneReverb (te::PluginCreationInfo);
    ~OstrevaneReverb() override;

    juce::String getName() const override                  { return "Reverb"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    double getTailLength() const override;
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
