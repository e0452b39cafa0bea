/*
 * Keeps two views of one state node's tempo and signature children: wrapper objects sorted by
 * beat, and an internal map that converts between beats and time. Edits are written to the tree,
 * whose listener callbacks run synchronously, call rebuildObjects() to match wrappers to nodes and
 * then updateTempoData() to refill the map. The dirty flag links those two steps, so their order
 * matters. A bpm change goes through setBpmOf(), which can also rewrite clip and loop times in the
 * surrounding tree.
 */
#include "te/TempoSequence.h"

#include "te/Identifiers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace te
{

namespace
{
    juce::ValueTree createTempoState (double startBeat, double bpm, float curve)
    {
        return juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, startBeat }, { IDs::bpm, bpm }, { IDs::curve, curve } });
    }

    juce::ValueTree createTimeSigState (double startBeat, int numerator, int denominator)
    {
        return juce::ValueTree (IDs::TIMESIG, { { IDs::startBeat, startBeat }, { IDs::numerator, numerator }, { IDs::denominator, denominator } });
    }

    // A node without a start beat counts as beat 0, for sorting and lookup as well as for the map.
    double startBeatOf (const juce::ValueTree& v)    { return (double) v.getProperty (IDs::startBeat, 0.0); }

    // Keeps the wrappers of nodes that are still there (callers may hold pointers to
    // them), adds ones for new nodes, and lists them in beat order, ties in node order.
    template <typename Setting>
    void reconcile (juce::OwnedArray<Setting>& settings, const juce::ValueTree& parent,
                    const juce::Identifier& type, TempoSequence& sequence)
    {
        // Wrappers move here from the old array as their nodes are found. Those left behind belong
        // to removed nodes and are deleted after the swap, when next goes out of scope, so
        // pointers to them end there.
        juce::OwnedArray<Setting> next;

        for (const auto& child : parent)
        {
            if (! child.hasType (type))
                continue;

            Setting* existing = nullptr;

            // ValueTree equality means the same underlying node, not equal properties, so two
            // tempos with identical values keep separate wrappers.
            for (int i = 0; i < settings.size(); ++i)
                if (settings.getUnchecked (i)->state == child)
                    existing = settings.removeAndReturn (i);

            next.add (existing != nullptr ? existing : new Setting (sequence, child));
        }

        std::stable_sort (next.begin(), next.end(), [] (const Setting* a, const Setting* b)
                          { return startBeatOf (a->state) < startBeatOf (b->state); });
        settings.swapWith (next);
    }

    template <typename Setting>
    Setting& settingAt (const juce::OwnedArray<Setting>& settings, double beat)
    {
        jassert (! settings.isEmpty());
        // Starting from the first entry covers beats before it. The list is in beat order and the
        // last match wins: with starts 0, 8 and 8, beat 8 gives the third entry and beat -2 the
        // first.
        auto* found = settings.getFirst();

        for (auto* s : settings)
            if (startBeatOf (s->state) <= beat)
                found = s;

        return *found;
    }
} // namespace

//==============================================================================
TempoSequence::TempoSequence (Edit& e, juce::ValueTree editState, juce::UndoManager* um)
    : edit (&e), undoManager (um)
{
    state = editState.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, um);
    initialise();
}

TempoSequence::TempoSequence (juce::ValueTree tempoSequenceState, juce::UndoManager* um)
    : state (std::move (tempoSequenceState)), undoManager (um)
{
    jassert (state.hasType (IDs::TEMPOSEQUENCE));
    initialise();
}

TempoSequence::~TempoSequence()
{
    // Stops callbacks before the members they rebuild are destroyed.
    state.removeListener (this);
}

void TempoSequence::initialise()
{
    // Defaults are added before the listener is attached, so these appends cause no callbacks; the
    // explicit rebuild below takes them in.
    if (! state.getChildWithName (IDs::TEMPO).isValid())
        state.appendChild (createTempoState (0.0, 120.0, 0.0f), undoManager);

    if (! state.getChildWithName (IDs::TIMESIG).isValid())
        state.appendChild (createTimeSigState (0.0, 4, 4), undoManager);

    state.addListener (this);
    rebuildObjects();
    updateTempoData();
}

void TempoSequence::rebuildObjects()
{
    reconcile (tempos, state, IDs::TEMPO, *this);
    reconcile (timeSigs, state, IDs::TIMESIG, *this);
    dirty = true;
}

