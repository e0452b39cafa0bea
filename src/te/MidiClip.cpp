/*
 * Keeps a MIDI clip's takes, channel and loop in its state tree, and turns them into the beat
 * positions that playback needs. Each SEQUENCE child is one take, wrapped by a MidiList in
 * `takes`; tree callbacks call rebuildTakes to keep that array in step with the children. A
 * separate playback list, held outside the tree, can stand in for the current take. Loops are
 * stored in beats from the content start and converted to seconds through the tempo map on
 * request.
 */
#include "te/MidiClip.h"

#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <cmath>

namespace te
{

MidiClip::MidiClip (const juce::ValueTree& v, TempoSequence& tempo, ClipTrack* track)
    : Clip (v, tempo, track)
{
    jassert (state.hasType (IDs::MIDICLIP));

    if (! state.getChildWithName (IDs::SEQUENCE).isValid())
        state.appendChild (juce::ValueTree (IDs::SEQUENCE), getUndoManager());

    // The listener isn't registered yet, so a SEQUENCE appended above triggers no callback and the
    // takes must be built by hand.
    rebuildTakes();
    state.addListener (this);
}

MidiClip::~MidiClip()
{
    state.removeListener (this);
}

juce::Colour MidiClip::getDefaultColour() const
{
    return juce::Colour (0xff5cb85c);
}

void MidiClip::setMuted (bool shouldMute)
{
    // Setting the same value again does nothing, which spares a playback restart.
    if (shouldMute != isMuted())
    {
        Clip::setMuted (shouldMute);
        requestPlaybackRebuild();
    }
}

//==============================================================================
void MidiClip::rebuildTakes()
{
    juce::OwnedArray<MidiList> next;

    for (const auto& child : state)
    {
        if (! child.hasType (IDs::SEQUENCE))
            continue;

        MidiList* existing = nullptr;

        // ValueTree equality means the same underlying node, not equal contents. Reusing the list
        // of a surviving node keeps references to it valid; removeAndReturn hands over ownership
        // without deleting it.
        for (int i = 0; i < takes.size(); ++i)
            if (takes.getUnchecked (i)->state == child)
                existing = takes.removeAndReturn (i);

        next.add (existing != nullptr ? existing : new MidiList (child, getUndoManager()));
    }

    // After the swap `next` holds just the lists whose nodes have gone, and deletes them on
    // return.
    takes.swapWith (next);
}

MidiList& MidiClip::getSequence() const
{
    jassert (! takes.isEmpty());
    return *takes[std::clamp (getCurrentTake(), 0, std::max (0, takes.size() - 1))];
}

int MidiClip::getNumTakes (bool) const noexcept
{
    return takes.size();
}

void MidiClip::addTake (const juce::ValueTree& sequenceState)
{
    jassert (sequenceState.hasType (IDs::SEQUENCE));

    // A ValueTree node can have one parent only, so a sequence that already belongs somewhere is
    // copied and the original stays where it is.
    if (sequenceState.hasType (IDs::SEQUENCE))
        state.appendChild (sequenceState.getParent().isValid() ? sequenceState.createCopy() : sequenceState, getUndoManager());
}

void MidiClip::addEmptyTake()
{
    state.appendChild (juce::ValueTree (IDs::SEQUENCE), getUndoManager());
}

int MidiClip::getCurrentTake() const
{
    // A missing property reads as 0, the first take. A stored index past the end gives the last
    // one: 5 with three takes gives 2.
    return std::clamp ((int) state[IDs::currentTake], 0, std::max (0, takes.size() - 1));
}

void MidiClip::setCurrentTake (int index)
{
    // An index out of range, or the take already in use, changes nothing and adds no undo step.
    if (juce::isPositiveAndBelow (index, takes.size()) && index != getCurrentTake())
    {
        state.setProperty (IDs::currentTake, index, getUndoManager());
        requestPlaybackRebuild();
    }
}

//==============================================================================
MidiChannel MidiClip::getMidiChannel() const
{
    // A missing property reads as 0, which MidiChannel treats as invalid, so removing the property
    // is how setMidiChannel stores "no channel".
    return MidiChannel ((int) state[IDs::channel]);
}

void MidiClip::setMidiChannel (MidiChannel c)
{
    if (c.isValid())
        state.setProperty (IDs::channel, c.getChannelNumber(), getUndoManager());
    else
        state.removeProperty (IDs::channel, getUndoManager());
}

bool MidiClip::canSendBankChanges() const      { return (bool) state[IDs::sendBankChanges]; }
void MidiClip::setSendBankChanges (bool b)     { state.setProperty (IDs::sendBankChanges, b, getUndoManager()); }

//==============================================================================
BeatPosition MidiClip::getLoopStartBeats() const
{
    return BeatPosition::fromBeats (std::max (0.0, (double) state[IDs::loopStartBeats]));
}

BeatDuration MidiClip::getLoopLengthBeats() const
{
    const auto length = (double) state[IDs::loopLengthBeats];
    // NaN, infinite and negative lengths all become 0, which isLooping takes as not looping.
    return BeatDuration::fromBeats (std::isfinite (length) ? std::max (0.0, length) : 0.0);
}

bool MidiClip::isLooping() const
{
    return getLoopLengthBeats() > BeatDuration();
}

void MidiClip::setLoopRangeBeats (BeatRange r)
{
    auto* um = getUndoManager();
    state.setProperty (IDs::loopStartBeats, std::max (0.0, r.getStart().inBeats()), um);
    state.setProperty (IDs::loopLengthBeats, r.getLength().inBeats(), um);
}

BeatPosition MidiClip::getContentStartBeat() const
{
    // The offset is subtracted in seconds before the conversion to beats. At a steady 120 bpm, a
    // clip at 10 s with a 2 s offset has its content start at 8 s, which is beat 16.
    const auto p = getPosition();
    return getTempoSequence().toBeats (p.getStart() - p.getOffset());
}

TimeRange MidiClip::getLoopRange() const
{
    // Seconds of content: the loop's beats placed at the content start under the map.
    auto& tempo = getTempoSequence();
    // Both ends are converted at their real place on the timeline because tempo may change along
    // the way. At a steady 120 bpm, a loop start of 4 beats and a length of 8 give 2 s to 6 s.
    const auto contentStart = getContentStartBeat();
    const auto zero = tempo.toTime (contentStart);
    const auto start = tempo.toTime (contentStart + toDuration (getLoopStartBeats()));
    const auto end = tempo.toTime (contentStart + toDuration (getLoopStartBeats()) + getLoopLengthBeats());
    return { toPosition (start - zero), toPosition (end - zero) };
}

// The reverse of getLoopRange: seconds from the content start become beats from the content start,
// so 2 s to 6 s at a steady 120 bpm is stored as start 4, length 8.
void MidiClip::setLoopRange (TimeRange r)
{
    auto& tempo = getTempoSequence();
    const auto contentStart = getContentStartBeat();
    const auto zero = tempo.toTime (contentStart);
    const auto start = tempo.toBeats (zero + toDuration (r.getStart())) - contentStart;
    const auto end = tempo.toBeats (zero + toDuration (r.getEnd())) - contentStart;
    setLoopRangeBeats ({ toPosition (start), toPosition (end) });
}

void MidiClip::disableLooping()
{
    setLoopRangeBeats ({});
}

MidiList::PlaybackRange MidiClip::getPlaybackRange() const
{
    auto& tempo = getTempoSequence();
    const auto p = getPosition();
    MidiList::PlaybackRange r;

    r.clipStartBeat = tempo.toBeats (p.getStart()).inBeats();
    r.clipEndBeat = tempo.toBeats (p.getEnd()).inBeats();
    r.contentStartBeat = getContentStartBeat().inBeats();

    // The clip and content beats above are timeline positions, whereas the loop start counts from
    // the content start. Without a loop, both loop fields keep their defaults.
    if (isLooping())
    {
        r.loopStartBeat = getLoopStartBeats().inBeats();
        r.loopLengthBeats = getLoopLengthBeats().inBeats();
    }

    // The clip's own channel wins, then that of the list being played, then channel 1.
    r.channel = getMidiChannel().getChannelNumberOr (getListForPlayback().getMidiChannel().getChannelNumberOr (1));
    return r;
}

//==============================================================================
void MidiClip::setPlaybackSequence (std::unique_ptr<MidiList> list)
{
    // The current take's channel, if set, is copied to the new list before it is installed.
    // Passing null drops the playback list, and getListForPlayback goes back to the current take.
    if (list != nullptr)
        if (const auto channel = getSequence().getMidiChannel(); channel.isValid() && channel != list->getMidiChannel())
            list->setMidiChannel (channel);

    playbackSequence = std::move (list);
    requestPlaybackRebuild();
}

MidiList& MidiClip::getListForPlayback() const
{
    return playbackSequence != nullptr ? *playbackSequence : getSequence();
}

void MidiClip::requestPlaybackRebuild()
{
    // The playback list lives outside the state tree, so no tree listener sees it change.
    if (auto* e = getEdit())
        e->restartPlayback();
}

//==============================================================================
void MidiClip::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (parent == state && child.hasType (IDs::SEQUENCE))
        rebuildTakes();
}

void MidiClip::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    // Appending the replacement take calls valueTreeChildAdded, which rebuilds, so only the other
    // branch rebuilds directly.
    if (parent == state && child.hasType (IDs::SEQUENCE))
    {
        // A clip always has a take to play.
        if (! state.getChildWithName (IDs::SEQUENCE).isValid())
            state.appendChild (juce::ValueTree (IDs::SEQUENCE), getUndoManager());
        else
            rebuildTakes();
    }
}

void MidiClip::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    // Take indices follow child order, so a reorder must rearrange the lists too.
    if (parent == state)
        rebuildTakes();
}

void MidiClip::valueTreeRedirected (juce::ValueTree&)
{
    // The state now refers to another node, whose children need lists of their own.
    rebuildTakes();
}

} // namespace te
