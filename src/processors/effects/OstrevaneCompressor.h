#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The compressor, with a side-chain key input.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneCompressor final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "COMPRESSOR";

    explicit OstrevaneCompressor (te::PluginCreationInfo);
    ~OstrevaneCompressor() override;

    juce::String getName() const override                  { return "Compressor"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
