#pragma once

#include "te/TimeTypes.h"
#include "te/TempoInternalSequence.h"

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
class TakeWriterThread;
struct TakeSet;

//==============================================================================
/** A transport request on its way from the message thread to the audio thread.
    Plain data, so that it can sit in a lock-free queue. Times are in seconds, so a
    command sent before a sample-rate change still means the same place. */
struct TransportCommand
{
    enum class Type : juce::uint8
    {
        play,
        stop,
        seek,           // timeA: new playhead
        setLoop,        // timeA, timeB: loop range; flag: looping on
        record,         // timeA: take start; timeB: count-in start (pre-roll); count: count-in beats
        stopRecording   // flag: discard the take
    };

    Type type = Type::play;
    juce::uint32 sequence = 0;
    double timeA = 0.0, timeB = 0.0;
    int count = 0;
    bool flag = false;
    TakeSet* takes = nullptr;   // record: the takes to capture into (owned by the context)
};

//==============================================================================
/** The live playback of one Edit: the graph the audio thread plays, the transport
    state it advances, and the metronome.

    The message thread builds graphs and publishes them through one atomic pointer;
    the audio thread takes a published graph up at the start of its next block and
    hands the one it replaces back through a small lock-free ring, which a 50 ms timer
    on the message thread empties. When no audio callback is running (device stopped)
    the message thread takes the audio side's part itself, so nothing waits for a
    callback that never comes.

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
        it is kept back because the retire ring is full (it goes out from the timer). */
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
    juce::int64 getNumTakeOverflows() const noexcept    { return takeOverflows.load(); }

    //==============================================================================
    /** Audio thread: one device block. Adds this Edit's output (and the click) to
        `outputs`. */
    void processBlock (const float* const* inputs, int numInputs,
                       float* const* outputs, int numOutputs, int numSamples) noexcept;

    /** The click: one sample for bar starts, one for other beats, at a rate. */
    struct ClickSounds
    {
        juce::AudioBuffer<float> big, small;
        double sampleRate = 0.0;
        juce::String bigPath, smallPath;    // the settings they were read from
    };

    /** The sounds the metronome uses at `sampleRate`: the files named by the settings
        "clickTrackSampleBig" / "clickTrackSampleSmall", resampled, or a synthesised
        880 Hz / 660 Hz click where a file is missing or unreadable. */
    static std::shared_ptr<const ClickSounds> loadClickSounds (Edit&, double sampleRate);

    /** A short decaying sine burst: 1 ms attack to 0.5, then an exponential fall to
        0.001 over 30 ms, silence after 31 ms; 41 ms long. */
    static juce::AudioBuffer<float> synthesiseClick (double frequency, double sampleRate);

    /** Retired graphs still waiting for the message thread (for tests). */
    int getNumGraphsAwaitingRelease() const noexcept;

private:
    struct GraphUnit;
    struct AudioState;
    class RetireTimer;
    struct InputSlot;

    DeviceCallback& deviceCallback;

    // 0 idle, 1 audio thread, 2 message thread (takeover).
    std::atomic<int> owner { 0 };

    std::atomic<GraphUnit*> pending { nullptr };
    std::unique_ptr<GraphUnit> deferredUnit;    // built but held back while the ring is full (MT)
    std::unique_ptr<AudioState> audio;          // touched only by whoever holds `owner`

    // Retired units: single producer (the owner), single consumer (the message thread).
    static constexpr int retireRingSize = 16;
    GraphUnit* retireRing[retireRingSize] {};
    std::atomic<juce::uint32> retireWrite { 0 }, retireRead { 0 };

    // Commands: single producer (message thread), single consumer (the owner).
    static constexpr int commandQueueSize = 64;
    TransportCommand commandQueue[commandQueueSize];
    std::atomic<juce::uint32> commandWrite { 0 }, commandRead { 0 };

    std::atomic<juce::int64> unloopedPosition { 0 };
    std::atomic<double> currentSampleRate { 44100.0 };
    std::atomic<int> numGraphRebuilds { 0 };

    std::atomic<bool> clickEnabled { false }, clickEmphasis { false };
    std::atomic<float> clickGain { 0.5f };

    std::shared_ptr<const ClickSounds> clickSounds;     // MT cache, shared by units of one rate
    std::unique_ptr<RetireTimer> retireTimer;
    bool registered = false;

    InputFeed* inputFeed = nullptr;
    std::vector<std::shared_ptr<InputSlot>> inputSlots;                 // MT
    std::vector<std::shared_ptr<TakeSet>> recordings;                   // MT: not yet made into clips
    std::unique_ptr<TakeWriterThread> writerThread;
    std::atomic<juce::int64> takeOverflows { 0 };

    void makeClips (TakeSet&);
    void finishTakes (TakeSet&, bool discard) noexcept;

    std::unique_ptr<GraphUnit> createUnit();
    bool publish (std::unique_ptr<GraphUnit>);
    void releaseRetiredUnits();
    static void releaseUnit (GraphUnit*);
    void timerTick();

    // Audio side (owner only).
    bool pushRetired (GraphUnit*) noexcept;
    int freeRetireSlots() const noexcept;
    void applyCommands() noexcept;
    void applyCommand (const TransportCommand&) noexcept;
    void installPendingUnit (bool onMessageThread) noexcept;
    void renderPart (GraphUnit&, float* const* outputs, int numOutputs, int outputOffset, int numSamples) noexcept;
    void addClicks (GraphUnit&, juce::int64 partStart, int numSamples) noexcept;
    void publishState() noexcept;

    /** Capture of record-enabled inputs starts at the take start. Hook for input
        instances: nothing records yet. */
    void feedInputInstances (const float* const* inputs, int numInputs, int startSample, int numSamples,
                             juce::int64 partStart, bool capturing) noexcept;

    JUCE_DECLARE_NON_COPYABLE (EditPlaybackContext)
};

} // namespace te
