/*
 * Mirrors the children of a sequence node as note and controller objects, and converts them from
 * and to JUCE MIDI sequences. Edits are made on the tree; its synchronous callbacks then create,
 * move or delete the objects, so undo and outside changes take the same path. The slots own the
 * objects in child order, while two arrays of raw pointers hold them in time order. Import appends
 * children one by one, and export reads the time-ordered arrays, places the events on the edit's
 * timeline and sorts the result.
 */
#include "te/MidiList.h"

#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/TempoSequence.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace te
{

namespace
{
    // A strict order: two notes with equal start and pitch are before neither, as the standard
    // sorts and binary searches require.
    bool noteBefore (double startA, int pitchA, double startB, int pitchB) noexcept
    {
        return startA < startB || (startA == startB && pitchA < pitchB);
    }
} // namespace

//==============================================================================
MidiList::MidiList() : MidiList (juce::ValueTree (IDs::SEQUENCE), nullptr) {}

MidiList::MidiList (const juce::ValueTree& v, juce::UndoManager* um) : state (v), undoManager (um)
{
    jassert (state.hasType (IDs::SEQUENCE));
    rebuild();
    // Listening starts once the slots match the children, since the callbacks use child indices as
    // slot indices.
    state.addListener (this);
}

MidiList::~MidiList()
{
    state.removeListener (this);
}

// A child of another type gets an empty slot rather than none, which keeps slot indices equal to
// child indices.
MidiList::Slot MidiList::createSlot (const juce::ValueTree& child)
{
    Slot slot;

    if (child.hasType (IDs::NOTE))
        slot.note = std::make_unique<MidiNote> (child);
    else if (child.hasType (IDs::CONTROL))
        slot.controller = std::make_unique<MidiControllerEvent> (child);

    if (slot.note != nullptr || slot.controller != nullptr)
        slot.watcher = std::make_unique<ChildWatcher> (*this, child, slot.note.get(), slot.controller.get());

    return slot;
}

MidiList::ChildWatcher::ChildWatcher (MidiList& l, const juce::ValueTree& v, MidiNote* n, MidiControllerEvent* c)
    : list (l), node (v), note (n), controller (c)
{
    node.addListener (this);
}

MidiList::ChildWatcher::~ChildWatcher()
{
    node.removeListener (this);
}

void MidiList::ChildWatcher::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier&)
{
    // Tree listeners also hear about changes in deeper descendants, so anything but the watched
    // node itself is ignored.
    if (v == node)
        list.childChanged (note, controller);
}

void MidiList::rebuild()
{
    // The arrays point into objects owned by the slots, so they are emptied before the slots
    // delete those objects.
    notes.clearQuick();
    controllers.clearQuick();
    slots.clear();
    slots.reserve ((size_t) state.getNumChildren());

    for (const auto& child : state)
        slots.push_back (createSlot (child));

    for (auto& s : slots)
    {
        if (s.note != nullptr)              notes.add (s.note.get());
        if (s.controller != nullptr)        controllers.add (s.controller.get());
    }

    // The array was filled in child order, and a stable sort leaves notes with equal start and
    // pitch in that order.
    std::stable_sort (notes.begin(), notes.end(), [] (const MidiNote* a, const MidiNote* b)
                      { return noteBefore (a->startBeat, a->pitch, b->startBeat, b->pitch); });
    std::stable_sort (controllers.begin(), controllers.end(), [] (const MidiControllerEvent* a, const MidiControllerEvent* b)
                      { return a->beat < b->beat; });
}

void MidiList::insertSorted (MidiNote* n)
{
    // upper_bound lands after equal keys, so a newcomer follows its ties: a note at beat 2 added
    // to starts 1, 2, 2, 3 of the same pitch goes to index 3.
    auto it = std::upper_bound (notes.begin(), notes.end(), n, [] (const MidiNote* a, const MidiNote* b)
                                { return noteBefore (a->startBeat, a->pitch, b->startBeat, b->pitch); });
    notes.insert ((int) (it - notes.begin()), n);
}

