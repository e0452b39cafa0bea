#pragma once

#include "te/AutomatableParameter.h"
#include "te/EditItemID.h"
#include "te/MidiMessageArray.h"
#include "te/TimeTypes.h"
#include "te/plugins/Selectable.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>

namespace te
{

class Edit;
class Track;
class PluginList;

/** What a plug-in is made from: its Edit, its `PLUGIN` state, and whether it has just
    been created (as opposed to restored from a stored state). */
struct PluginCreationInfo
{
    Edit& edit;
    juce::ValueTree state;
    bool isNewPlugin = false;
};

/** The arguments of Plugin::initialise: where playback starts and the audio format. */
struct PluginInitialisationInfo
{
    TimePosition startTime;
    double sampleRate = 44100.0;
    int blockSizeSamples = 512;
};

/** One (sub-)block of audio for Plugin::applyToBuffer.

    The plug-in works on samples [bufferStartSample, bufferStartSample + bufferNumSamples)
    of `destBuffer`, in place. `bufferNumSamples` is never more than the block size the
    plug-in was initialised with. A key (sidechain) input, when wired, arrives in
    channels 2 and 3. MIDI time stamps are seconds from the start of this block.
*/
struct PluginRenderContext
{
    juce::AudioBuffer<float>* destBuffer = nullptr;
    juce::AudioChannelSet destBufferChannels;
    int bufferStartSample = 0, bufferNumSamples = 0;
    MidiMessageArray* bufferForMidiMessages = nullptr;
    TimeRange editTime;
    bool isPlaying = false, isRendering = false;
};

//==============================================================================
/** Base of every plug-in of an Edit: a wrapper over one `PLUGIN` node.

    The model side (state, parameters, enabling, wiring, place in a list) is message
    thread only. The audio side is applyToBuffer(), called on the audio or render
    thread by one graph at a time; it must not allocate, lock or log, and it reads the
    model only through atomics (isEnabled(), parameter current values).

    initialise() and deinitialise() run outside the audio callback and never while the
    plug-in is being processed. The graphs share the plug-in, so they go through the
    reference-counted baseClassInitialise() / baseClassDeinitialise().
*/
class Plugin : public juce::ReferenceCountedObject,
               public Selectable,
               protected juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Plugin>;

    explicit Plugin (PluginCreationInfo);
    ~Plugin() override;

    Edit& edit;
    juce::ValueTree state;
    const EditItemID itemID;

    //==============================================================================
    /** The `name` property, else the type. */
    virtual juce::String getName() const;

    /** The `type` property: "volume", "vst", a registered type... */
    virtual juce::String getPluginType();

    juce::String getSelectableDescription() override        { return getName(); }

    virtual void initialise (const PluginInitialisationInfo&)   {}
    virtual void deinitialise()                                 {}

    /** Forget any audio held (tails, ramps); called when playback jumps. */
    virtual void reset()                                        {}

    /** Processes one block in place. The default passes audio through. */
    virtual void applyToBuffer (const PluginRenderContext&)     {}

    /** Default: "Left" and "Right" both ways. */
    virtual void getChannelNames (juce::StringArray* ins, juce::StringArray* outs);

    virtual bool takesAudioInput()                  { return true; }
    virtual bool takesMidiInput()                   { return false; }
    virtual bool isSynth()                          { return false; }
    virtual bool producesAudioWhenNoAudioInput()    { return isSynth(); }
    virtual bool canBeAddedToClip()                 { return true; }
    virtual bool canBeAddedToRack()                 { return true; }
    virtual bool canBeMoved()                       { return true; }

    /** Why this plug-in cannot be put into a chain (a layout the host cannot serve);
        empty when it can. */
    virtual juce::String getInsertionRefusal()      { return {}; }

    /** Seconds of sound after the input stops; renders allow for it. */
    virtual double getTailLength() const            { return 0.0; }

    /** Seconds of delay; the graph compensates for it. */
    virtual double getLatencySeconds()              { return 0.0; }

    virtual int getNumOutputChannelsGivenInputs (int numInputs)   { return juce::jmin (numInputs, 2); }

    /** Takes the values of another state (a preset, an undo) into this plug-in. */
    virtual void restorePluginStateFromValueTree (juce::ValueTree&) {}

    /** Writes anything held outside the tree into `state`. */
    virtual void flushPluginStateToValueTree()      {}

