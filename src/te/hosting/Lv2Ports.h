#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace te
{

/** The audio ports an installed LV2 plug-in declares, as its own description says.

    JUCE's LV2 wrapper lays a plug-in's audio ports out as buses and connects only the
    ports those buses map; a plug-in whose required ports outnumber its buses' channels
    would be run with ports left unconnected. Counting them from the description shows
    it before the plug-in ever runs. Message thread.
*/
struct Lv2PortCount
{
    int requiredInputs = 0, requiredOutputs = 0;

    /** The counts for the plug-in with this URI; nothing when it is not installed. */
    static std::optional<Lv2PortCount> find (const juce::String& uri);

    /** Why a plug-in with these counts cannot run with the channels the wrapper offers
        it; empty when every required port gets a channel. */
    static juce::String refusalFor (const juce::String& name, const Lv2PortCount&,
                                    int inputChannels, int outputChannels);
};

/** The path of the binary that holds the code of the installed LV2 plug-in with this
    URI (a plug-in is named by its URI, its code lives in its bundle); empty when it is
    not installed or names no local file. Message thread. */
juce::String lv2LibraryPath (const juce::String& uri);

//==============================================================================
/** The named values (scale points) of an LV2 control input that is an enumeration, as
    the plug-in's own description says, with their labels as UTF-8 text.

    JUCE's wrapper reads the labels byte by byte, so a label beyond ASCII ("Blackman–
    Nuttall") comes out garbled, and it maps a text naming no label to the default.
    Reading them here gives the page the real labels and an exact match. Message thread.
*/
struct Lv2Choices
{
    struct Choice
    {
        juce::String label;
        float value = 0.0f;
    };

    float minimum = 0.0f, maximum = 1.0f;
    std::vector<Choice> choices;     // in the order of their values

    /** The choices of the control input with this symbol; nothing when the plug-in is
        not installed, has no such port, or the port is no enumeration of named values. */
    static std::optional<Lv2Choices> find (const juce::String& uri, const juce::String& symbol);

    /** The normalised value a text names: a label, matched exactly, or a number that is
        one of the values. Nothing when the text names no choice. */
    std::optional<float> normalisedValueFor (const juce::String& text) const;

    /** The label of the choice at a normalised value (the nearest one). */
    juce::String labelFor (float normalisedValue) const;
};

//==============================================================================
/** The plug-in's own UI that a host of this widget type can show, as its description
    gives it, with the control ports the UI reads and writes. */
struct Lv2UiDescription
{
    juce::String uiUri, uiTypeUri, bundlePath, binaryPath;

    struct ControlPort { uint32_t index; juce::String symbol; float min, max; bool isInput; };
    std::vector<ControlPort> controls;

    /** How well a host of `hostType` shows a UI of `uiType`: 0 not at all, 1 best. */
    using Support = unsigned (*) (const char* hostType, const char* uiType);

    /** The best supported UI of the installed plug-in with this URI; nothing when it has
        none this host can show. Message thread. */
    static std::optional<Lv2UiDescription> find (const juce::String& pluginUri, const char* hostType, Support);
};

//==============================================================================
/** A saved LV2 state as JUCE's wrapper writes it: a lilv state, text.

    The wrapper saves control values from the plug-in's ports, and a value set on a
    parameter reaches the ports only when a block is processed: a state saved before
    that would lose it. This puts the parameters' values in.
*/
struct Lv2State
{
    /** `text` with each control input named in `normalisedValues` (by port symbol) at
        that value where it differs from the stored one, the plug-in's own state kept.
        `text` itself when nothing differs or it cannot be read. Message thread. */
    static juce::String withControlValues (const juce::String& uri, const juce::String& text,
                                           const std::map<juce::String, float>& normalisedValues);
};

//==============================================================================
/** An LV2 plug-in run directly, with every one of its ports connected: for plug-ins
    whose audio ports JUCE's wrapper cannot all connect.

    Only plug-ins made of audio and control ports, needing nothing beyond URID mapping,
    can be run this way. The wrapper's instance stays the plug-in's model (parameters,
    state, names); the control inputs here take its parameters' values before every
    run, matched by port symbol, so both always agree.
*/
class Lv2DirectInstance
{
public:
    /** Null, with the reason, when the plug-in cannot be run this way. Message thread. */
    static std::unique_ptr<Lv2DirectInstance> create (const juce::String& uri, double sampleRate, juce::String& error);
    ~Lv2DirectInstance();

    int getNumInputs() const noexcept           { return (int) audioInputs.size(); }
    int getNumOutputs() const noexcept          { return (int) audioOutputs.size(); }

    /** Message thread, never while running: makes the plug-in afresh at this rate,
        sizes the buffers for the block size and activates it with the bound parameters'
        values. */
    bool prepare (double sampleRate, int blockSize);
    void release();

    /** The parameters whose values the control inputs take, by port symbol (all but
        the bypass parameter). */
    void bindParameters (const juce::Array<juce::AudioProcessorParameter*>&,
                         const juce::AudioProcessorParameter* bypass);

    /** The state as JUCE's wrapper writes it (a lilv state), with the values of the
        control inputs as they are now. Message thread. */
    juce::String saveState();

    /** The latency in samples the plug-in reports through its latency port once it has
        run a silent block with its control inputs at these normalised values (by port
        symbol; the others at their defaults), on an instance of its own made for it.
        An LV2 plug-in writes that port in its run, so this is the figure its next
        block will report. Nothing when it has no latency port or cannot be run this
        way. Message thread. */
    static std::optional<int> probeLatency (const juce::String& uri, double sampleRate, int blockSize,
                                            const std::map<juce::String, float>& normalisedBySymbol);

    /** Whether the installed plug-in with this URI reports a latency. Message thread. */
    static bool reportsLatency (const juce::String& uri);

    //==============================================================================
    // Audio side: fill the inputs, run, read the outputs. Nothing allocates.
    float* getInput (int index) noexcept        { return inputs.getWritePointer (index); }
    const float* getOutput (int index) const noexcept  { return outputs.getReadPointer (index); }
    int getBlockSize() const noexcept           { return outputs.getNumSamples(); }
    void run (int numSamples) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    struct ControlPort { uint32_t index; juce::String symbol; float min, max, value; bool isInput; };
    struct Binding { juce::AudioProcessorParameter* parameter; size_t control; };

    std::vector<uint32_t> audioInputs, audioOutputs;
    std::vector<ControlPort> controls;
    std::vector<Binding> bindings;
    juce::AudioBuffer<float> inputs, outputs;

    explicit Lv2DirectInstance (std::unique_ptr<Impl>);
    void connectPorts();
    void readParameters() noexcept;

    JUCE_DECLARE_NON_COPYABLE (Lv2DirectInstance)
};

} // namespace te