void MidiList::insertSorted (MidiControllerEvent* e)
{
    auto it = std::upper_bound (controllers.begin(), controllers.end(), e,
                                [] (const MidiControllerEvent* a, const MidiControllerEvent* b) { return a->beat < b->beat; });
    controllers.insert ((int) (it - controllers.begin()), e);
}

// Found by the key the object was sorted under, which may no longer be its cached one.
void MidiList::removeSorted (MidiNote* n, double sortedStart, int sortedPitch)
{
    // The note may already hold its new key while still in its old place, so the search is only a
    // good first guess. With starts 1, 2, 3 and the middle note moved to 0, the search for 2 steps
    // past it to index 2; the scan from there misses it and the full search at the end finds it.
    auto it = std::lower_bound (notes.begin(), notes.end(), 0, [&] (const MidiNote* a, int)
                                { return noteBefore (a->startBeat, a->pitch, sortedStart, sortedPitch); });

    for (; it != notes.end(); ++it)
        if (*it == n)
            return (void) notes.remove ((int) (it - notes.begin()));

    notes.removeFirstMatchingValue (n);
}

void MidiList::removeSorted (MidiControllerEvent* e, double sortedBeat)
{
    // Works as for notes: a quick search by the old beat, then a scan, then the whole array when
    // the changed beat misled the search.
    auto it = std::lower_bound (controllers.begin(), controllers.end(), 0,
                                [&] (const MidiControllerEvent* a, int) { return a->beat < sortedBeat; });

    for (; it != controllers.end(); ++it)
        if (*it == e)
            return (void) controllers.remove ((int) (it - controllers.begin()));

    controllers.removeFirstMatchingValue (e);
}

//==============================================================================
MidiNote* MidiList::addNote (int pitch, BeatPosition start, BeatDuration length, int velocity, int colourIndex, juce::UndoManager* um)
{
    // The child-added callback runs before appendChild() returns, so the new note's slot is
    // already the last one on the next line.
    state.appendChild (MidiNote::createNoteValueTree (pitch, start.inBeats(), length.inBeats(), velocity, colourIndex), um);
    return slots.empty() ? nullptr : slots.back().note.get();
}

MidiNote* MidiList::addNote (const MidiNote& toCopy, juce::UndoManager* um)
{
    // A tree node can have only one parent, so the copy leaves the source note in its own list.
    state.appendChild (toCopy.state.createCopy(), um);
    return slots.empty() ? nullptr : slots.back().note.get();
}

void MidiList::removeNote (MidiNote& n, juce::UndoManager* um)
{
    // The removal callback deletes the note object, so the caller's reference and any other
    // pointer to it are dead afterwards.
    state.removeChild (n.state, um);
}

void MidiList::removeAllNotes (juce::UndoManager* um)
{
    // Going backwards means a removal shifts only children that were already visited.
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::NOTE))
            state.removeChild (i, um);
}

MidiControllerEvent* MidiList::addControllerEvent (BeatPosition b, int type, int value14, int metadata, juce::UndoManager* um)
{
    // An out-of-range value is refused here and adds nothing, although createControllerEvent() by
    // itself would clamp it.
    if (! MidiControllerEvent::isValidValue (value14))
        return nullptr;

    state.appendChild (MidiControllerEvent::createControllerEvent (b.inBeats(), type, value14, metadata), um);
    return slots.empty() ? nullptr : slots.back().controller.get();
}

void MidiList::removeControllerEvent (MidiControllerEvent& e, juce::UndoManager* um)
{
    state.removeChild (e.state, um);
}

void MidiList::removeAllControllers (juce::UndoManager* um)
{
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::CONTROL))
            state.removeChild (i, um);
}

BeatPosition MidiList::getLastBeatPosition() const noexcept
{
    double last = 0.0;

    // Every note is checked because the last to start need not be the last to end: notes at 0 to
    // 10 and 4 to 5 give 10. Starting from 0 keeps the result from going negative.
    for (auto* n : notes)        last = std::max (last, n->startBeat + n->lengthBeats);
    for (auto* c : controllers)  last = std::max (last, c->beat);

    return BeatPosition::fromBeats (last);
}

