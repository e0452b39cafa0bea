#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

// The delay-modulation effects: chorus, flanger, phaser and vibrato.
// Their sound comes later: until then each passes audio unchanged, with its
// final parameters, type and name, so records and saved states are already right.

class OstrevaneChorus final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "CHORUS";

    explicit OstrevaneChorus (te::PluginCreationInfo);
    ~OstrevaneChorus() override;

    juce::String getName() const override                  { return "Chorus"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevanePhaser final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "PHASER";

    explicit OstrevanePhaser (te::PluginCreationInfo);
    ~OstrevanePhaser() override;

    juce::String getName() const override                  { return "Phaser"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneFlanger final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "FLANGER";

    explicit OstrevaneFlanger (te::PluginCreationInfo);
    ~OstrevaneFlanger() override;

    juce::String getName() const override                  { return "Flanger"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

class OstrevaneVibrato final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "VIBRATO";

    explicit OstrevaneVibrato (te::PluginCreationInfo);
    ~OstrevaneVibrato() override;

    juce::String getName() const override                  { return "Vibrato"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override                    {}
    void process (juce::AudioBuffer<float>&, int) override {}
};

} // namespace ostrevane