void TempoSequence::updateTempoData()
{
    if (! dirty)
        return;

    dirty = false;
    std::vector<tempo::TempoChange> tempoChanges;
    std::vector<tempo::TimeSigChange> sigChanges;

    for (const auto& child : state)
    {
        if (child.hasType (IDs::TEMPO))
            tempoChanges.push_back ({ startBeatOf (child), (double) child.getProperty (IDs::bpm, 120.0),
                                      (float) child.getProperty (IDs::curve, 0.0f) });
        else if (child.hasType (IDs::TIMESIG))
            sigChanges.push_back ({ startBeatOf (child), { (int) child.getProperty (IDs::numerator, 4),
                                                           (int) child.getProperty (IDs::denominator, 4) } });
    }

    internal.set (tempoChanges, sigChanges);
}

//==============================================================================
TempoSetting& TempoSequence::getTempoAt (TimePosition t) const
{
    // The internal map turns the time into a beat, which is then looked up among the wrappers, so
    // both views must reflect the same nodes.
    return settingAt (tempos, toBeats (t).inBeats());
}

TimeSigSetting& TempoSequence::getTimeSigAt (TimePosition t) const
{
    return getTimeSigAt (toBeats (t));
}

TimeSigSetting& TempoSequence::getTimeSigAt (BeatPosition b) const
{
    return settingAt (timeSigs, b.inBeats());
}

TempoSetting* TempoSequence::insertTempo (BeatPosition b, double bpm, float curve)
{
    // With 0.0 as its first argument, std::max turns a NaN beat into 0, like a negative one. A bpm
    // of 500 is stored as 300.
    auto v = createTempoState (std::max (0.0, b.inBeats()), std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0, curve);
    state.appendChild (v, undoManager);

    // The append has already run valueTreeChildAdded(), so the wrapper exists by now. It is
    // searched for by node because sorting may have put it anywhere in the list.
    for (auto* t : tempos)
        if (t->state == v)
            return t;

    return nullptr;
}

void TempoSequence::removeTempo (int index)
{
    // An index out of range yields null and does nothing. The removal callback deletes the
    // wrapper, so t must not be used after removeChild().
    if (tempos.size() > 1)
        if (auto* t = tempos[index])
            state.removeChild (t->state, undoManager);
}

TimeSigSetting* TempoSequence::insertTimeSig (BeatPosition b, int numerator, int denominator)
{
    // A request for 0/100 is stored as 1/64.
    auto v = createTimeSigState (std::max (0.0, b.inBeats()), std::clamp (numerator, 1, 256), std::clamp (denominator, 1, 64));
    state.appendChild (v, undoManager);

    for (auto* t : timeSigs)
        if (t->state == v)
            return t;

    return nullptr;
}

void TempoSequence::removeTimeSig (int index)
{
    if (timeSigs.size() > 1)
        if (auto* t = timeSigs[index])
            state.removeChild (t->state, undoManager);
}

TimeRange TempoSequence::toTime (BeatRange r) const noexcept
{
    // Each end is converted separately because the tempo may change inside the range, so its
    // length cannot be scaled by one factor.
    return { toTime (r.getStart()), toTime (r.getEnd()) };
}

BeatRange TempoSequence::toBeats (TimeRange r) const noexcept
{
    return { toBeats (r.getStart()), toBeats (r.getEnd()) };
}

double TempoSequence::getSlowestBpm() const
{
    // Zero stands for "none found yet" and is also the result when no section has a positive bpm.
    double slowest = 0.0;

    for (const auto& s : getTempoSections())
        if (s.bpm > 0.0 && (slowest == 0.0 || s.bpm < slowest))
            slowest = s.bpm;

    return slowest;
}

