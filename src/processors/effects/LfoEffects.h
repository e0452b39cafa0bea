#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The LFO-driven effects: tremolo, auto pan and auto filter.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneTremolo final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "TREMOLO";

    explicit OstrevaneTremolo (te::PluginCreationInfo);
    ~OstrevaneTremolo() override;

    juce::String getName() const override                  { return "Tremolo"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneAutoPan final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_PAN";

    explicit OstrevaneAutoPan (te::PluginCreationInfo);
    ~OstrevaneAutoPan() override;

    juce::String getName() const override                  { return "Auto Pan"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneAutoFilter final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_FILTER";

    explicit OstrevaneAutoFilter (te::PluginCreationInfo);
    ~OstrevaneAutoFilter() override;

    juce::String getName() const override                  { return "Auto Filter"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
