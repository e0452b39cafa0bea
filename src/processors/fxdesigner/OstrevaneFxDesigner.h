#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

/** Runs a designed effect chain, kept as JSON text in the state property "chainJson"
    ("[]" for an empty chain). It declares no automatable parameters. Until the chain
    runner exists the processor passes audio unchanged and has no tail. */
class OstrevaneFxDesigner final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "OSTREVANE_FX_DESIGNER";

    explicit OstrevaneFxDesigner (te::PluginCreationInfo);
    ~OstrevaneFxDesigner() override;

    juce::String getName() const override                  { return "FX Designer"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    double getTailLength() const override                  { return 0.0; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
