#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The de-esser, with a side-chain key input. The id "range" is the band width and "reduction" the amount.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneDeEsser final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "DE_ESSER";

    explicit OstrevaneDeEsser (te::PluginCreationInfo);
    ~OstrevaneDeEsser() override;

    juce::String getName() const override                  { return "De-Esser"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
