/*
 * Makes MIDI regions from page requests and carries out the page's edits to their notes,
 * controllers and playback sequences. Each call finds its clip through the manager and writes to a
 * te::MidiList, turning ticks into beats at 960 to the beat. Region calls then answer with
 * regionToVar(), so the caller gets the state after the edit, or with a void var when the region
 * or track is not found. A UsedMidiIds set goes along with each batch of additions to keep ids
 * unique; where notes stay in the list, collectNoteIds() fills it first.
 */
#include "regions/MidiRegionContent.h"
#include "regions/RegionHost.h"
#include "regions/RegionManager.h"
#include "base/ValueReading.h"

#include "regions/ClipProperties.h"
#include "regions/RegionPlacement.h"

namespace ostrevane::regions
{
using engine::colourFromFrontendString;

namespace
{
// A null clip and a clip of another kind both come out as null, so callers need just one check
// after findClip().
te::MidiClip* asMidi (te::Clip* c) { return dynamic_cast<te::MidiClip*> (c); }

// A start of 1440 ticks gives beat 1.5; a note without startTicks starts at beat 0.
double noteStartBeat (const juce::var& n)     { return static_cast<double> (n.getProperty ("startTicks", 0.0)) / 960.0; }
// A note without durationTicks lasts 960 ticks, one beat.
double noteLengthBeats (const juce::var& n)   { return static_cast<double> (n.getProperty ("durationTicks", 960.0)) / 960.0; }

// Cuts the fraction off instead of rounding (60.9 gives 60). The fallback stands in only for a
// void or undefined value, so a zero that was sent stays zero.
int cutInt (const juce::var& v, int fallback)
{
    return v.isVoid() || v.isUndefined() ? fallback : static_cast<int> (static_cast<double> (v));
}

/** The ids of the list's notes in start order; a note without one, or repeating an
    earlier note's, is given a fresh id, which it keeps. */
UsedMidiIds collectNoteIds (te::MidiList& list)
{
    UsedMidiIds used;

    for (auto* n : list.getNotes())
    {
        const auto stored = noteIdOf (*n);
        const auto id = makeUniqueMidiId (stored, used);

        // The id goes into the note's own state, so the next lookup by id sees the same one. Notes
        // whose id was already unique are not written to.
        if (id != stored)
            n->state.setProperty (te::IDs::ostrevaneNoteId, id, nullptr);
    }

    return used;
}

/** The first note (in start order) that an element names: by id when it has one, else
    by pitch and a start within 0.001 beat. */
te::MidiNote* findMatchingNote (te::MidiList& list, const juce::String& id, int pitch, double startBeat)
{
    for (auto* n : list.getNotes())
    {
        // With an id, pitch and start play no part, so a note that has moved is still found.
        // Without one, the tolerance is just under a tick: 480 and 481 ticks lie 0.00104 beat
        // apart and count as different notes.
        if (id.isNotEmpty() ? noteIdOf (*n) == id
                            : (n->getNoteNumber() == pitch && std::abs (n->getStartBeat().inBeats() - startBeat) < 0.001))
            return n;
    }

    return nullptr;
}
} // namespace

//==============================================================================
MidiRegionContent::MidiRegionContent (RegionHost& h, RegionManager& m) : host (h), manager (m) {}

void MidiRegionContent::reset()     { midiCommitCache.clear(); }

juce::var MidiRegionContent::createMidiRegion (const CreateMidiRegionRequest& request)
{
    auto* edit = host.getEdit();
    auto* track = host.findTrackById (request.trackId);

    if (track == nullptr)
        return {};

    const auto start = ticksToSeconds (edit, request.startTicks);
    const auto end = ticksToSeconds (edit, request.endTicks);
    const auto midiContent = request.omitMidiContentInResult ? MidiContent::leftOut : MidiContent::full;

    // A repeated request for a region that exists answers with that region as it is; nothing else
    // in the request is applied to it and no second clip is made.
    if (request.regionId.isNotEmpty())
        if (auto* existing = manager.findClip (request.regionId))
            return manager.regionToVar (*existing, midiContent);

    const auto range = te::TimeRange (te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end));
    te::Clip::Ptr clip (track->insertMIDIClip ("MIDI Region", range).get());
    auto* midi = asMidi (clip.get());

    if (midi == nullptr)
        return {};

    if (request.color.isNotEmpty())
        midi->setColour (colourFromFrontendString (request.color));

    // The range is passed again unchanged: only the offset into the content is new here.
    if (request.clipStartOffsetTicks > 0.0)
        midi->setPosition ({ range, te::TimeDuration::fromSeconds (ticksToSeconds (edit, request.clipStartOffsetTicks)) });

    auto& state = midi->state;

    if (request.regionId.isNotEmpty())
        state.setProperty (props::ovAppRegionId, request.regionId, nullptr);

    if (request.linkGroupId.isNotEmpty())
        state.setProperty (props::ostrevaneLinkGroupId, request.linkGroupId, nullptr);