MidiChannel MidiList::getMidiChannel() const
{
    return MidiChannel ((int) state[IDs::channel]);
}

void MidiList::setMidiChannel (MidiChannel c)
{
    // An invalid channel removes the property instead of storing a number, which returns the list
    // to having no channel of its own. The change goes to the list's own undo manager, unlike the
    // note and controller edits, which take one as an argument.
    if (c.isValid())
        state.setProperty (IDs::channel, c.getChannelNumber(), undoManager);
    else
        state.removeProperty (IDs::channel, undoManager);
}

//==============================================================================
void MidiList::importMidiSequence (const juce::MidiMessageSequence& source, Edit* edit,
                                   TimePosition zero, juce::UndoManager* um)
{
    importSequence (source, edit != nullptr ? &edit->tempoSequence : nullptr, zero, um);
}

void MidiList::importMidiSequence (const juce::MidiMessageSequence& source, const TempoSequence& tempo,
                                   TimePosition zero, juce::UndoManager* um)
{
    importSequence (source, &tempo, zero, um);
}

// Appends to what the list already holds; a caller that wants to replace the content clears it
// first.
void MidiList::importSequence (const juce::MidiMessageSequence& source, const TempoSequence* tempo,
                               TimePosition zero, juce::UndoManager* um)
{
    // Subtracting the beat at the zero time makes list beat 0 fall there, and going through
    // absolute edit times takes tempo changes in between into account. Without a tempo sequence
    // 1.5 seconds becomes 3 beats.
    const auto beatOf = [&] (double seconds)
    {
        if (tempo == nullptr)
            return seconds * 2.0;

        return tempo->toBeats (zero + TimeDuration::fromSeconds (seconds)).inBeats() - tempo->toBeats (zero).inBeats();
    };

    // Matching pairs modifies the sequence, so it is done on a copy. The note-on branch below
    // relies on it to find each note's end.
    juce::MidiMessageSequence sequence (source);
    sequence.updateMatchedPairs();
    const auto endTime = sequence.getEndTime();

    for (auto* event : sequence)
    {
        const auto& m = event->message;
        const auto t = m.getTimeStamp();
        const auto b = BeatPosition::fromBeats (beatOf (t));

        // isNoteOn() is false for a note-on with velocity 0, which MIDI treats as a note-off; such
        // an event has served its purpose in the pairing and creates nothing.
        if (m.isNoteOn())
        {
            const auto off = event->noteOffObject != nullptr ? event->noteOffObject->message.getTimeStamp() : endTime;
            addNote (m.getNoteNumber(), b, BeatDuration::fromBeats (std::max (0.0, beatOf (off) - b.inBeats())),
                     m.getVelocity(), 0, um);
        }
        else if (m.isController())
            addControllerEvent (b, m.getControllerNumber(), m.getControllerValue() << 7, 0, um);
        else if (m.isProgramChange())
            addControllerEvent (b, MidiControllerEvent::programChangeType, m.getProgramChangeNumber() << 7, 0, um);
        else if (m.isAftertouch())
            addControllerEvent (b, MidiControllerEvent::aftertouchType, m.getAfterTouchValue() << 7, m.getNoteNumber(), um);
        else if (m.isPitchWheel())
            addControllerEvent (b, MidiControllerEvent::pitchWheelType, m.getPitchWheelValue(), 0, um);
        else if (m.isChannelPressure())
            addControllerEvent (b, MidiControllerEvent::channelPressureType, m.getChannelPressureValue() << 7, 0, um);
    }
}

juce::MidiMessageSequence MidiList::exportToPlaybackMidiSequence (MidiClip& clip, TimeBase timeBase, bool) const
{
    return exportToPlaybackMidiSequence (clip.getPlaybackRange(), timeBase, &clip.getTempoSequence());
}

