#pragma once

#include "processors/OstrevanePlugin.h"

namespace ostrevane::processors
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

} // namespace ostrevane::processors
