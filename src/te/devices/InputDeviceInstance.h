#pragma once

#include "te/EditItemID.h"
#include "te/devices/InputDevice.h"
#include "te/recording/RecordingTakes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <memory>
#include <optional>

namespace te
{

class Edit;

/** An input device in use by one Edit: its track targets, per-target record and
    monitoring switches, and the consumers that see every live block.

    Targets live in the Edit's state (`INPUTDEVICES`), so they outlast the instance and
    any playback rebuild. Everything is message thread only unless marked otherwise.
*/
class InputDeviceInstance : private juce::ValueTree::Listener
{
public:
    static constexpr int maxConsumers = 8;
    static constexpr int maxTargets = 32;

    /** Registers itself with the device, so the audio thread starts feeding it. */
    InputDeviceInstance (InputDevice& owner, Edit&);

    /** Unregisters; on return the audio thread no longer touches this instance. */
    ~InputDeviceInstance() override;

    InputDevice& owner;
    Edit& edit;

    //==============================================================================
    juce::Array<EditItemID> getTargets() const;

    /** Adds `track` as a target (or, with `move`, makes it the only one). Fails for a
        track that is not an audio track of this Edit, or a track-wave device aimed at
        its own source track. */
    juce::Result setTarget (EditItemID track, bool move, juce::UndoManager*, std::optional<int> index = {});
    juce::Result removeTarget (EditItemID track, juce::UndoManager*);

    bool isRecordingEnabled (EditItemID track) const;
    void setRecordingEnabled (EditItemID track, bool);
    bool isMonitoringEnabled (EditItemID track) const;
    void setMonitoringEnabled (EditItemID track, bool);

    /** Whether this input is recording into `track` now. */
    bool isRecordingActive (EditItemID track) const;

    /** Set by the recording code while a take runs. Any thread. */
    void setRecordingActive (bool b) noexcept          { recordingActive.store (b); }

    /** The engine-wide recording adjustment plus the device's input latency. */
    double getRecordAdjustmentSeconds() const;

    /** How late an audio take of this input holds what was played: the engine-wide
        adjustment plus, for a device input, the round trip the device reports (its
        output latency on the way out, its input latency on the way back). A track's
        output taken as an input never leaves the engine, so it has no round trip. */
    double getAudioTakeOffsetSeconds() const;

    //==============================================================================
    using CommittedPass = te::CommittedPass;

    /** The loop passes of the MIDI take into `track` below `passDue` that are over and
        were not returned before (seconds from the pass start); they are marked returned,
        so asking again gives nothing new. */
    std::vector<CommittedPass> commitLoopPasses (EditItemID track, TimeRange loop, int passDue);

    /** The MIDI captured so far into `track` in loop pass `pass`, seconds from the pass
        start. */
    juce::MidiMessageSequence getPassSequenceSoFar (EditItemID track, int pass) const;

    /** Set by the recording code: the takes of the latest record (kept after it stops,
        until the next one). */
    void setTakes (std::shared_ptr<TakeSet> t)          { takes = std::move (t); }
    const std::shared_ptr<TakeSet>& getTakes() const noexcept   { return takes; }

    //==============================================================================
    struct AudioBlockView
    {
        const float* const* channels = nullptr;
        int startOffset = 0, numChannels = 0, numFrames = 0;
    };

    /** Sees every live block on the audio thread, whether or not anything records. */
    struct Consumer
    {
        virtual ~Consumer() = default;
        virtual void acceptInputBuffer (const AudioBlockView&) {}
        virtual void handleIncomingMidiMessage (const juce::MidiMessage&) {}

        /** Exactly the frames an audio take of this input into `track` captures, from
            the take's first frame on, in order (a block with no channels stands for
            frames captured as silence). Audio thread. */
        virtual void acceptRecordedAudio (EditItemID /*track*/, const AudioBlockView&) {}
    };

    /** At most maxConsumers. False when full or already added. */
    bool addConsumer (Consumer*);

    /** Once this returns, the consumer receives no further calls (it waits for a
        callback in progress to end). */
    void removeConsumer (Consumer*);

    //==============================================================================
    // Audio thread.

    /** Hands a block to the consumers and keeps it as the current block. */
    void deliverAudio (const AudioBlockView&) noexcept;
    void deliverMidi (const juce::MidiMessage&) noexcept;

    /** Hands the consumers the frames a take into `track` has just captured. */
    void deliverRecordedAudio (EditItemID track, const AudioBlockView&) noexcept;

    /** The block delivered in the current callback (valid until it returns). */
    const AudioBlockView& getCurrentAudioBlock() const noexcept   { return currentBlock; }

    /** Forgets the current block, so a callback that delivers none reads nothing stale. */
    void invalidateCurrentBlock() noexcept              { currentBlock = {}; }

    /** Adds this callback's input into `dest` (2 channels, from `destStart`) when it is
        to be heard live on `track`. `inputOffset` is where the part being rendered
        starts within the device block. */
    void addMonitoredAudio (EditItemID track, bool transportStoppedOrRecording, juce::AudioBuffer<float>& dest,
                            int destStart, int inputOffset, int numSamples) const noexcept;

    /** Whether the input should be heard live on `track`, by the device's monitor mode.
        Lock-free: reads a copy of the targets kept for the audio thread. */
    bool shouldMonitorInto (EditItemID track, bool transportStoppedOrRecording) const noexcept;

    /** Whether any target is record-enabled or has its monitoring switch on. */
    bool isArmedOrMonitoring (EditItemID track) const noexcept;

private:
    struct Target
    {
        std::uint64_t track = 0;
        bool armed = false, monitoring = false;
    };

    struct TargetTable
    {
        std::array<Target, (size_t) maxTargets> targets {};
        int size = 0;
        const Target* find (EditItemID) const noexcept;
    };

    RcuPointerSet<Consumer, maxConsumers> consumers;
    std::atomic<TargetTable*> targetTable { nullptr };
    std::atomic<bool> recordingActive { false };
    AudioBlockView currentBlock;
    std::shared_ptr<TakeSet> takes;
    std::array<const float*, 2> currentChannels {};

    juce::ValueTree getState() const;
    juce::ValueTree findDestination (EditItemID) const;
    void refreshTargetTable();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;

    JUCE_DECLARE_NON_COPYABLE (InputDeviceInstance)
};

} // namespace te