    // The loop settings are stored as requested, even with looping off or no length given. The
    // clip's own loop range is set below only for a positive length.
    state.setProperty (props::ostrevaneLoopEnabled, request.loopEnabled, nullptr);
    state.setProperty (props::ostrevaneLoopLengthTicks, request.loopLengthTicks, nullptr);
    state.setProperty (props::ostrevaneLoopLengthMillis, request.loopLengthMillis, nullptr);

    if (request.loopEnabled)
    {
        // Ticks win over milliseconds when both are given; 1500 ms alone gives 1.5 s. With neither
        // above zero the clip gets no loop range, though its property still says that looping is
        // on.
        double length = 0.0;

        if (request.loopLengthTicks > 0.0)
            length = ticksToSeconds (edit, request.loopLengthTicks);
        else if (request.loopLengthMillis > 0.0)
            length = request.loopLengthMillis / 1000.0;

        if (length > 0.0)
            midi->setLoopRange ({ te::TimePosition(), te::TimePosition::fromSeconds (length) });
    }

    const auto* takes = request.midiTakes.getArray();
    // A non-empty list of takes decides the content alone: midiNotes and midiControllers of the
    // request are then not read.
    const bool useTakes = takes != nullptr && ! takes->isEmpty();

    if (useTakes)
    {
        // A negative index picks the last take: with three takes, index 2.
        setTakesFromVar (*midi, request.midiTakes, request.activeMidiTake < 0 ? takes->size() - 1 : request.activeMidiTake);
    }
    else
    {
        if (const auto* notes = request.midiNotes.getArray())
        {
            // One set serves the whole batch, so two notes sent with the same id do not both keep
            // it.
            UsedMidiIds used;

            for (const auto& n : *notes)
                addNoteFromVar (midi->getSequence(), n, noteStartBeat (n), noteLengthBeats (n), used);
        }

        if (const auto* controllers = request.midiControllers.getArray())
        {
            // Controllers are counted apart from notes, so a controller and a note may carry the
            // same id.
            UsedMidiIds used;

            for (const auto& c : *controllers)
                addControllerFromVar (midi->getSequence(), c, static_cast<double> (c.getProperty ("ticks", 0.0)) / 960.0, used);
        }
    }

    applyRealTimeProperties (state, request.realTimeProperties);

    if (request.muted)
        midi->setMuted (true);

    // The empty set protects no region from being cut under the new one. This comes after
    // position, loop and content are settled, and before the answer is built.
    manager.clearOverlapsUnder (*midi, {});
    return manager.regionToVar (*midi, midiContent);
}

// Gives regions a sequence to play that is kept apart from their stored notes: getSequence() is
// not touched here, so clearing the playback sequence needs no restoring of notes.
juce::var MidiRegionContent::setPlaybackMidi (const juce::var& ops)
{
    int applied = 0;

    if (const auto* list = ops.getArray())
    {
        for (const auto& op : *list)
        {
            auto* midi = asMidi (manager.findClip (json::textOf (op.getProperty ("regionId", {}))));

            // An operation that names no MIDI region is passed over without being counted: three
            // operations with one unknown id give "applied" 2.
            if (midi == nullptr)
                continue;

            if (json::boolOf (op.getProperty ("clear", false)))
            {
                // The region is marked as changed only if there was a sequence to take away, but
                // the operation counts as applied either way.
                if (midi->hasPlaybackSequence())
                {
                    midi->setPlaybackSequence (nullptr);
                    manager.markRegionChanged (*midi);
                }

                ++applied;
                continue;
            }

            // The list is filled before the clip receives it, so the clip is not given a
            // half-built sequence. Without notes and controllers an empty sequence is still set,
            // which differs from "clear".
            auto sequence = std::make_unique<te::MidiList>();

            if (const auto* notes = op["midiNotes"].getArray())
            {
                UsedMidiIds used;

                for (const auto& n : *notes)
                    addNoteFromVar (*sequence, n, noteStartBeat (n), noteLengthBeats (n), used);
            }

            if (const auto* controllers = op["midiControllers"].getArray())
            {
                UsedMidiIds used;

                for (const auto& c : *controllers)
                    addControllerFromVar (*sequence, c, static_cast<double> (c.getProperty ("ticks", 0.0)) / 960.0, used);
            }

            midi->setPlaybackSequence (std::move (sequence));
            manager.markRegionChanged (*midi);
            ++applied;
        }
    }

    // The var takes ownership of the object. "success" is true even when no operation applied;
    // "applied" tells how many did.
    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("applied", applied);
    return juce::var (result);
}

//==============================================================================
juce::var MidiRegionContent::setMidiNotes (const juce::String& regionId, const juce::var& notes)
{
    auto* midi = asMidi (manager.findClip (regionId));

    if (midi == nullptr)
        return {};

    // The whole set of notes is replaced. Anything but an array therefore leaves the region
    // without notes, while its controllers stay.
    auto& list = midi->getSequence();
    list.removeAllNotes (nullptr);

    if (const auto* array = notes.getArray())
    {
        UsedMidiIds used;

        for (const auto& n : *array)
            addNoteFromVar (list, n, noteStartBeat (n), noteLengthBeats (n), used);
    }

    return manager.regionToVar (*midi);
}

