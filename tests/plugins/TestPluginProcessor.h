/*
 * Answers the parts of juce::AudioProcessor that a test plug-in rarely cares about, so that a
 * fixture overrides just what it tests. processBlock is left undefined, which keeps the class
 * abstract: each plug-in must supply its own. State calls do nothing here, so a plug-in whose
 * values must survive has to override both of them.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ostrevane::testplugins
{

/** What the test plug-ins share: one stereo bus in and out, no editor, one program. */
class TestPluginProcessor : public juce::AudioProcessor
{
public:
    TestPluginProcessor()
        : juce::AudioProcessor (BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    // The name is a macro from the plug-in's build settings, so each target that includes this
    // header reports its own.
    const juce::String getName() const override                { return JucePlugin_Name; }
    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}
    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return false; }
    bool producesMidi() const override                         { return false; }
    juce::AudioProcessorEditor* createEditor() override        { return nullptr; }
    bool hasEditor() const override                            { return false; }
    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override     {}
    void setStateInformation (const void*, int) override       {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        // Stereo is only the default: mono to mono passes too, while mono to stereo fails. Two
        // disabled buses would compare equal, hence the second test.
        return layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet()
            && ! layouts.getMainOutputChannelSet().isDisabled();
    }
};

} // namespace ostrevane::testplugins
