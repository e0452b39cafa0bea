#pragma once

#include "te/TimeTypes.h"
#include "te/playback/AudioTransport.h"

#include <juce_events/juce_events.h>
#include <juce_data_structures/juce_data_structures.h>
#include <atomic>
#include <memory>

namespace te
{

class Edit;
class Engine;
class EditPlaybackContext;
class DeviceCallback;
struct TakeSet;

/** Play, record, stop, position and loop of one Edit, and the owner of its playback
    context.

    Every call except the flag and position getters is message thread only. Commands
    travel to the audio thread through a lock-free queue and are applied at the start
    of the next block; the flags the audio thread publishes back (playing, recording,
    counting in, playhead) are atomics that any thread may read.

    A change message goes out after every play, stop, record and loop change, and
    whenever the audio thread changes a flag by itself (the end of a count-in).

    The playback graph is rebuilt when the model's structure changes (tracks, clips,
    plug-in lists, routing, tempo, inputs). Requests are coalesced by a 1 ms timer and
    held back while a ReallocationInhibitor exists.
*/
class TransportControl : public juce::ChangeBroadcaster,
                         private juce::ValueTree::Listener
{
public:
    explicit TransportControl (Edit&);
    ~TransportControl() override;

    Edit& edit;

    //==============================================================================
    /** Starts playback from the current position, allocating the playback context if
        needed. False while the Edit is rendering or when no context can be made.
        `justSendMMCIfEnabled` = true does nothing: there is no MMC. */
    bool play (bool justSendMMCIfEnabled);

    /** Starts a take at the current position. Refused (false, with a warning through
        the UI behaviour) when no input is record-enabled unless
        `allowRecordingIfNoInputsArmed`, and when looping over a loop shorter than
        the engine's minimum. With a count-in and the transport stopped, the playhead
        first moves back by the count-in beats plus half a beat and clicks sound on
        the count-in beats; isRecording() is true from the start. */
    bool record (bool justSendMMCIfEnabled, bool allowRecordingIfNoInputsArmed = false);

    /** Stops; the position stays where playback stopped. `clearDevices` also frees the
        playback context. */
    void stop (bool discardRecordings, bool clearDevices, bool canSendMMCStop = true);

    /** stop() on every Edit of the engine. */
    static void stopAllTransports (Engine&, bool discardRecordings, bool clearDevices);

    /** Any thread. Like the position, a play, record or stop just asked for is
        answered at once, before the audio thread has applied it. */
    bool isPlaying() const noexcept;
    bool isRecording() const noexcept;
    bool isCountingIn() const noexcept    { return countingIn.load (std::memory_order_acquire); }

    //==============================================================================
    /** The playhead. A position just set is answered at once, before the audio thread
        has applied it. Any thread. */
    TimePosition getPosition() const noexcept;

    /** Moves the playhead; the audio thread renders from there from its next block.
        Negative positions are allowed (pre-roll). */
    void setPosition (TimePosition);

    /** Each end is limited to 0 .. the Edit's length + 129600 s; the ends are put in
        order. */
    void setLoopRange (TimeRange);
    TimeRange getLoopRange() const;
    bool isLooping() const;
    void setLooping (bool);

    //==============================================================================
    /** Makes the playback context if there is none (or a new one when
        `alwaysReallocate`, unless an inhibitor defers it). Does nothing while the Edit
        is rendering or is a rendering Edit. */
    void ensureContextAllocated (bool alwaysReallocate = false);

    /** Stops the context's graph and frees it. Waits (at most 2 s) for the audio
        thread to leave the graph. */
    void freePlaybackContext();

    bool isPlayContextActive() const noexcept                           { return playbackContext != nullptr; }
    EditPlaybackContext* getCurrentPlaybackContext() const noexcept     { return playbackContext.get(); }

    /** While at least one exists, graph rebuilds and forced reallocations are deferred
        and marked pending; the last one to go carries them out, once. A context is
        still allocated when none exists. */
    struct ReallocationInhibitor
    {
        explicit ReallocationInhibitor (TransportControl&);
        ~ReallocationInhibitor();

        TransportControl& transport;
        JUCE_DECLARE_NON_COPYABLE (ReallocationInhibitor)
    };

    /** Rebuilds the graph and hands it to the audio thread now (true) when a context
        exists and no inhibitor does; otherwise marks a rebuild pending (false). */
    bool rebuildGraphNow();

    /** A coalesced rebuild request: many within a millisecond give one rebuild. This is
        what Edit::restartPlayback() and structural model changes call. */
    void triggerRebuild();

    /** True while a rebuild is waiting for an inhibitor or a context. */
    bool isRebuildPending() const noexcept      { return rebuildPending; }

    /** Total graph rebuild requests that reached the coalescing timer (for tests). */
    int getNumRebuildRequests() const noexcept  { return numRebuildRequests; }

    //==============================================================================
    /** Whether a model change of this property / child needs a new graph: structure,
        clip fields, plug-in types and keys, routing, gating, tempo and inputs do;
        transport settings, names, colours, mute, solo, enables, parameter values,
        automation points and the program's own data do not. */
    static bool propertyChangeNeedsRebuild (const juce::ValueTree& node, const juce::Identifier& property);
    static bool childChangeNeedsRebuild (const juce::ValueTree& parent, const juce::ValueTree& child);

private:
    friend class EditPlaybackContext;
    friend class DeviceCallback;

    // Published by the audio thread (or the message-thread takeover) after applying
    // commands; read anywhere.
    std::atomic<bool> playing { false }, recording { false }, countingIn { false };
    std::atomic<double> playheadSeconds { 0.0 };
    std::atomic<juce::uint32> acknowledgedSequence { 0 };

    // The last position requested on the message thread, answered by getPosition()
    // until the audio side acknowledges the command that carried it.
    std::atomic<double> requestedPositionSeconds { 0.0 };
    std::atomic<juce::uint32> requestedPositionSequence { 0 };
    juce::uint32 nextCommandSequence = 0;

    // The same for play and stop, answered by isPlaying(), and for record and stop,
    // answered by isRecording(): every guard that asks sees what the page was told.
    std::atomic<bool> requestedPlaying { false }, requestedRecording { false };
    std::atomic<juce::uint32> requestedPlayingSequence { 0 }, requestedRecordingSequence { 0 };

    /** Publishes a value the next command will carry, before sending it, so a reader
        never sees the acknowledgement of a command whose request it cannot see. */
    void announcePosition (double seconds) noexcept;
    void announcePlaying (bool) noexcept;
    void announceRecording (bool) noexcept;

    std::unique_ptr<EditPlaybackContext> playbackContext;

    int numInhibitors = 0;
    bool rebuildPending = false, reallocationPending = false;
    bool isWritingLoop = false;
    int numRebuildRequests = 0;
    bool lastPublishedPlaying = false, lastPublishedRecording = false, lastPublishedCountingIn = false;

    struct RebuildTimer;
    std::unique_ptr<RebuildTimer> rebuildTimer;

    juce::ValueTree getTransportState() const;
    TimeRange clampLoopRange (TimeRange) const;
    void writePositionToState (TimePosition);
    void sendTransportCommand (TransportCommand::Type, double a = 0.0, double b = 0.0, int count = 0, bool flag = false,
                               TakeSet* takes = nullptr);
    void sendLoopCommand();
    void sendClickSettings();
    DeviceCallback& getDeviceCallback() const;
    void performPendingRebuild();

    /** Called by the context's timer on the message thread: turns flag changes made by
        the audio thread into change messages and keeps `position` in the state. */
    void audioStateMayHaveChanged();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;

    JUCE_DECLARE_NON_COPYABLE (TransportControl)
};

} // namespace te