juce::MidiMessageSequence MidiList::exportToPlaybackMidiSequence (const PlaybackRange& range, TimeBase timeBase,
                                                                  const TempoSequence* tempo) const
{
    // JUCE's message factories expect channels 1 to 16, so an unset channel of 0 plays on 1.
    const auto channel = std::clamp (range.channel, 1, 16);
    // Both beat bases pass through unchanged. Without a tempo sequence a beat lasts half a second,
    // the inverse of the import's fallback.
    const auto stamp = [&] (double editBeat)
    {
        if (timeBase != TimeBase::seconds)
            return editBeat;

        return tempo != nullptr ? tempo->toTime (BeatPosition::fromBeats (editBeat)).inSeconds() : editBeat * 0.5;
    };

    // Gathered unordered, then sorted once: by time, and at the same instant offs, then
    // controllers, then ons.
    struct Pending
    {
        double time;
        int rank;
        juce::MidiMessage message;
    };

    // The order matters where notes touch: if one ends at beat 4 and the same pitch starts there,
    // the off must come first or it would silence the new note. Controllers come before the ons so
    // that they already apply to them.
    enum { offRank, controlRank, onRank };
    std::vector<Pending> pending;
    pending.reserve ((size_t) (notes.size() * 2 + controllers.size()));

    const auto addNote = [&] (const MidiNote& n, double start, double end)
    {
        // The callers cut notes to the clip first, so this also drops those outside it. In a clip
        // from 4 to 8, a note from 0 to 2 is cut to start 4 and end 2, and is skipped. Zero-length
        // notes go the same way.
        if (end <= start)
            return;

        const auto on = stamp (start), off = stamp (end);
        pending.push_back ({ on, onRank, juce::MidiMessage::noteOn (channel, n.getNoteNumber(), (juce::uint8) n.getVelocity()) });
        pending.push_back ({ off, offRank, juce::MidiMessage::noteOff (channel, n.getNoteNumber()) });
    };

    const auto addControl = [&] (const MidiControllerEvent& c, double at)
    {
        const auto time = stamp (at);

        if (auto m = c.createMessage (channel, time))
            pending.push_back ({ time, controlRank, *m });
    };

    if (timeBase == TimeBase::beatsRaw)
    {
        for (auto* n : notes)
            if (! n->isMute())
                addNote (*n, n->startBeat, n->startBeat + n->lengthBeats);

        for (auto* c : controllers)
            addControl (*c, c->beat);
    }
    else if (range.loopLengthBeats <= 0.0)
    {
        // With content starting at edit beat 2 and a clip from 4 to 8, a note at list beat 1
        // lasting 3 beats spans 3 to 6 and plays from 4 to 6.
        for (auto* n : notes)
            if (! n->isMute())
                addNote (*n, std::max (range.clipStartBeat, range.contentStartBeat + n->startBeat),
                         std::min (range.clipEndBeat, range.contentStartBeat + n->startBeat + n->lengthBeats));

        // The clip's end is exclusive, and a controller before its start is left out rather than
        // moved to the start.
        for (auto* c : controllers)
            if (const auto at = range.contentStartBeat + c->beat; at >= range.clipStartBeat && at < range.clipEndBeat)
                addControl (*c, at);
    }
    else
    {
        // Repeats of the loop laid end to end from the content start; each repeat plays
        // what starts inside the loop, cut at the loop end and at the clip's ends.
        const auto loopStart = range.loopStartBeat, loopLength = range.loopLengthBeats, loopEnd = loopStart + loopLength;
        // Finds the repeat under the clip start. With clip start 10, content start 3 and loop
        // length 4, floor (7 / 4) is 1, so the first repeat begins at beat 7. Rounding down also
        // covers content that starts after the clip, where the number is negative.
        auto repeat = std::floor ((range.clipStartBeat - range.contentStartBeat) / loopLength);

        for (;; repeat += 1.0)
        {
            // Computed from the repeat number each time, so rounding errors don't add up over many
            // repeats. The length is above 0 in this branch, so the start moves towards the clip
            // end that stops the loop.
            const auto repeatStart = range.contentStartBeat + repeat * loopLength;

            if (repeatStart >= range.clipEndBeat)
                break;

            // Maps list beats to edit beats for this repeat. If the repeat starts at 7 and the
            // loop at 2, the shift is 5: a 3-beat note at list beat 3 spans 8 to 11, and a clip
            // starting at 10 cuts it to 10 to 11.
            const auto shift = repeatStart - loopStart;
            const auto lower = std::max (range.clipStartBeat, repeatStart);
            const auto upper = std::min (range.clipEndBeat, repeatStart + loopLength);

            for (auto* n : notes)
                if (! n->isMute() && n->startBeat >= loopStart && n->startBeat < loopEnd)
                    addNote (*n, std::max (lower, n->startBeat + shift), std::min (upper, n->startBeat + n->lengthBeats + shift));

            for (auto* c : controllers)
                if (c->beat >= loopStart && c->beat < loopEnd)
                    if (const auto at = c->beat + shift; at >= lower && at < upper)
                        addControl (*c, at);
        }
    }

    // Being stable, the sort keeps controllers at the same instant in list order.
    std::stable_sort (pending.begin(), pending.end(), [] (const Pending& a, const Pending& b)
                      { return a.time < b.time || (a.time == b.time && a.rank < b.rank); });

    juce::MidiMessageSequence result;

    for (auto& p : pending)
    {
        p.message.setTimeStamp (p.time);
        result.addEvent (p.message);   // in order, so each lands at the end
    }

    // Links each note-on to its note-off in the result, since the events were added singly.
    result.updateMatchedPairs();
    return result;
}

