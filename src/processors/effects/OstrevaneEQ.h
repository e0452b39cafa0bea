#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The seven-band equaliser: low cut, five bell or shelf bands, high cut, polarity.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneEQ final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "EQ";

    explicit OstrevaneEQ (te::PluginCreationInfo);
    ~OstrevaneEQ() override;

    juce::String getName() const override                  { return "EQ"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