juce::var MidiRegionContent::setMidiControllers (const juce::String& regionId, const juce::var& controllers)
{
    auto* midi = asMidi (manager.findClip (regionId));

    if (midi == nullptr)
        return {};

    auto& list = midi->getSequence();
    // A copy, because removing events from the list while walking its own array would upset the
    // loop.
    const auto existing = list.getControllerEvents();

    // Events of types that isSupportedControllerType() rejects stay in the list; only the
    // supported ones are replaced by what the page sends.
    for (auto* e : existing)
        if (isSupportedControllerType (e->getType()))
            list.removeControllerEvent (*e, nullptr);

    if (const auto* array = controllers.getArray())
    {
        UsedMidiIds used;

        for (const auto& c : *array)
            addControllerFromVar (list, c, static_cast<double> (c.getProperty ("ticks", 0.0)) / 960.0, used);
    }

    return manager.regionToVar (*midi);
}

juce::var MidiRegionContent::appendMidiNotes (const juce::String& regionId, const juce::var& notes)
{
    auto* midi = asMidi (manager.findClip (regionId));
    const auto* array = notes.getArray();

    // Unlike setMidiNotes(), a value that is not an array is refused and the region keeps its
    // notes.
    if (midi == nullptr || array == nullptr)
        return {};

    auto& list = midi->getSequence();
    // The ids already in the list are gathered first, so an appended note cannot take over the id
    // of an existing one.
    auto used = collectNoteIds (list);

    for (const auto& n : *array)
        addNoteFromVar (list, n, noteStartBeat (n), noteLengthBeats (n), used);

    return manager.regionToVar (*midi);
}

juce::var MidiRegionContent::upsertMidiNotes (const juce::String& regionId, const juce::var& notes)
{
    auto* midi = asMidi (manager.findClip (regionId));
    const auto* array = notes.getArray();

    if (midi == nullptr || array == nullptr)
        return {};

    auto& list = midi->getSequence();
    auto used = collectNoteIds (list);

    for (const auto& n : *array)
    {
        const auto pitch = cutInt (n.getProperty ("pitch", {}), 60);
        const auto start = noteStartBeat (n);
        const auto durationTicks = static_cast<double> (n.getProperty ("durationTicks", 960.0));
        const auto velocity = cutInt (n.getProperty ("velocity", {}), 100);
        const auto id = json::textOf (n.getProperty ("id", {}));

        // The search runs on the list as it stands now, so it also covers notes added for earlier
        // elements of the same call.
        auto* note = findMatchingNote (list, id, pitch, start);

        if (note == nullptr)
        {
            addNoteFromVar (list, n, start, durationTicks / 960.0, used);
            continue;
        }

        // An update writes the note in full, not just the fields sent: a missing pitch becomes 60,
        // a missing velocity 100, and a missing "muted" unmutes the note.
        note->setNoteNumber (juce::jlimit (0, 127, pitch), nullptr);
        note->setVelocity (juce::jlimit (0, 127, velocity), nullptr);
        note->setMute (json::boolOf (n.getProperty ("muted", false)), nullptr);
        writeNotePerformance (note->state, parseNotePerformance (n));
        setNoteChannel (*note, readChannelParam (n));

        // A length of zero or less becomes one tick, so the note does not vanish; a start before
        // the region's content moves to beat 0.
        const auto length = durationTicks > 0.0 ? durationTicks / 960.0 : 1.0 / 960.0;
        note->setStartAndLength (te::BeatPosition::fromBeats (std::max (0.0, start)), te::BeatDuration::fromBeats (length), nullptr);
    }

    return manager.regionToVar (*midi);
}

juce::var MidiRegionContent::deleteMidiNotes (const juce::String& regionId, const juce::var& noteKeys)
{
    auto* midi = asMidi (manager.findClip (regionId));
    const auto* array = noteKeys.getArray();

    if (midi == nullptr || array == nullptr)
        return {};

    auto& list = midi->getSequence();

    for (const auto& key : *array)
    {
        const auto id = json::textOf (key.getProperty ("id", {}));
        const auto pitch = cutInt (key.getProperty ("pitch", {}), -1);
        const auto startTicks = static_cast<double> (key.getProperty ("startTicks", -1.0));

        // The -1 defaults mark missing values. A key without an id must give both pitch and start,
        // or it is skipped.
        if (id.isEmpty() && (pitch < 0 || startTicks < 0.0))
            continue;

        // Matches are collected first and removed afterwards, since removal changes the array
        // being walked. All matching notes go, where upsertMidiNotes() changes only the first.
        juce::Array<te::MidiNote*> doomed;

        for (auto* n : list.getNotes())
        {
            if (id.isNotEmpty() ? noteIdOf (*n) == id
                                : (n->getNoteNumber() == pitch && std::abs (n->getStartBeat().inBeats() - startTicks / 960.0) < 0.001))
                doomed.add (n);
        }

        for (auto* n : doomed)
            list.removeNote (*n, nullptr);
    }

    return manager.regionToVar (*midi);
}

} // namespace ostrevane::regions
