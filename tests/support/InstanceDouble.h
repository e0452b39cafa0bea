#pragma once

#include "te/plugins/PluginManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>

namespace ostrevane::test
{

/** An in-process hosted plug-in that runs no foreign code: it passes audio through, has
    the parameters a test gives it, keeps its state as text and reports the description
    it was made for (any format name). */
class InstanceDouble : public juce::AudioPluginInstance
{
public:
    explicit InstanceDouble (const juce::PluginDescription& d, int numParameters = 1) : description (d)
    {
        addParameters (numParameters);
    }

    /** With these buses (the plain double's are stereo and inactive). */
    InstanceDouble (const juce::PluginDescription& d, int numParameters, const BusesProperties& buses)
        : juce::AudioPluginInstance (buses), description (d)
    {
        addParameters (numParameters);
    }

    void addParameters (int numParameters)
    {
        for (int i = 0; i < numParameters; ++i)
            AudioProcessor::addParameter (new juce::AudioParameterFloat (juce::ParameterID { "p" + juce::String (i), 1 }, "P" + juce::String (i),
                                                         juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override   { d = description; }
    const juce::String getName() const override                                { return description.name; }
    void prepareToPlay (double, int) override                                  {}
    void releaseResources() override                                           {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override  {}
    double getTailLengthSeconds() const override                               { return 0.0; }
    bool acceptsMidi() const override                                          { return false; }
    bool producesMidi() const override                                         { return false; }
    juce::AudioProcessorEditor* createEditor() override                        { return nullptr; }
    bool hasEditor() const override                                            { return false; }
    int getNumPrograms() override                                              { return 1; }
    int getCurrentProgram() override                                           { return 0; }
    void setCurrentProgram (int) override                                      {}
    const juce::String getProgramName (int) override                           { return {}; }
    void changeProgramName (int, const juce::String&) override                 {}

    void getStateInformation (juce::MemoryBlock& data) override
    {
        data.replaceAll (stateText.toRawUTF8(), stateText.getNumBytesAsUTF8());
    }

    void setStateInformation (const void* data, int size) override
    {
        stateText = juce::String::fromUTF8 (static_cast<const char*> (data), size);
    }

    juce::PluginDescription description;
    juce::String stateText { "initial" };
};

/** A double with a stereo input and output that writes one value into every sample it
    outputs: a signal, or what a plug-in that blew up writes (NaN, infinity, 1e35). */
struct WritesAValue : InstanceDouble
{
    explicit WritesAValue (const juce::PluginDescription& d)
        : InstanceDouble (d, 0, BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                 .withOutput ("Out", juce::AudioChannelSet::stereo())) {}

    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value.load(), b.getNumSamples());
    }

    std::atomic<float> value { 0.5f };
};

/** Routes every instance the engine creates to a WritesAValue (the last one made is
    `made`); restores the hook when it goes. */
class WritesAValueHook
{
public:
    explicit WritesAValueHook (te::PluginManager& m) : manager (m), original (m.createPluginInstance)
    {
        manager.createPluginInstance = [this] (const juce::PluginDescription& d, double, int, juce::String&)
            -> std::unique_ptr<juce::AudioPluginInstance>
        {
            auto instance = std::make_unique<WritesAValue> (d);
            made = instance.get();
            return instance;
        };
    }

    ~WritesAValueHook()    { manager.createPluginInstance = original; }

    WritesAValue* made = nullptr;

private:
    te::PluginManager& manager;
    std::function<std::unique_ptr<juce::AudioPluginInstance> (const juce::PluginDescription&, double, int, juce::String&)> original;
};

/** How the double answers a creation of a description (by identifier string). */
enum class DoubleOutcome { load, loadError, throwStandard, throwOther };

/** Routes the engine's instance creation of chosen descriptions to doubles; every
    other description is created as before. Restores the hook when it goes. */
class InstanceDoubleHook
{
public:
    explicit InstanceDoubleHook (te::PluginManager& m) : manager (m), original (m.createPluginInstance)
    {
        manager.createPluginInstance = [this] (const juce::PluginDescription& d, double rate, int block, juce::String& error)
            -> std::unique_ptr<juce::AudioPluginInstance>
        {
            ++creations;
            const auto found = outcomes.find (d.createIdentifierString());

            if (found == outcomes.end())
                return original != nullptr ? original (d, rate, block, error)
                                           : manager.pluginFormatManager.createPluginInstance (d, rate, block, error);

            switch (found->second)
            {
                case DoubleOutcome::loadError:     error = "double refused to load"; return nullptr;
                case DoubleOutcome::throwStandard: throw std::runtime_error ("double threw");
                case DoubleOutcome::throwOther:    throw 42;
                case DoubleOutcome::load:          break;
            }

            return std::make_unique<InstanceDouble> (d);
        };
    }

    ~InstanceDoubleHook()    { manager.createPluginInstance = original; }

    /** Adds the description to the known list, created as outcome says. */
    void add (const juce::PluginDescription& d, DoubleOutcome outcome)
    {
        manager.knownPluginList.addType (d);
        outcomes[d.createIdentifierString()] = outcome;
    }

    int creations = 0;

private:
    te::PluginManager& manager;
    std::function<std::unique_ptr<juce::AudioPluginInstance> (const juce::PluginDescription&, double, int, juce::String&)> original;
    std::map<juce::String, DoubleOutcome> outcomes;
};

/** A description of a plug-in that does not exist on disk. */
inline juce::PluginDescription describeDouble (const juce::String& name, const juce::String& format, const juce::String& path,
                                               int uniqueId, const juce::String& version = "1.0.0", bool instrument = false)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.manufacturerName = "Doubles";
    d.pluginFormatName = format;
    d.fileOrIdentifier = path;
    d.uniqueId = d.deprecatedUid = uniqueId;
    d.version = version;
    d.isInstrument = instrument;
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}

} // namespace ostrevane::test