//==============================================================================
void TempoSequence::setBpmOf (TempoSetting& setting, double bpm, TempoSetting::RemapPositions remap)
{
    // Musical positions are read in beats under the old map, the tempo changes, and they
    // are written back in seconds under the new one.
    struct ClipBeats
    {
        juce::ValueTree clip;
        double startBeat, endBeat, contentStartBeat;
    };

    std::vector<ClipBeats> clips;
    juce::ValueTree transport;
    double loopStartBeat = 0.0, loopEndBeat = 0.0;
    const auto editState = state.getParent();

    // Without remapping, or without a parent tree, clips stays empty and transport invalid, so
    // only the bpm is written below.
    if (remap == TempoSetting::RemapPositions::yes && editState.isValid())
    {
        const auto beatsOf = [this] (const juce::ValueTree& v, const juce::Identifier& id)
        {
            return toBeats (TimePosition::fromSeconds ((double) v.getProperty (id, 0.0))).inBeats();
        };

        // Recurses through tracks only, so clips in nested tracks are found but the children of a
        // clip are not visited.
        std::function<void (const juce::ValueTree&)> collect = [&] (const juce::ValueTree& parent)
        {
            for (const auto& child : parent)
            {
                if (IDs::isClipType (child.getType()))
                {
                    const auto start = (double) child.getProperty (IDs::start, 0.0);
                    const auto length = (double) child.getProperty (IDs::length, 0.0);
                    const auto offset = (double) child.getProperty (IDs::offset, 0.0);
                    // The third beat is where the source material would begin on the timeline,
                    // which can lie before the clip's start.
                    clips.push_back ({ child, beatsOf (child, IDs::start),
                                       toBeats (TimePosition::fromSeconds (start + length)).inBeats(),
                                       toBeats (TimePosition::fromSeconds (start - offset)).inBeats() });
                }
                else if (IDs::isTrackType (child.getType()))
                {
                    collect (child);
                }
            }
        };

        collect (editState);
        transport = editState.getChildWithName (IDs::TRANSPORT);

        if (transport.isValid())
        {
            loopStartBeat = beatsOf (transport, IDs::loopStart);
            loopEndBeat = beatsOf (transport, IDs::loopEnd);
        }
    }

    // The property callback refills the map during this call. The update after it then returns
    // early, and guarantees that timeOf reads the new tempo.
    setting.state.setProperty (IDs::bpm, bpm, undoManager);
    updateTempoData();

    const auto timeOf = [this] (double beat) { return toTime (BeatPosition::fromBeats (beat)).inSeconds(); };
    // Skips values that would not change, and a zero for an absent property, since absent already
    // reads as 0. This avoids needless notifications and undo steps.
    const auto write = [this] (juce::ValueTree& v, const juce::Identifier& id, double value)
    {
        if (v.hasProperty (id) ? (double) v[id] != value : value != 0.0)
            v.setProperty (id, value, undoManager);
    };

    for (auto& c : clips)
    {
        const auto start = timeOf (c.startBeat);
        write (c.clip, IDs::start, start);

        // Going from 120 to 60 bpm, a MIDI clip at 2 s with length 1 s and offset 0.5 s has beats
        // 4, 6 and 3. It is written back at 4 s with length 2 s and offset 1 s. Other clip types
        // only get the new start.
        if (c.clip.hasType (IDs::MIDICLIP))
        {
            write (c.clip, IDs::length, std::max (0.0, timeOf (c.endBeat) - start));
            write (c.clip, IDs::offset, std::max (0.0, start - timeOf (c.contentStartBeat)));
        }
    }

    if (transport.isValid())
    {
        // Loop points that were absent stay absent.
        if (transport.hasProperty (IDs::loopStart))  write (transport, IDs::loopStart, timeOf (loopStartBeat));
        if (transport.hasProperty (IDs::loopEnd))    write (transport, IDs::loopEnd, timeOf (loopEndBeat));
    }
}

//==============================================================================
void TempoSequence::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // Listeners also hear changes deeper in the tree and on the node itself; only direct children
    // matter here.
    if (v.getParent() != state)
        return;

    // Only the start beat affects the wrappers' order; other properties just need the map
    // refilled.
    if (property == IDs::startBeat)
        rebuildObjects();

    dirty = true;
    updateTempoData();
}

void TempoSequence::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree&)
{
    if (parent == state)
    {
        // Must come first: it sets dirty, without which updateTempoData() returns at once and
        // keeps the old map.
        rebuildObjects();
        updateTempoData();
    }
}

void TempoSequence::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& removed, int)
{
    if (parent != state)
        return;

    // The map must never be empty: a last tempo or signature removed from outside comes
    // back as a copy at beat 0 (this change arrives here again and rebuilds).
    if ((removed.hasType (IDs::TEMPO) || removed.hasType (IDs::TIMESIG))
          && ! state.getChildWithName (removed.getType()).isValid())
    {
        // The copy is a new node and gets a new wrapper, so pointers to the removed setting do not
        // carry over. It has no parent yet, so its beat is set without an undo step.
        auto replacement = removed.createCopy();
        replacement.setProperty (IDs::startBeat, 0.0, nullptr);
        state.appendChild (replacement, undoManager);
        return;
    }

    rebuildObjects();
    updateTempoData();
}

void TempoSequence::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (parent == state)
    {
        // Node order decides between settings on the same beat, so a pure reorder can change which
        // one applies.
        rebuildObjects();
        updateTempoData();
    }
}

void TempoSequence::valueTreeRedirected (juce::ValueTree&)
{
    // Once state refers to another node, wrappers whose nodes are not among its children are
    // dropped.
    rebuildObjects();
    updateTempoData();
}

} // namespace te