//==============================================================================
// Changes of the children's own properties arrive through their watchers.
void MidiList::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) {}

void MidiList::childChanged (MidiNote* n, MidiControllerEvent* c)
{
    if (n != nullptr)
    {
        // The old key is saved before update() overwrites it, because removeSorted() searches by
        // it.
        const auto oldStart = n->startBeat;
        const auto oldPitch = n->pitch;

        if (n->update())
        {
            removeSorted (n, oldStart, oldPitch);
            insertSorted (n);
        }
    }
    else if (c != nullptr)
    {
        const auto oldBeat = c->beat;

        if (c->update())
        {
            removeSorted (c, oldBeat);
            insertSorted (c);
        }
    }
}

void MidiList::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    // Children added deeper in the tree are reported here too, but have no slot.
    if (parent != state)
        return;

    const auto last = parent.getNumChildren() - 1;
    const auto index = parent.getChild (last) == child ? last : parent.indexOf (child);   // appends are the common case
    auto slot = createSlot (child);

    if (slot.note != nullptr)            insertSorted (slot.note.get());
    if (slot.controller != nullptr)      insertSorted (slot.controller.get());

    // Moving slots leaves the objects where they are on the heap, so the pointers in the arrays
    // and watchers stay valid.
    slots.insert (slots.begin() + std::clamp (index, 0, (int) slots.size()), std::move (slot));
}

void MidiList::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree&, int index)
{
    if (parent != state || ! juce::isPositiveAndBelow (index, (int) slots.size()))
        return;

    auto& slot = slots[(size_t) index];

    // The object leaves its array before the erase below deletes it, or the array would keep a
    // dangling pointer.
    if (auto* n = slot.note.get())              removeSorted (n, n->startBeat, n->pitch);
    if (auto* c = slot.controller.get())        removeSorted (c, c->beat);

    slots.erase (slots.begin() + index);
}

void MidiList::valueTreeChildOrderChanged (juce::ValueTree& parent, int oldIndex, int newIndex)
{
    if (parent != state)
        return;

    // Only the slots follow the move; time order doesn't depend on child order. Moving index 0 to
    // 2 in A, B, C leaves B, C after the erase, then B, C, A.
    auto slot = std::move (slots[(size_t) oldIndex]);
    slots.erase (slots.begin() + oldIndex);
    slots.insert (slots.begin() + newIndex, std::move (slot));
}

void MidiList::valueTreeRedirected (juce::ValueTree&)
{
    // The state now refers to another node, so all objects are made anew and pointers handed out
    // earlier are no longer valid.
    rebuild();
}

} // namespace te