    //==============================================================================
    /** Counts users: initialise() runs on the first call, and again on a later call
        with another rate or block size while no graph is processing the plug-in (see
        addActiveGraph()). Message thread or a render thread's start. */
    void baseClassInitialise (const PluginInitialisationInfo&);

    /** deinitialise() runs when the last user has gone. */
    void baseClassDeinitialise();

    bool isInitialised() const noexcept             { return initialiseCount > 0; }
    double getSampleRate() const noexcept           { return initialisedSampleRate; }
    int getBlockSize() const noexcept               { return initialisedBlockSize; }

    /** A graph that may be processing this plug-in counts itself in when it is
        installed and out once it has been retired; while any is counted, a change of
        rate or block size does not re-initialise the plug-in under it. Any thread. */
    void addActiveGraph() noexcept                  { activeGraphs.fetch_add (1, std::memory_order_acq_rel); }
    void removeActiveGraph() noexcept               { activeGraphs.fetch_sub (1, std::memory_order_acq_rel); }

    //==============================================================================
    /** Any thread. A disabled plug-in passes its audio through (a disabled send or
        return does nothing). */
    bool isEnabled() const noexcept                 { return enabledForAudio.load (std::memory_order_relaxed); }
    void setEnabled (bool);
    virtual bool canBeDisabled()                    { return true; }

    //==============================================================================
    /** Takes the node out of its list for good: listeners hear of the deletion. */
    void deleteFromParent();

    /** Takes the node out of its list (to move it elsewhere, say). */
    void removeFromParent();

    /** The track whose list holds this plug-in (the master track for the master list),
        or null. */
    Track* getOwnerTrack() const;

    /** The list holding this plug-in, or null. */
    PluginList* getOwnerList() const;

    //==============================================================================
    /** A new parameter kept in creation order, with its automation curve in this
        plug-in's state. The default value is the range start. */
    AutomatableParameter* addParam (const juce::String& paramID, const juce::String& name,
                                    juce::NormalisableRange<float> valueRange);
    AutomatableParameter* addParam (const juce::String& paramID, const juce::String& name,
                                    juce::NormalisableRange<float> valueRange, float defaultValue);

    /** The same with every field of the info open (a hosted parameter, say); the
        plug-in, owner state, tempo sequence, undo manager and automation switches are
        filled in when left empty. */
    AutomatableParameter* addParam (AutomatableParameter::Info);

    juce::Array<AutomatableParameter*> getAutomatableParameters() const;
    int getNumAutomatableParameters() const noexcept    { return autoParams.size(); }
    AutomatableParameter* getAutomatableParameter (int index) const noexcept  { return autoParams[index].get(); }
    AutomatableParameter::Ptr getAutomatableParameterByID (const juce::String& paramID) const;

    /** Drops every parameter (a hosted plug-in whose instance changed). */
    void deleteAutomatableParameters();

    //==============================================================================
    struct Wire
    {
        int sourceChannelIndex = 0, destChannelIndex = 0;
    };

    /** Default: more than two input channels. */
    virtual bool canSidechain();

    /** The track whose audio feeds the key input (`sidechainSourceID`), or invalid. */
    EditItemID getSidechainSourceID() const;
    void setSidechainSourceID (EditItemID);

    /** Wires 0->0, 1->1, 2->2 and 3->3. Source channels 0 and 1 are the track's own
        audio, 2 and up the key. */
    void guessSidechainRouting();

    int getNumWires() const;
    Wire getWire (int index) const;
    void makeConnection (int sourceChannel, int destChannel, juce::UndoManager*);
    void breakConnection (int sourceChannel, int destChannel, juce::UndoManager* = nullptr);

protected:
    /** Listens to the plug-in's own state on the message thread; subclasses that
        override it call this first. */
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

    /** The value last passed to initialise(). */
    PluginInitialisationInfo getInitialisationInfo() const noexcept  { return lastInitInfo; }

private:
    juce::ReferenceCountedArray<AutomatableParameter> autoParams;
    juce::CachedValue<bool> enabledValue;
    std::atomic<bool> enabledForAudio { true };

    int initialiseCount = 0;
    double initialisedSampleRate = 0.0;
    int initialisedBlockSize = 0;
    PluginInitialisationInfo lastInitInfo;
    std::atomic<int> activeGraphs { 0 };

    juce::ValueTree getConnectionsState (bool createIfMissing);

    JUCE_DECLARE_NON_COPYABLE (Plugin)
};

} // namespace te
