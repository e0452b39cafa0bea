#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The stereo delay (its tail follows the echo time and feedback) and the peak limiter.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneDelay final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "DELAY";

    explicit OstrevaneDelay (te::PluginCreationInfo);
    ~OstrevaneDelay() override;

    juce::String getName() const override                  { return "Delay"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    double getTailLength() const override;
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}

    /** The longest single echo in seconds (at most 5). */
    double getTailSeconds() const;
};

class OstrevaneLimiter final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "LIMITER";

    explicit OstrevaneLimiter (te::PluginCreationInfo);
    ~OstrevaneLimiter() override;

    juce::String getName() const override                  { return "Limiter"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
