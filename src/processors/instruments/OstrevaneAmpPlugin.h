#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

/** What the guitar and bass amp simulators share: an effect that reports its
    latency. Until their models exist they pass audio unchanged with none. */
class OstrevaneAmpPlugin : public OstrevanePlugin
{
public:
    using OstrevanePlugin::OstrevanePlugin;

    double getLatencySeconds() override                     { return 0.0; }
    void prepare (double, int) override                     {}
    void process (juce::AudioBuffer<float>&, int) override  {}
};

class OstrevaneGuitarAmp final : public OstrevaneAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "GUITAR_AMP";
    using OstrevaneAmpPlugin::OstrevaneAmpPlugin;
    ~OstrevaneGuitarAmp() override;

    juce::String getName() const override                   { return "Guitar Amp"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

class OstrevaneBassAmp final : public OstrevaneAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "BASS_AMP";
    using OstrevaneAmpPlugin::OstrevaneAmpPlugin;
    ~OstrevaneBassAmp() override;

    juce::String getName() const override                   { return "Bass Amp"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

} // namespace ostrevane
