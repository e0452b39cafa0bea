/*
 * Turns calls from the program and changes in the Edit's state into commands for the playback
 * context, and tells callers where the transport stands. Each command carries a rising sequence
 * number. A request is first announced under the number its command will get, so getPosition(),
 * isPlaying() and isRecording() answer with the request until that number is acknowledged, then
 * with the published value. The class also listens to the whole state tree: loop and click changes
 * are passed on directly, while changes that affect the graph are gathered by a short timer into
 * one rebuild. A ReallocationInhibitor postpones such work until the last one is gone.
 */
#include "te/playback/TransportControl.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/EditPlaybackContext.h"

namespace te
{

namespace
{
    // How far past the end of the Edit a loop may reach (36 hours).
    constexpr double maxLoopSecondsPastEnd = 129600.0;

    // Properties with these prefixes are ignored by propertyChangeNeedsRebuild(), on whatever node
    // they are set.
    bool isProgramProperty (const juce::Identifier& property)
    {
        const auto name = property.toString();
        return name.startsWith ("ov") || name.startsWith ("ostrevane");
    }

    // The node itself is tested first, then its parents up to the root. The tree is taken by value
    // because the loop moves `v` upwards; copying a ValueTree only copies a reference to the
    // shared node.
    bool isInside (juce::ValueTree v, const juce::Identifier& type)
    {
        for (; v.isValid(); v = v.getParent())
            if (v.hasType (type))
                return true;

        return false;
    }

