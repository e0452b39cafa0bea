#pragma once

#include <array>

#include "te/hosting/ChannelWiring.h"
#include "te/hosting/Lv2Ports.h"
#include "te/hosting/ParameterChangeRelay.h"
#include "te/plugins/Plugin.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace te
{

class Engine;
class OffThreadCreation;

/** "vst": a hosted plug-in (VST3, or LV2) in an Edit.

    The `PLUGIN` node names the plug-in (`uniqueId`, `uid`, `filename`, `name`,
    `manufacturer`, `format`) and keeps its state as base64 in `state`. On construction
    the description is looked up in the PluginManager's known list and an instance is made
    through PluginManager::createPluginInstance at the device's rate and block size
    (44100 Hz and 512 without a device); a format that needs the message thread free
    while it creates gets an asynchronous creation instead, and the instance appears on a
    later message-loop turn. So does an LV2 plug-in of an Edit for editing while the
    manager makes those off the message thread: one that has not finished within the
    manager's time-out stays without an instance, with a load error that says so. The stored state is then restored and one
    AutomatableParameter made per instance parameter (the plug-in's own bypass excepted:
    the engine's enable switch is the way to bypass it).

    Whatever the instance reports about its parameters, on any thread, reaches the
    parameters' listeners on the message thread, in order (see ParameterChangeRelay),
    and marks the Edit as changed. When the plug-in goes, its instance leaves through
    PluginManager::releasePluginInstance on the message thread.
*/
class ExternalPlugin : public Plugin,
                       private juce::AudioProcessorListener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ExternalPlugin>;

    explicit ExternalPlugin (PluginCreationInfo);
    ~ExternalPlugin() override;

    static const char* xmlTypeName;

    /** A `PLUGIN` state for the described plug-in. */
    static juce::ValueTree create (Engine&, const juce::PluginDescription&);

    //==============================================================================
    juce::AudioPluginInstance* getAudioPluginInstance() const noexcept  { return instance.get(); }
    bool isInstanceLoaded() const noexcept                  { return instance != nullptr; }
    bool isInstanceCreationPending() const noexcept         { return creationPending; }

    /** True when a creation on a thread of its own was given up on: it did not finish
        within the plug-in manager's time-out (getLoadError says so). */
    bool isCreationAbandoned() const noexcept               { return creationAbandoned; }

    /** Runs fn on the message thread once a pending creation has ended (loaded, failed
        or given up on: ended is true), or when the plug-in goes first (false: fn must
        not touch it). At once, with true, when nothing is pending. */
    void whenCreationEnds (std::function<void (bool ended)> fn);

    /** Why there is no instance; empty while loaded or pending. */
    juce::String getLoadError() const                       { return loadError; }

    /** Set when the plug-in's audio ports cannot all be connected: it is never run. */
    juce::String getInsertionRefusal() override             { return layoutRefusal; }

    /** The instance's description when loaded, else the one the state names. */
    juce::PluginDescription getPluginDescription() const;
    juce::String getIdentifierString() const                { return getPluginDescription().createIdentifierString(); }

    //==============================================================================
    juce::String getName() const override;
    juce::String getPluginType() override                   { return xmlTypeName; }
    juce::String getSelectableDescription() override        { return getName(); }

    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void reset() override;
    void applyToBuffer (const PluginRenderContext&) override;

    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override;
    bool takesMidiInput() override;
    bool isSynth() override;
    bool canSidechain() override;
    double getTailLength() const override;
    double getLatencySeconds() override;

    /** Writes the instance's state into `state` (base64). */
    void flushPluginStateToValueTree() override;

    /** Takes `state` from the given node and loads it into the instance. */
    void restorePluginStateFromValueTree (juce::ValueTree&) override;

    //==============================================================================
    /** A sample beyond this (or not a number, or infinite) is no signal: the block that
        holds it is the plug-in blowing up. */
    static constexpr float outputLimit = 64.0f;

    /** True when every sample of the channels is finite and within ±outputLimit. */
    static bool isSaneOutput (const juce::AudioBuffer<float>&, int numChannels, int start, int numSamples) noexcept;

    /** Blocks of this insert that were silenced because the plug-in's output was not a
        signal; the log says so once. Any thread. */
    juce::int64 getNumSilencedBlocks() const noexcept  { return silencedBlocks.load (std::memory_order_relaxed); }

private:
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription storedDescription;
    juce::String loadError;
    bool creationPending = false;
    bool creationAbandoned = false;
    std::shared_ptr<ExternalPlugin*> liveToken;     // async creation checks we still exist
    std::shared_ptr<OffThreadCreation> offThreadCreation;
    std::optional<std::pair<double, int>> preparedWhenCreated;  // rate and block of the creation's own prepare
    std::vector<std::function<void (bool)>> creationWaiters;
    std::array<char, 1024> codeIdentifier {};       // the identifier a crash inside the plug-in names (UTF-8)

    // Indexed by the instance's parameter index; null for a parameter not mirrored.
    std::vector<AutomatableParameter*> parametersByIndex;
    std::vector<float> lastValueSentToInstance;     // audio side

    ParameterChangeRelay relay;

    juce::String layoutRefusal;
    std::unique_ptr<Lv2DirectInstance> direct;      // runs a plug-in whose ports the wrapper cannot all connect
    ChannelWiring wiring;                           // set when preparing, read by the audio side
    juce::AudioBuffer<float> scratch;               // the instance's buffer: a channel for every port
    juce::MidiBuffer midiScratch;
    bool instancePrepared = false;
    std::atomic<bool> preparing { false };          // the instance's reports meanwhile are not changes
    std::atomic<juce::AudioPluginInstance*> audioInstance { nullptr };   // what the audio side processes
    // The latency an LV2 plug-in will report with the settings it was last asked about
    // (message thread): probed again only when a setting or the rate changes.
    struct LatencyProbe
    {
        double rate = 0.0;
        std::vector<float> values;
        std::optional<int> samples;
        bool done = false;
    };
    LatencyProbe latencyProbe;
    std::optional<int> probeReportedLatency (double rate);
    std::optional<int> probeWithSecondInstance (double rate, int blockSize);

    std::atomic<juce::int64> silencedBlocks { 0 };
    std::atomic<bool> silenceNoticePosted { false };    // the log line is handed to the message thread once

    void startCreatingInstance();
    void startCreatingOffMessageThread (double rate, int block);
    void creationEnded();
    void instanceCreated (std::unique_ptr<juce::AudioPluginInstance>, const juce::String& error);
    void restoreStateIntoInstance();
    void mirrorParameters();
    void releaseInstance();
    void prepareInstance (double sampleRate, int blockSize);
    void deliverChange (const ParameterChangeRelay::Change&);
    void resyncParameters();

    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex) override;

    JUCE_DECLARE_NON_COPYABLE (ExternalPlugin)
};

} // namespace te
