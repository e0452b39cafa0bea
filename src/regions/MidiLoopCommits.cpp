/*
 * Ends a MIDI loop recording by committing its passes to the track. commitLoopRecordedMidi reads
 * the takes from the engine's clips, removes those clips, joins in the captured notes and then
 * either merges take after take into the regions or builds one clip that holds them all as takes.
 * Passes that live updates merged earlier are left out by number, so the loopMergePasses record
 * must still hold this take's state when the commit starts. finishMidiCommit completes the result
 * object and keeps a copy per track.
 */
#include "regions/MidiRegionContent.h"
#include "regions/RegionHost.h"
#include "regions/RegionManager.h"
#include "base/ValueReading.h"

#include "regions/ClipProperties.h"
#include "regions/MidiTakeSources.h"
#include "te/AudioTrack.h"
#include "te/MidiClip.h"
#include "te/MidiControllerEvent.h"

#include <cmath>
#include <optional>

namespace ostrevane::regions
{

LoopRange makeLoopRange (const te::Edit* edit, const LoopDescription& loop)
{
    // Without an edit no tick can be turned into a time, so both time fields are 0;
    // commitLoopRecordedMidi tests the length before dividing by it.
    if (edit == nullptr)
        return { 0.0, 0.0, loop.startTicks, loop.endTicks };

    const auto start = ticksToSeconds (edit, loop.startTicks);
    return { start, ticksToSeconds (edit, loop.endTicks) - start, loop.startTicks, loop.endTicks };
}

Take takeFromNoteList (te::MidiList& list, double clipStartTicks, double offsetTicks, double startTicks, double endTicks)
{
    Take take { startTicks, endTicks, {}, {} };
    // Turns positions in the clip into positions on the timeline. For a clip at tick 3840 with an
    // offset of 960 the shift is 2880, and a note at beat 1.5 (1440 ticks) lands at 4320.
    const auto shift = clipStartTicks - offsetTicks;

    take.notes.reserve ((size_t) list.getNotes().size());

    for (auto* note : list.getNotes())
    {
        // A take's notes get new ids and no performance: neither is read from the note.
        regions::NoteRecord record;
        record.pitch = note->getNoteNumber();
        record.startTicks = note->getStartBeat().inBeats() * 960.0;
        record.startTicks += shift;
        record.durationTicks = note->getLengthBeats().inBeats() * 960.0;
        record.velocity = note->getVelocity();
        record.channel = noteChannelOf (*note);
        record.muted = note->isMute();
        take.notes.push_back (std::move (record));
    }

    for (auto* event : list.getControllerEvents())
    {
        const auto object = controllerEventToVar (*event, event->getBeatPosition().inBeats() * 960.0);
        if (! json::isObject (object))
            continue;

        auto record = controllerRecordFromVar (object);
        record.id = {};
        record.ticks += shift;
        take.controllers.push_back (std::move (record));
    }

    return take;
}

std::vector<Take> takesFromClips (const te::Edit* edit, const std::vector<te::MidiClip*>& clips,
                                  const LoopDescription& loop, int firstTake)
{
    std::vector<Take> takes;

    for (auto* clip : clips)
    {
        const auto position = clip->getPosition();
        const auto start = secondsToTicks (edit, position.getStart().inSeconds());
        const auto offset = position.getOffset().inSeconds() > 0.0 ? secondsToTicks (edit, position.getOffset().inSeconds()) : 0.0;

        // Take numbers stand for pass numbers, so with firstTake 2 the takes 0 and 1 are left out.
        // A clip without takes counts as take 0 and is read only when firstTake is 0 or less.
        if (clip->hasAnyTakes())
        {
            for (int i = std::max (0, firstTake); i < clip->getNumTakes (false); ++i)
                if (auto* list = clip->getTakeSequence (i))
                    takes.push_back (takeFromNoteList (*list, start, offset, loop.startTicks, loop.endTicks));
        }
        else if (firstTake <= 0)
        {
            takes.push_back (takeFromNoteList (clip->getSequence(), start, offset, loop.startTicks, loop.endTicks));
        }
    }

    return takes;
}

juce::var MidiRegionContent::finishMidiCommit (te::AudioTrack& track, juce::var result, double takeStartSeconds,
                                               double durationSeconds, const std::set<juce::uint64>& createdClipIds)
{
    auto* object = result.getDynamicObject();
    const auto* createdIds = object->getProperty ("createdRegionIds").getArray();
    const auto* changedIds = object->getProperty ("changedRegionIds").getArray();

    // A created region wins over a changed one; with neither, the key is not set here. Both lists
    // must be present as arrays.
    if (! createdIds->isEmpty())
        object->setProperty ("regionId", createdIds->getFirst());
    else if (! changedIds->isEmpty())
        object->setProperty ("regionId", changedIds->getFirst());

    object->setProperty ("trackId", readLeadingInt64 (host.getAppTrackId (track)));
    object->setProperty ("durationSec", std::max (0.0, durationSeconds));
    object->setProperty ("isAudio", false);

    // The cache gets a deep copy because a juce::var shares its object: later changes to the
    // returned result would otherwise reach the cache too.
    midiCommitCache[track.itemID.getRawID()] = { takeStartSeconds, result.clone(), createdClipIds };
    return result;
}

juce::var MidiRegionContent::commitLoopRecordedMidi (te::AudioTrack& track, double takeStartSeconds,
                                                     const std::vector<te::MidiClip*>& engineClips,
                                                     const LoopDescription& loop, const juce::var& capturedNotes,
                                                     bool commitWhenEmpty)
{
    const auto* edit = host.getEdit();
    const auto range = makeLoopRange (host.getEdit(), loop);
    const auto settings = host.getMidiRecordSettingsInForce();
    const auto loopSeconds = ticksToSeconds (edit, loop.endTicks) - ticksToSeconds (edit, loop.startTicks);
    auto passes = capturedLoopPasses (capturedNotes, range, [edit] (double s) { return secondsToTicks (edit, s); });

    // What the live updates of this take did already: the passes they merged are not
    // merged again, and the passes captured after them count from 0.
    std::optional<LoopMergePasses> live;
    const auto trackKey = track.itemID.getRawID();

    // The record counts only when its start matches within 1e-9 s and it holds an applied pass or
    // a preview; otherwise it is dropped. `live` is a copy, so it stays usable after the entry is
    // erased below.
    if (const auto it = loopMergePasses.find (trackKey); it != loopMergePasses.end())
    {
        if (std::abs (it->second.takeStartSeconds - takeStartSeconds) <= 1e-9
            && (it->second.passesApplied > 0 || it->second.livePass >= 0))
            live = it->second;
        else
            loopMergePasses.erase (it);
    }

    const auto merged = live ? live->passesApplied : 0;

    // With merged = 2, captured pass 1 is dropped and passes 2 and 3 become 0 and 1, in step with
    // the engine takes, which are read from index 2 on.
    if (merged > 0)
    {
        std::map<int, Take> rest;
        for (auto& [number, pass] : passes)
            if (number >= merged)
                rest.emplace (number - merged, std::move (pass));
        passes = std::move (rest);
    }

    std::set<juce::uint64> createdClipIds;

    const auto liveShowsSomething = live && (! live->createdRegionIds.isEmpty() || ! live->changedRegionIds.isEmpty()
                                             || live->livePass >= 0);

    if (engineClips.empty() && passes.empty() && ! liveShowsSomething)
    {
        // An empty recording gives a void result, unless the caller wants a commit and merging is
        // off: then an empty take is placed over the loop range.
        if (! commitWhenEmpty || settings.merge)
            return {};

        const auto snapshot = snapshotMidiRegions (track);
        const Take empty { loop.startTicks, loop.endTicks, {}, {} };
        auto result = applyMidiMergeResult (track, placeTakeInRegions (snapshot, empty, settings), snapshot, createdClipIds);
        return finishMidiCommit (track, result, takeStartSeconds, loopSeconds, createdClipIds);
    }

    // The engine's clip holds one take per pass, those merged live included.
    const auto engineTakes = takesFromClips (host.getEdit(), engineClips, loop, merged);
    // The takes are copied by now, and the clips must be gone before mergeLoopPass takes its
    // snapshot, or they could be seen as regions to merge into.
    for (auto* clip : engineClips)
        clip->removeFromParent();

    // How many passes the engine's takes stand for: captured passes below that count
    // join them; the others become takes of their own.
    int expected = 0;
    // A 2 s loop from second 10 with an end at 15 gives 2.5, rounded up to 3 passes; an end at 14
    // gives 2, and the 1e-9 keeps a tiny rounding error from making it 3.
    if (loop.unloopedEndSeconds > range.startSeconds && range.lengthSeconds > 0.0)
        expected = std::max (1, (int) std::ceil ((loop.unloopedEndSeconds - range.startSeconds) / range.lengthSeconds - 1e-9));

    const auto combined = combineLoopPasses (engineTakes, passes, std::max (0, expected - merged));
    juce::StringArray created, changed;

    // Once live updates have applied or previewed a pass, the commit goes on merging even with the
    // setting off. The preview is undone first, since its pass is merged again from `combined`.
    if (settings.merge || live)
    {
        auto state = live ? *live : LoopMergePasses {};
        retireLivePass (state, {}, {});
        loopMergePasses.erase (trackKey);

        for (const auto& take : combined)
            mergeLoopPass (track, take, state);

        created = state.createdRegionIds;
        changed = state.changedRegionIds;
        createdClipIds = state.createdClipIds;
    }
    else
    {
        const auto relative = rebaseTakes (combined, loop.startTicks, loop.endTicks, settings);

        if (! relative.empty())
        {
            auto clip = track.insertMIDIClip ("MIDI Recording", { te::TimePosition::fromSeconds (ticksToSeconds (edit, loop.startTicks)),
                                                                  te::TimePosition::fromSeconds (ticksToSeconds (edit, loop.endTicks)) });
            if (clip != nullptr)
            {
                juce::Array<juce::var> takeObjects;
                for (const auto& take : relative)
                    takeObjects.add (takeToVar (take));

                // The last take becomes the active one: with 3 takes that is index 2.
                setTakesFromVar (*clip, takeObjects, takeObjects.size() - 1);
                clip->state.setProperty (props::ovAppRegionId, manager.newRegionId(), nullptr);
                createdClipIds.insert (clip->itemID.getRawID());
                created.add (manager.regionIdOf (*clip));
                manager.clearOverlapsUnder (*clip, {});
            }
        }
    }

    // The juce::var made in the last line takes over this object. Both arrays are set even when
    // empty, because finishMidiCommit needs them.
    auto* result = new juce::DynamicObject();
    juce::Array<juce::var> createdArray, changedArray;
    for (const auto& id : created)  createdArray.add (id);
    for (const auto& id : changed)  changedArray.add (id);
    result->setProperty ("createdRegionIds", createdArray);
    result->setProperty ("changedRegionIds", changedArray);
    return finishMidiCommit (track, juce::var (result), takeStartSeconds, loopSeconds, createdClipIds);
}

} // namespace ostrevane::regions