    bool isOneOf (const juce::Identifier& id, std::initializer_list<const juce::Identifier*> ids)
    {
        for (auto* candidate : ids)
            if (id == *candidate)
                return true;

        return false;
    }
}

//==============================================================================
struct TransportControl::RebuildTimer : public juce::Timer
{
    explicit RebuildTimer (TransportControl& t) : owner (t) {}
    // Stopping first makes the timer fire once per start. It also lets a change that arrives
    // during the rebuild start it again, because triggerRebuild() looks at isTimerRunning().
    void timerCallback() override   { stopTimer(); owner.performPendingRebuild(); }
    TransportControl& owner;
};

TransportControl::TransportControl (Edit& e)
    : edit (e), rebuildTimer (std::make_unique<RebuildTimer> (*this))
{
    // Both values start from the stored position, so getPosition() gives the same answer whichever
    // of them it picks. A position that was never stored reads as 0.
    const auto startPosition = (double) getTransportState()[IDs::position];
    playheadSeconds.store (startPosition);
    requestedPositionSeconds.store (startPosition);

    edit.state.addListener (this);
}

TransportControl::~TransportControl()
{
    // The listener goes before the timer: a state change reaching triggerRebuild() after the timer
    // is gone would use a null pointer. freePlaybackContext() below may still write the position
    // to the state.
    edit.state.removeListener (this);
    rebuildTimer = nullptr;

    // The Edit is going: a take still open is written out, but no clip is added.
    if (playbackContext != nullptr)
        playbackContext->makeClipsWhenFreed = false;

    freePlaybackContext();
}

juce::ValueTree TransportControl::getTransportState() const
{
    return edit.state.getChildWithName (IDs::TRANSPORT);
}

DeviceCallback& TransportControl::getDeviceCallback() const
{
    return edit.engine.getDeviceManager().getDeviceCallback();
}

//==============================================================================
bool TransportControl::play (bool justSendMMCIfEnabled)
{
    if (justSendMMCIfEnabled || edit.isRendering())
        return false;

    // This can leave the context null, as it does for an Edit whose role is rendering, hence the
    // check that follows.
    ensureContextAllocated();

    if (playbackContext == nullptr)
        return false;

    // The announcement must come right before its command. It stores the next sequence number, and
    // sending the command then uses that number up. The other way round it would wait for a
    // command that has not been sent.
    announcePlaying (true);
    sendTransportCommand (TransportCommand::Type::play);
    sendChangeMessage();
    return true;
}

// Checks the inputs and the loop, works out the count-in, has the takes prepared and sends it all
// as one command. The files are thus created before the audio side hears of the recording. Returns
// false when nothing was started, and true also when a take is already running.
bool TransportControl::record (bool justSendMMCIfEnabled, bool allowRecordingIfNoInputsArmed)
{
    if (justSendMMCIfEnabled || edit.isRendering())
        return false;

    ensureContextAllocated();

    if (playbackContext == nullptr)
        return false;

    // With allowRecordingIfNoInputsArmed set, recording goes ahead without inputs and the set of
    // takes is simply empty.
    if (! allowRecordingIfNoInputsArmed && playbackContext->getNumRecordEnabledInputs() == 0)
    {
        edit.engine.getUIBehaviour().showWarningMessage ("Recording is only possible when at least one input is record-enabled");
        return false;
    }

    if (isLooping() && getLoopRange().getLength() < edit.engine.getEngineBehaviour().getMinimumLengthOfLoopRecording())
    {
        edit.engine.getUIBehaviour().showWarningMessage ("The loop is too short to loop-record");
        return false;
    }

    const auto takeStart = getPosition();
    int countInBeats = 0;
    auto countInStart = takeStart;

    // There is a count-in only from a standstill. When playback is already running, the take
    // begins at the current position and nothing jumps back.
    if (! isPlaying())
    {
        const int beatsPerBar = edit.tempoSequence.getTimeSigAt (takeStart).numerator.get();

        // In 4/4, one bar gives 4 beats and two bars 8. For a take at beat 8 with one bar,
        // playback starts at 8 - 4.5 = beat 3.5, and the metronome clicks on beats 4 to 7.
        switch (edit.getCountInMode())
        {
            case Edit::CountIn::none:     countInBeats = 0; break;
            case Edit::CountIn::oneBar:   countInBeats = beatsPerBar; break;
            case Edit::CountIn::twoBar:   countInBeats = 2 * beatsPerBar; break;
            case Edit::CountIn::oneBeat:  countInBeats = 1; break;
            case Edit::CountIn::twoBeat:  countInBeats = 2; break;
        }

        // Half a beat of silence before the first click, so it does not land on the
        // very first sample played.
        if (countInBeats > 0)
            countInStart = edit.tempoSequence.toTime (edit.tempoSequence.toBeats (takeStart)
                                                       - BeatDuration::fromBeats (countInBeats + 0.5));
    }

    // The playhead jumps back to the pre-roll: answer that at once.
    if (countInBeats > 0)
        announcePosition (countInStart.inSeconds());

    // A second record while a take runs changes nothing.
    if (playbackContext->hasUnfinishedRecording() && isRecording())
        return true;

    auto* takes = playbackContext->prepareRecording (takeStart.inSeconds());

    // Both announcements are answered by the single record command below, so they share its
    // sequence number. No other command may be sent between them and it.
    announcePlaying (true);
    announceRecording (true);
    // The first time is where the take begins and the second where playback begins; without a
    // count-in they are equal. `takes` stays owned on the context's side, and the command only
    // carries the pointer.
    sendTransportCommand (TransportCommand::Type::record, takeStart.inSeconds(), countInStart.inSeconds(), countInBeats, false, takes);

    sendChangeMessage();
    return true;
}

void TransportControl::stop (bool discardRecordings, bool clearDevices, bool)
{
    if (playbackContext != nullptr)
    {
        // isRecording() already answers true for a record request that is not yet acknowledged, so
        // a stop straight after record() still ends the take. The second test catches a take that
        // has not been ended although recording is no longer reported.
        if (isRecording() || playbackContext->hasUnfinishedRecording())
        {
            announceRecording (false);
            // Sent ahead of the stop, so that the take is ended with the caller's choice: the flag
            // says whether it is discarded.
            sendTransportCommand (TransportCommand::Type::stopRecording, 0.0, 0.0, 0, discardRecordings);
        }

        announcePlaying (false);
        sendTransportCommand (TransportCommand::Type::stop);
    }

    // Comes after the commands, which need the context. Without a context, stop() does no more
    // than send the change message.
    if (clearDevices)
        freePlaybackContext();

    sendChangeMessage();
}

void TransportControl::stopAllTransports (Engine& engine, bool discardRecordings, bool clearDevices)
{
    for (auto* e : engine.getActiveEdits())
        e->getTransport().stop (discardRecordings, clearDevices);
}

//==============================================================================
TimePosition TransportControl::getPosition() const noexcept
{
    const auto acknowledged = acknowledgedSequence.load (std::memory_order_acquire);
    const auto requested = requestedPositionSequence.load (std::memory_order_acquire);

    // The signed difference stays right when the counter wraps: acknowledged 5 against requested 6
    // gives -1, so the request is still pending, and 0xFFFFFFFF against 1 gives -2, also pending.
    // A plain comparison would take the second case as done.
    if ((juce::int32) (acknowledged - requested) < 0)
        return TimePosition::fromSeconds (requestedPositionSeconds.load (std::memory_order_acquire));

    return TimePosition::fromSeconds (playheadSeconds.load (std::memory_order_acquire));
}

namespace
{
    /** The request until the audio thread acknowledged the command that carried it, then
        what the audio thread published. */
    bool requestedOrPublished (const std::atomic<juce::uint32>& acknowledgedSequence, const std::atomic<juce::uint32>& requestSequence,
                               const std::atomic<bool>& requested, const std::atomic<bool>& published) noexcept
    {
        const auto acknowledged = acknowledgedSequence.load (std::memory_order_acquire);

        if ((juce::int32) (acknowledged - requestSequence.load (std::memory_order_acquire)) < 0)
            return requested.load (std::memory_order_acquire);

        return published.load (std::memory_order_acquire);
    }
}

bool TransportControl::isPlaying() const noexcept
{
    return requestedOrPublished (acknowledgedSequence, requestedPlayingSequence, requestedPlaying, playing);
}

bool TransportControl::isRecording() const noexcept
{
    return requestedOrPublished (acknowledgedSequence, requestedRecordingSequence, requestedRecording, recording);
}

void TransportControl::announcePosition (double seconds) noexcept
{
    requestedPositionSeconds.store (seconds, std::memory_order_release);
    // The value is stored before its number. With release here and acquire in the getter, a reader
    // that sees the new number also sees the value that belongs to it.
    requestedPositionSequence.store (nextCommandSequence + 1, std::memory_order_release);
}

void TransportControl::announcePlaying (bool shouldPlay) noexcept
{
    requestedPlaying.store (shouldPlay, std::memory_order_release);
    requestedPlayingSequence.store (nextCommandSequence + 1, std::memory_order_release);
}

void TransportControl::announceRecording (bool shouldRecord) noexcept
{
    requestedRecording.store (shouldRecord, std::memory_order_release);
    requestedRecordingSequence.store (nextCommandSequence + 1, std::memory_order_release);
}

void TransportControl::setPosition (TimePosition newPosition)
{
    const auto seconds = newPosition.inSeconds();

    // A NaN or infinite position would otherwise reach the audio side and be saved in the state.
    if (! std::isfinite (seconds))
        return;

    if (playbackContext != nullptr)
    {
        announcePosition (seconds);
        sendTransportCommand (TransportCommand::Type::seek, seconds);
    }
    else
    {
        // Without a context there is nobody to acknowledge a command, so the published position is
        // set directly, and getPosition() has the new value at once.
        requestedPositionSeconds.store (seconds, std::memory_order_release);
        playheadSeconds.store (seconds, std::memory_order_release);
    }

    writePositionToState (newPosition);
}

void TransportControl::writePositionToState (TimePosition p)
{
    // Written without an undo manager, so moving the playhead is not an undo step. The listener is
    // called for this change but does nothing for `position`.
    getTransportState().setProperty (IDs::position, p.inSeconds(), nullptr);
}

//==============================================================================
TimeRange TransportControl::clampLoopRange (TimeRange r) const
{
    // Each end is clipped by itself. For an Edit of 60 s the limit runs from 0 to 129660 s, so an
    // end at -5 becomes 0 and one at 200000 becomes 129660.
    const auto limit = TimeRange (TimePosition(), TimePosition() + edit.getLength() + TimeDuration::fromSeconds (maxLoopSecondsPastEnd));
    return { limit.clipPosition (r.getStart()), limit.clipPosition (r.getEnd()) };
}

void TransportControl::setLoopRange (TimeRange range)
{
    if (! (std::isfinite (range.getStart().inSeconds()) && std::isfinite (range.getEnd().inSeconds())))
        return;

    range = clampLoopRange (range);

    // One command for both ends, sent by the listener once both are written.
    auto transportState = getTransportState();
    // While this is true the listener ignores loopStart and loopEnd, and the one command comes
    // from the call below. Otherwise the first write would send the new start together with the
    // old end. The old value comes back when the method returns.
    const juce::ScopedValueSetter<bool> batching (isWritingLoop, true);
    transportState.setProperty (IDs::loopStart, range.getStart().inSeconds(), nullptr);
    transportState.setProperty (IDs::loopEnd, range.getEnd().inSeconds(), nullptr);
    sendLoopCommand();
    sendChangeMessage();
}

TimeRange TransportControl::getLoopRange() const
{
    const auto transportState = getTransportState();
    return { TimePosition::fromSeconds (transportState[IDs::loopStart]), TimePosition::fromSeconds (transportState[IDs::loopEnd]) };
}

bool TransportControl::isLooping() const
{
    return getTransportState()[IDs::looping];
}

void TransportControl::setLooping (bool shouldLoop)
{
    // No command is sent here. The listener sends it when the property really changes, so setting
    // the same value again costs just a change message.
    getTransportState().setProperty (IDs::looping, shouldLoop, nullptr);
    sendChangeMessage();
}

// Sends the range and the on/off flag together, read fresh from the state. Without a context
// nothing is sent; ensureContextAllocated() calls this again for a new one.
void TransportControl::sendLoopCommand()
{
    if (playbackContext == nullptr)
        return;

    const auto range = getLoopRange();
    sendTransportCommand (TransportCommand::Type::setLoop, range.getStart().inSeconds(), range.getEnd().inSeconds(), 0, isLooping());
}

void TransportControl::sendClickSettings()
{
    // Click settings go straight to the context and take no sequence number, as no getter here
    // waits for them to be acknowledged.
    if (playbackContext != nullptr)
        playbackContext->setClickSettings (edit.isClickTrackEnabled(), edit.getClickTrackEmphasiseBars(), edit.getClickTrackGain());
}

void TransportControl::sendTransportCommand (TransportCommand::Type type, double a, double b, int count, bool flag, TakeSet* takes)
{
    // Leaves before the number is taken. An announcement made without a context would therefore
    // stay unanswered, which is why callers check for the context before they announce anything.
    if (playbackContext == nullptr)
        return;

    TransportCommand command;
    command.type = type;
    command.sequence = ++nextCommandSequence;
    command.timeA = a;
    command.timeB = b;
    command.count = count;
    command.flag = flag;
    command.takes = takes;
    playbackContext->sendCommand (command);
}

//==============================================================================
void TransportControl::ensureContextAllocated (bool alwaysReallocate)
{
    if (edit.getEditRole() == Edit::EditRole::forRendering || edit.isRendering())
        return;

    if (playbackContext != nullptr)
    {
        if (! alwaysReallocate)
            return;

        if (numInhibitors > 0)
        {
            reallocationPending = true;
            return;
        }

        freePlaybackContext();
    }

    auto context = std::make_unique<EditPlaybackContext> (*this, getDeviceCallback());
    playbackContext = std::move (context);

    // A new context knows nothing of settings and loop changes made while there was none, so both
    // are sent before the graph is built.
    sendClickSettings();
    sendLoopCommand();

    // The full build that follows covers whatever was pending. Clearing the marks first means that
    // a request arriving during the build is kept.
    rebuildPending = false;
    reallocationPending = false;
    playbackContext->rebuildGraph();
}

void TransportControl::freePlaybackContext()
{
    if (playbackContext == nullptr)
        return;

    // Read while the sequence numbers and the context are still intact, so that a seek not yet
    // acknowledged is kept as well.
    const auto position = getPosition();
    // unique_ptr clears itself before it deletes the object. Calls that come back here from the
    // context's destructor therefore find no context and send nothing to it.
    playbackContext = nullptr;

    // Nothing plays without a context; the playhead stays where it was.
    playing.store (false, std::memory_order_release);
    recording.store (false, std::memory_order_release);
    countingIn.store (false, std::memory_order_release);
    playheadSeconds.store (position.inSeconds(), std::memory_order_release);
    requestedPositionSeconds.store (position.inSeconds(), std::memory_order_release);
    // Stored last, after the values the getters will turn to. It counts all commands sent so far
    // as answered; without it, a play request the audio side never reached would make isPlaying()
    // return true with nothing playing.
    acknowledgedSequence.store (nextCommandSequence, std::memory_order_release);

    audioStateMayHaveChanged();
}

//==============================================================================
TransportControl::ReallocationInhibitor::ReallocationInhibitor (TransportControl& t)
    : transport (t)
{
    ++transport.numInhibitors;
}

TransportControl::ReallocationInhibitor::~ReallocationInhibitor()
{
    // Inhibitors may be nested, and only the last one to go does the postponed work. The count has
    // to be 0 by then, because the calls below would otherwise postpone it again.
    if (--transport.numInhibitors > 0)
        return;

    // Reallocation comes first, since it also builds the graph and clears rebuildPending; doing
    // both would build twice.
    if (transport.reallocationPending)
        transport.ensureContextAllocated (true);
    else if (transport.rebuildPending && transport.playbackContext != nullptr)
        transport.rebuildGraphNow();
}

// Returns false when the rebuild was put off. With no context the mark simply waits, as
// ensureContextAllocated() builds a full graph anyway.
bool TransportControl::rebuildGraphNow()
{
    if (numInhibitors > 0 || playbackContext == nullptr)
    {
        rebuildPending = true;
        return false;
    }

    rebuildPending = false;
    // A timer still running from triggerRebuild() would repeat the work just done.
    rebuildTimer->stopTimer();
    playbackContext->rebuildGraph();
    return true;
}

void TransportControl::triggerRebuild()
{
    // Counts each request, including those that are postponed or merged into one rebuild.
    ++numRebuildRequests;

    if (numInhibitors > 0 || playbackContext == nullptr)
    {
        rebuildPending = true;
        return;
    }

    // A burst of changes, such as a hundred notes added in one go, ends in a single rebuild once
    // the message loop runs the timer. The timer is not restarted while it runs, so a steady
    // stream of edits cannot keep pushing the rebuild away.
    if (! rebuildTimer->isTimerRunning())
        rebuildTimer->startTimer (1);
}

void TransportControl::performPendingRebuild()
{
    // Goes through rebuildGraphNow() because an inhibitor may have been taken, or the context
    // freed, since the timer was started.
    rebuildGraphNow();
}

//==============================================================================
void TransportControl::audioStateMayHaveChanged()
{
    const bool nowPlaying = isPlaying(), nowRecording = isRecording(), nowCountingIn = isCountingIn();

    if (nowPlaying == lastPublishedPlaying && nowRecording == lastPublishedRecording && nowCountingIn == lastPublishedCountingIn)
        return;

    // Keep the stored position where playback stopped, so a new take counts in from there.
    if (lastPublishedPlaying && ! nowPlaying)
        writePositionToState (getPosition());

    lastPublishedPlaying = nowPlaying;
    lastPublishedRecording = nowRecording;
    lastPublishedCountingIn = nowCountingIn;
    sendChangeMessage();
}

//==============================================================================
bool TransportControl::propertyChangeNeedsRebuild (const juce::ValueTree& node, const juce::Identifier& property)
{
    // The node itself counts as inside, so a curve and the points below it are both covered. This
    // test must precede the type checks, which would otherwise accept listed types found under
    // these nodes.
    if (isProgramProperty (property) || isInside (node, IDs::TRANSPORT) || isInside (node, IDs::AUTOMATIONCURVE))
        return false;

    const auto type = node.getType();

    // For these types every property counts, except the program's own excluded above. The track,
    // clip, plugin and device types below are limited to named properties: changing a clip's
    // `start` rebuilds, changing its name does not.
    if (type == IDs::TEMPO || type == IDs::TIMESIG || type == IDs::NOTE || type == IDs::CONTROL
         || type == IDs::SEQUENCE || type == IDs::INPUTDEVICE || type == IDs::INPUTDEVICEDESTINATION
         || type == IDs::CONNECTION)
        return true;

    if (type == IDs::TRACK || type == IDs::FOLDERTRACK || type == IDs::MASTERTRACK)
        return isOneOf (property, { &IDs::gatedInputTrack, &IDs::gatedInputAudibleWhenRendering, &IDs::clipsMutedWhenRendering });

    if (type == IDs::AUDIOCLIP || type == IDs::MIDICLIP)
        return isOneOf (property, { &IDs::start, &IDs::length, &IDs::offset, &IDs::source, &IDs::gain,
                                    &IDs::fadeIn, &IDs::fadeOut, &IDs::loopStart, &IDs::loopLength,
                                    &IDs::loopStartBeats, &IDs::loopLengthBeats, &IDs::muted,
                                    &IDs::channel, &IDs::currentTake, &IDs::sendBankChanges });

    if (type == IDs::PLUGIN)
        return isOneOf (property, { &IDs::type, &IDs::sidechainSourceID, &IDs::busNum });

    if (type == IDs::DEVICE)
        return property == IDs::name || property == IDs::targetID;

    return false;
}

bool TransportControl::childChangeNeedsRebuild (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    // The parent is examined, not the child, because a child that has been removed no longer has a
    // parent to climb to.
    if (isInside (parent, IDs::TRANSPORT) || isInside (parent, IDs::AUTOMATIONCURVE))
        return false;

    const auto type = child.getType();

    // The child's type alone decides here. One change to a container is enough: adding a track
    // that already holds clips is reported once, for the track.
    for (auto* engineType : { &IDs::TRACK, &IDs::FOLDERTRACK, &IDs::MASTERTRACK, &IDs::MASTERPLUGINS,
                              &IDs::AUDIOCLIP, &IDs::MIDICLIP, &IDs::PLUGIN, &IDs::SEQUENCE, &IDs::NOTE,
                              &IDs::CONTROL, &IDs::TEMPOSEQUENCE, &IDs::TEMPO, &IDs::TIMESIG,
                              &IDs::OUTPUTDEVICES, &IDs::DEVICE, &IDs::INPUTDEVICES, &IDs::INPUTDEVICE,
                              &IDs::INPUTDEVICEDESTINATION, &IDs::SIDECHAINCONNECTIONS, &IDs::CONNECTION })
        if (type == *engineType)
            return true;

    return false;
}

void TransportControl::valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property)
{
    // Only the TRANSPORT node directly below the Edit's root is handled here. The return at the
    // end of the block applies to its other properties too, so a stored position, for example, has
    // no further effect.
    if (node.hasType (IDs::TRANSPORT) && node.getParent() == edit.state)
    {
        if (property == IDs::looping || ((property == IDs::loopStart || property == IDs::loopEnd) && ! isWritingLoop))
            sendLoopCommand();
        else if (property == IDs::lowLatencyMonitoring)
            triggerRebuild();     // plug-ins are bypassed (or not) when the graph is built
        else if (property == IDs::clickTrackEnabled || property == IDs::clickTrackEmphasiseBars || property == IDs::clickTrackGain)
            sendClickSettings();

        return;
    }

    if (propertyChangeNeedsRebuild (node, property))
        triggerRebuild();
}

void TransportControl::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (childChangeNeedsRebuild (parent, child))
        triggerRebuild();
}

void TransportControl::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (childChangeNeedsRebuild (parent, child))
        triggerRebuild();
}

void TransportControl::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    // Order matters where it can change how tracks or plugins follow each other. Reordering inside
    // other nodes, such as the notes of a sequence, is ignored.
    if (parent == edit.state || parent.hasType (IDs::FOLDERTRACK) || parent.hasType (IDs::TRACK)
         || parent.hasType (IDs::MASTERPLUGINS))
        triggerRebuild();
}

} // namespace te
