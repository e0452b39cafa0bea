#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

/** What the four built-in instruments share: they render from MIDI alone (no audio
    input), take their MIDI once per block through gatherBlockMidi(), and bypass the
    base's sub-block path. Until their voices exist they render silence. */
class OstrevaneInstrumentPlugin : public OstrevanePlugin
{
public:
    using OstrevanePlugin::OstrevanePlugin;

    bool takesAudioInput() override                         { return false; }
    bool takesMidiInput() override                          { return true; }
    bool isSynth() override                                 { return true; }
    bool producesAudioWhenNoAudioInput() override           { return true; }
    double getTailLength() const override                   { return 0.0; }

    void applyToBuffer (const te::PluginRenderContext&) override;
    void prepare (double, int) override                     {}
    void process (juce::AudioBuffer<float>&, int) override  {}
    void release() override                                 {}
};

class OstrevaneSynth final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "SYNTH";
    using OstrevaneInstrumentPlugin::OstrevaneInstrumentPlugin;
    ~OstrevaneSynth() override;

    juce::String getName() const override                   { return "Synth"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

class OstrevaneDrumMachine final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "DRUM_MACHINE";
    using OstrevaneInstrumentPlugin::OstrevaneInstrumentPlugin;
    ~OstrevaneDrumMachine() override;

    juce::String getName() const override                   { return "Drum Machine"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

class OstrevaneSampler final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "INSTRUMENT_SAMPLER";
    using OstrevaneInstrumentPlugin::OstrevaneInstrumentPlugin;
    ~OstrevaneSampler() override;

    juce::String getName() const override                   { return "Instrument Sampler"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

class OstrevaneDrumSampler final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "DRUM_SAMPLER";
    using OstrevaneInstrumentPlugin::OstrevaneInstrumentPlugin;
    ~OstrevaneDrumSampler() override;

    juce::String getName() const override                   { return "Drum Sampler"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

} // namespace ostrevane
