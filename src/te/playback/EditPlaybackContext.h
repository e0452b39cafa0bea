#pragma once

#include "te/TimeTypes.h"
#include "te/TempoInternalSequence.h"
#include "te/playback/AudioTransport.h"
#include "te/playback/GraphExchange.h"
#include "te/playback/Metronome.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>
#include <atomic>
#include <memory>
#include <vector>

namespace te
{

class Edit;
class DeviceCallback;
class InputDevice;
class InputDeviceInstance;
class InputFeed;
class PlaybackGraph;
class TransportControl;
class TakeRecorder;
struct TakeSet;

//==============================================================================
/** The live playback of one Edit: the graph the audio thread plays (handed over by a
    GraphExchange), the transport state it advances (AudioTransport), the takes it
    records (TakeRecorder) and the Metronome.

    The message thread builds graphs and publishes them; the audio thread takes a
    published graph up at the start of its next block and hands the one it replaces
    back, and a 50 ms timer on the message thread frees it. When no audio callback is
    running (device stopped) the message thread takes the audio side's part itself, so
    nothing waits for a callback that never comes.

    Made and freed by TransportControl; message thread unless a member says otherwise.
*/
class EditPlaybackContext
{
public:
    EditPlaybackContext (TransportControl&, DeviceCallback&);

    /** Unhooks from the audio callback (waiting at most 2 s for it to leave) and frees
        every graph. */
    ~EditPlaybackContext();

    TransportControl& transport;
    Edit& edit;

    //==============================================================================
    /** The playhead as if loops never wrapped: where play or the last seek started,
        plus every sample played since, in samples at getSampleRate(). Any thread. */
    juce::int64 getUnloopedPosition() const noexcept    { return unloopedPosition.load (std::memory_order_acquire); }

    /** The rate of the graph being played. Any thread. */
    double getSampleRate() const noexcept               { return currentSampleRate.load (std::memory_order_acquire); }

    /** Graphs installed by the audio side since this context was made. Any thread. */
    int getNumGraphRebuilds() const noexcept            { return numGraphRebuilds.load (std::memory_order_acquire); }

    /** Builds a graph for the device's current settings and publishes it. False when
        it is kept back because the audio side cannot hand back the graph it replaces
        yet (it goes out from the timer). */
    bool rebuildGraph();

    /** Queues a command for the audio side. False when the queue is full. */
    bool sendCommand (const TransportCommand&);

    /** Metronome settings the audio side reads every block. */
    void setClickSettings (bool enabled, bool emphasiseBars, float gain) noexcept;

    /** Does the audio side's work here when no callback has run for two block
        periods (device stopped, or never started). */
    void takeOverIfAudioIdle();

    //==============================================================================
    /** This Edit's instance of every input device (wave, track-wave and MIDI). They
        live as long as the context, or until their device goes. */
    juce::Array<InputDeviceInstance*> getAllInputs() const;
    juce::Array<InputDeviceInstance*> getWaveInputs() const;
    juce::Array<InputDeviceInstance*> getMidiInputs() const;
    InputDeviceInstance* getInputFor (const InputDevice&) const;

    /** Makes instances for devices that have appeared since and lets go of those whose
        device has gone. Done on every graph rebuild. */
    void syncInputInstances();

    /** Instances with at least one record-enabled target. */
    int getNumRecordEnabledInputs() const;

    /** Makes a take (file and writer, or MIDI log) for every record-enabled target of
        every instance. The set stays owned by the context; the record command carries
        it to the audio side. */
    TakeSet* prepareRecording (double takeStartSeconds);

    /** True from prepareRecording() until the audio side has ended the capture. */
    bool hasUnfinishedRecording() const noexcept;

    /** Takes whose capture has ended and whose files are closed become clips (or, when
        discarded, their files are deleted). Run by the context's timer; `waitMs` lets
        a caller wait for the files first. */
    void completeFinishedRecordings (int waitMs = 0);

    /** When the context goes while takes are open, their files are finished; with this
        set they also become clips (not while the Edit itself is going). */
    bool makeClipsWhenFreed = true;

    /** FIFO overflows of all audio takes of this context so far (for tests). */
    juce::int64 getNumTakeOverflows() const noexcept;

    /** The file of a take of this context whose writing failed, or none. */
    juce::File findFailedTakeFile() const;

    //==============================================================================
    /** Audio thread: one device block. Adds this Edit's output (and the click) to
        `outputs`. */
    void processBlock (const float* const* inputs, int numInputs,
                       float* const* outputs, int numOutputs, int numSamples) noexcept;

    using ClickSounds = Metronome::ClickSounds;

    /** The metronome's sounds at `sampleRate` (see Metronome::loadClickSounds). */
    static std::shared_ptr<const ClickSounds> loadClickSounds (Edit& e, double sampleRate)   { return Metronome::loadClickSounds (e, sampleRate); }

    /** The synthesised click (see te::synthesiseClick). */
    static juce::AudioBuffer<float> synthesiseClick (double frequency, double sampleRate)    { return te::synthesiseClick (frequency, sampleRate); }

    /** Retired graphs still waiting for the message thread (for tests). */
    int getNumGraphsAwaitingRelease() const noexcept;

private:
    struct GraphUnit;
    struct ReleaseUnit  { void operator() (GraphUnit*) const noexcept; };
    class RetireTimer;
    struct InputSlot;

    /** Who is doing the audio side's work right now. */
    enum class AudioSideOwner { none, audioThread, messageThread };

    DeviceCallback& deviceCallback;
    std::atomic<AudioSideOwner> owner { AudioSideOwner::none };

    GraphExchange<GraphUnit, ReleaseUnit> graphs;
    GraphUnit* current = nullptr;                   // the unit being played (owner only)
    std::unique_ptr<AudioTransport> audio;          // owner only
    Metronome metronome;                            // settings: any thread; voice: owner only

    // Commands: one producer (message thread), one consumer (the owner).
    LockFreeQueue<TransportCommand, 64> commands;

    std::atomic<juce::int64> unloopedPosition { 0 };
    std::atomic<double> currentSampleRate { 44100.0 };
    std::atomic<int> numGraphRebuilds { 0 };

    std::shared_ptr<const ClickSounds> clickSounds;     // MT cache, shared by units of one rate
    std::unique_ptr<RetireTimer> retireTimer;
    bool registered = false;

    InputFeed* inputFeed = nullptr;
    std::vector<std::shared_ptr<InputSlot>> inputSlots;                 // MT
    std::unique_ptr<TakeRecorder> recorder;

    std::unique_ptr<GraphUnit> createUnit();
    void timerTick();

    // Audio side (owner only).
    void applyCommands() noexcept;
    void installPendingUnit (bool onMessageThread) noexcept;
    void renderPart (GraphUnit&, float* const* outputs, int numOutputs, int outputOffset, int numSamples) noexcept;
    void publishState() noexcept;

    JUCE_DECLARE_NON_COPYABLE (EditPlaybackContext)
};

} // namespace te
