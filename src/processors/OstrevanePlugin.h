#pragma once

#include "te/plugins/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrevane::processors
{

/** The telemetry kinds a processor can be asked to feed (bits of one mask). */
namespace TelemetryKinds
{
    enum : int
    {
        gainReduction = 1,
        spectrum      = 2,
        spectrumPre   = 4,
        stereo        = 8,
        levels        = 16
    };
}

/** One module's gain reduction inside a designed chain (FX Designer meters). */
struct ModuleGainReductionReading
{
    juce::String blockId;
    int moduleIndex = 0;
    float gainReductionDb = 0.0f;
};

/** One module's input and output peaks inside a designed chain. */
struct ModuleLevelReading
{
    juce::String blockId;
    int moduleIndex = 0;
    float inputPeak = 0.0f, outputPeak = 0.0f;
};

//==============================================================================
/** Base of every built-in processor (effects, FX Designer, instruments, amps).

    The engine creates, lists, initialises, renders and destroys it like any plug-in;
    the base gives each processor the same small framework:

    - Parameters: a subclass constructor declares them with addParameter(), in listing
      order. Each value lives as a property of the plug-in's state tree named by its
      id (absent until first written: absent reads as the default), so saving,
      restoring, undo and automation need no code in the processor. Every range is
      linear; switches and choices are float parameters with step 1.
    - String state (setStateString / getStateString), in the same state tree; the
      state tree wins over the cache, so a value written from outside is seen.
    - An optional side-chain key: addExternalKeyParameter() after the own parameters
      adds the inputs "Key Left" and "Key Right"; during process() `numKeyChannels`
      (0..2) and `keyChannels` give the key of the current sub-block. A processor
      listens to it only when the key is present and "externalKey" is 0.5 or more.
    - A fixed processing contract: prepare(), then process() with sub-blocks of at
      most the prepared block size and at most two channels, then release().
      Unprepared processors pass audio unchanged.
    - MIDI for instruments: gatherBlockMidi() merges the block's MIDI and the messages
      queued from the message thread with addLiveMidiMessage(), in sample order, the
      arrival order kept among events that share a sample.
    - Telemetry taps for the insert telemetry hub: sample streams (post-process stereo,
      pre-process mono) and meters (gain reduction, input, output and key peaks),
      switched on per kind with setTelemetryMask().

    Threads: construction, state strings, restoring and setTelemetryMask run on the
    message thread; applyToBuffer, process, gatherBlockMidi and the stream writes on
    the audio (or render) thread, which never allocates, locks or logs here.
*/
class OstrevanePlugin : public te::Plugin
{
public:
    explicit OstrevanePlugin (te::PluginCreationInfo);
    ~OstrevanePlugin() override;

    //==============================================================================
    juce::String getName() const override = 0;
    juce::String getPluginType() override = 0;
    juce::String getSelectableDescription() override        { return getName(); }

    void initialise (const te::PluginInitialisationInfo&) override;
    void deinitialise() override;
    void applyToBuffer (const te::PluginRenderContext&) override;
    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override;
    bool takesAudioInput() override                         { return true; }
    bool canBeAddedToClip() override                        { return false; }

    /** Takes the parameter values v holds; parameters missing from v keep theirs and
        string state is not touched. */
    void restorePluginStateFromValueTree (juce::ValueTree& v) override;

    //==============================================================================
    /** The FX Designer appends its modules' readings; others add nothing. */
    virtual void collectModuleGainReductions (std::vector<ModuleGainReductionReading>&) {}
    virtual void collectModuleLevels (std::vector<ModuleLevelReading>&) {}

    /** Called by initialise() with a positive rate and block size (and also otherwise). */
    virtual void prepare (double sampleRate, int maximumBlockSize) = 0;

    /** In place, at most two channels and at most the prepared block size. */
    virtual void process (juce::AudioBuffer<float>& buffer, int numSamples) = 0;

    virtual void release() {}

    //==============================================================================
    /** The current value (automation included) of a declared parameter; 0 for an id
        nobody declared. Audio thread safe: the C-string form builds no juce::String. */
    float getParameterValue (const juce::String& paramId) const noexcept;
    float getParameterValue (const char* paramId) const noexcept;

    /** Writes a string-valued state property (no undo) and remembers its key. */
    void setStateString (const juce::String& key, const juce::String& value);

    /** The state tree's property, else the value last written here, else empty. */
    juce::String getStateString (const juce::String& key) const;

    /** The rate of the last initialisation (44100 before the first). */
    double getProcessorSampleRate() const noexcept          { return sampleRate; }

    /** Whether "externalKey" was declared (the processor has key inputs). */
    bool hasExternalKey() const noexcept                    { return externalKeyParameter != nullptr; }

    /** Keys ever written with setStateString, in first-write order. */
    const juce::StringArray& getStateStringKeys() const noexcept   { return stateStringKeys; }

    /** Keys of string state written by the insert layer on the user's behalf. */
    const juce::StringArray& getHostStringKeys() const noexcept    { return hostStringKeys; }
    void addHostStringKey (const juce::String& key)         { hostStringKeys.addIfNotAlreadyThere (key); }

    //==============================================================================
    /** Message thread: queues a message for the next block at sample 0. At most 256
        wait at once; further ones are dropped. */
    void addLiveMidiMessage (const juce::MidiMessage&);

    struct BlockMidiEvent
    {
        int samplePosition = 0;
        juce::MidiMessage message;
    };

    static constexpr int maxBlockMidiEvents = 2048;
    static constexpr int liveMidiCapacity = 256;

    /** Audio thread: the block's MIDI (positions from its time stamps, limited to the
        block) then the queued live messages at sample 0, at most 2048 in all, sorted
        by sample with arrival order kept among equal positions. */
    const std::vector<BlockMidiEvent>& gatherBlockMidi (const te::PluginRenderContext&, int numSamples);

    //==============================================================================
    /** The tempo in effect at the current sub-block's start (120 without a map). */
    double getCurrentTempoBpm() const;

    struct TempoSyncPhase
    {
        juce::int64 startSample = 0;
        double cyclesPerSample = 0.0;
        double phaseOffset = 0.0;
    };

    /** The phase (in cycles of beatsPerCycle beats) of the call's first sample is
        startSample × cyclesPerSample + phaseOffset. While the transport is stopped the
        sample count runs on from where it was. Audio thread. */
    TempoSyncPhase getTempoSyncPhase (int numSamples, double beatsPerCycle);

    //==============================================================================
    /** Message thread: the kinds the hub wants now. Streams are made on the first
        non-zero mask; a kind switched on discards what its stream held, a kind
        switched off resets its meters. */
    void setTelemetryMask (int mask);
    int getTelemetryMask() const noexcept                   { return telemetryMask.load (std::memory_order_acquire); }

    static constexpr int telemetryStreamSize = 32768;

    /** Message thread: moves the pending post-process samples (at most 32768) into
        the destinations; answers how many. 0 without streams. */
    int readTelemetrySamples (float* left, float* right);

    /** The same for the pre-process mono stream. */
    int readPreTelemetrySamples (float* mono);

    /** Message thread: each meter's value since the last read (-1 or false: none). */
    float takeGainReductionDb() noexcept                    { return gainReductionDb.exchange (-1.0f); }
    float takeInputPeak() noexcept                          { return inputPeak.exchange (-1.0f); }
    float takeOutputPeak() noexcept                         { return outputPeak.exchange (-1.0f); }
    float takeSidechainPeak() noexcept                      { return sidechainPeak.exchange (-1.0f); }
    bool takeLevelsPlayed() noexcept                        { return levelsPlayed.exchange (false); }

    /** Audio thread, for processors that meter gain reduction. */
    void reportGainReduction (float reductionDb) noexcept;
    void reportGainReductionFromPeaks (float inPeak, float outPeak, float offsetDb) noexcept;

    /** Audio thread: merges a key detector level into the side-chain meter. */
    void reportSidechainPeak (float peak) noexcept;

    /** The largest magnitude of the first numSamples samples of all channels. */
    static float measurePeak (const juce::AudioBuffer<float>&, int numSamples) noexcept;

protected:
    /** Declares one parameter (constructors only): a linear range with the given step
        (0 = continuous), its value bound to the state property named `id`. */
    te::AutomatableParameter* addParameter (const juce::String& id, const juce::String& name,
                                            float minimum, float maximum, float defaultValue, float interval);

    /** One parameter declaration: id, display name, range, default and step. */
    struct ParameterSpec
    {
        const char* id;
        const char* name;
        float minimum, maximum, defaultValue, interval;
    };

    /** Declares the parameters in the order given. */
    void addParameters (std::initializer_list<ParameterSpec>);

    /** Declares "externalKey" (after the own parameters). */
    te::AutomatableParameter* addExternalKeyParameter();

    /** Runs the sub-block path of one block. */
    void processSubBlock (juce::AudioBuffer<float>&, int numSamples, int mask);

    double sampleRate = 44100.0;
    bool firstBlockPending = true;
    int blockSize = 512;
    bool prepared = false;
    te::AutomatableParameter* externalKeyParameter = nullptr;
    std::array<const float*, 2> keyChannels { nullptr, nullptr };
    int numKeyChannels = 0;
    double subBlockStartTime = 0.0, subBlockEndTime = 0.0;
    bool transportAdvancing = false;
    juce::int64 freeRunningSamplePosition = 0;

private:
    const juce::Thread::ThreadID creatorThread = juce::Thread::getCurrentThreadId();

    struct ParameterEntry
    {
        juce::String id;
        te::AutomatableParameter::Ptr parameter;
        juce::CachedValue<float>* value = nullptr;
    };

    struct IdLess
    {
        using is_transparent = void;
        bool operator() (const juce::String& a, const juce::String& b) const noexcept  { return a.compare (b) < 0; }
        bool operator() (const juce::String& a, const char* b) const noexcept          { return a.compare (b) < 0; }
        bool operator() (const char* a, const juce::String& b) const noexcept          { return b.compare (a) > 0; }
        bool operator() (const ParameterEntry& a, const juce::String& b) const noexcept { return a.id.compare (b) < 0; }
        bool operator() (const ParameterEntry& a, const char* b) const noexcept         { return a.id.compare (b) < 0; }
    };

    struct TelemetryStreams
    {
        juce::AbstractFifo post { telemetryStreamSize }, pre { telemetryStreamSize };
        std::array<float, telemetryStreamSize> left {}, right {}, preMono {};
    };

    // Sorted by id. A processor declares its parameters once, in its constructor: the
    // list and the values' blocks are sized per declaration batch, so building a
    // processor costs a few allocations rather than a handful per parameter.
    std::vector<ParameterEntry> parameters;
    struct ParameterValueBlock
    {
        std::unique_ptr<juce::CachedValue<float>[]> values;
        size_t size = 0, used = 0;
    };

    std::vector<ParameterValueBlock> parameterValueBlocks;

    const ParameterEntry* findParameter (const juce::String&) const noexcept;
    const ParameterEntry* findParameter (const char*) const noexcept;
    void reserveParameters (size_t count);
    te::AutomatableParameter* declareParameter (const juce::Identifier& id, const juce::String& pooledName,
                                                float minimum, float maximum, float defaultValue, float interval);
    std::unordered_map<std::string, juce::String> stateStrings;
    juce::StringArray stateStringKeys, hostStringKeys;

    juce::CriticalSection midiLock;
    juce::AbstractFifo liveMidiFifo { liveMidiCapacity + 1 };
    std::array<juce::MidiMessage, liveMidiCapacity + 1> liveMidi;
    std::vector<BlockMidiEvent> blockMidi;

    std::atomic<int> telemetryMask { 0 };
    std::unique_ptr<TelemetryStreams> telemetryStreams;
    std::atomic<TelemetryStreams*> audioStreams { nullptr };
    std::atomic<float> gainReductionDb { -1.0f }, inputPeak { -1.0f }, outputPeak { -1.0f }, sidechainPeak { -1.0f };
    std::atomic<bool> levelsPlayed { false };

    void writePostStream (const juce::AudioBuffer<float>&, int numSamples) noexcept;
    void writePreStream (const juce::AudioBuffer<float>&, int numSamples) noexcept;
    void insertBlockEvent (int position, juce::MidiMessage);

    JUCE_DECLARE_NON_COPYABLE (OstrevanePlugin)
};

/** Raises an atomic meter to v when v is larger (compare-and-swap; audio thread). */
void mergeMaximum (std::atomic<float>&, float v) noexcept;

} // namespace ostrevane::processors
