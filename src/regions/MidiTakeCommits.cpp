/*
 * Turns recorded MIDI into regions of a track. A finished take enters at commitRecordedMidiTake(),
 * which waits for the engine's clips; commitRecordedMidi() then joins those clips and the captured
 * notes into one Take in timeline ticks, or hands a wrapped loop on to commitLoopRecordedMidi().
 * placeTakeInRegions() sets the take against a snapshot of the track's regions, and
 * applyMidiMergeResult() writes the outcome into clips. The engine's clips must be gone before the
 * snapshot is made, or the take would meet its own notes as an existing region. Takes played while
 * nothing recorded join at the snapshot.
 */
#include "regions/MidiRegionContent.h"
#include "regions/RegionHost.h"
#include "regions/RegionManager.h"
#include "base/ValueReading.h"

#include "regions/ClipProperties.h"
#include "regions/MidiTakeSources.h"
#include "regions/MidiNoteRecords.h"
#include "te/AudioTrack.h"
#include "te/MidiClip.h"
#include "te/MidiControllerEvent.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <cmath>
#include <iterator>

namespace ostrevane::regions
{
using engine::MidiRecordSettings;

namespace
{
    constexpr auto recordingClipName = "MIDI Recording";

    te::MidiClip* asMidiClip (te::Clip* c)  { return dynamic_cast<te::MidiClip*> (c); }

    std::vector<RecordedController> controllerRecordsOf (te::MidiList& list)
    {
        std::vector<RecordedController> records;

        for (auto* event : list.getControllerEvents())
        {
            // The time is the event's position in the list, in ticks, not on the timeline. Events
            // that have no object form are left out of the records.
            const auto object = controllerEventToVar (*event, event->getBeatPosition().inBeats() * 960.0);
            if (json::isObject (object))
                records.push_back (controllerRecordFromVar (object));
        }

        return records;
    }

    // Either sign is enough: the clip's own loop length, or the page's flag, which
    // createMidiRegion() can set without a loop range when no length was given.
    bool isLoopedRegion (te::Clip& clip)
    {
        return clip.getLoopLength().inSeconds() > 0.0 || json::boolOf (clip.state[props::ostrevaneLoopEnabled]);
    }

    juce::var idArray (const juce::StringArray& ids)
    {
        juce::Array<juce::var> array;
        for (const auto& id : ids)
            array.add (id);
        return array;
    }

    juce::var createdAndChanged (const juce::StringArray& created, const juce::StringArray& changed)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("createdRegionIds", idArray (created));
        result->setProperty ("changedRegionIds", idArray (changed));
        return juce::var (result);
    }

    // The fallback serves a missing key only; a value that is there is cut to a whole number and
    // limited. With limits 1 to 127, a velocity of 0 becomes 1.
    int clampedInt (const juce::var& object, const char* key, int fallback, int low, int high)
    {
        return juce::jlimit (low, high, static_cast<int> (object.getProperty (key, fallback)));
    }
}

//==============================================================================
void replaceMidiContents (te::MidiList& list, const std::vector<RecordedNote>& notes,
                          const std::vector<RecordedController>& controllers)
{
    // Serves changed regions and newly made clips alike, so it cannot count on an empty list.
    // Times in the records are positions in the list: 1440 ticks land on beat 1.5.
    list.removeAllNotes (nullptr);

    // A copy, so that removal does not change the array under the loop. Unsupported controller
    // types stay in the clip.
    const auto existing = list.getControllerEvents();
    for (auto* event : existing)
        if (isSupportedControllerType (event->getType()))
            list.removeControllerEvent (*event, nullptr);

    // Notes and controllers each have their own set, so an id may occur once among each.
    UsedMidiIds usedNotes, usedControllers;

    for (const auto& note : notes)
        addNoteFromRecord (list, note, note.startTicks / 960.0, note.durationTicks / 960.0, usedNotes);

    for (const auto& event : controllers)
        addControllerFromVar (list, controllerRecordToVar (event), event.ticks / 960.0, usedControllers);
}

std::vector<RegionContent> MidiRegionContent::snapshotMidiRegions (te::AudioTrack& track)
{
    const auto* edit = host.getEdit();
    std::vector<RegionContent> regions;

    for (auto* clip : track.getClips())
    {
        auto* midi = asMidiClip (clip);
        if (midi == nullptr)
            continue;

        // Start and end are converted to ticks on the timeline; an offset that is zero or negative
        // is recorded as 0.
        const auto position = midi->getPosition();
        RegionContent region;
        region.regionId = manager.regionIdOf (*midi);
        region.start = secondsToTicks (edit, position.getStart().inSeconds());
        region.end = secondsToTicks (edit, position.getEnd().inSeconds());
        region.contentOffset = position.getOffset().inSeconds() > 0.0 ? secondsToTicks (edit, position.getOffset().inSeconds()) : 0.0;
        region.loopEnabled = isLoopedRegion (*midi);

        auto& list = midi->getSequence();
        // Missing and repeated ids are settled in the clip itself before the records are read, so
        // that the records carry the ids the clip keeps. A snapshot can therefore write to the
        // clips it reads.
        ensureUniqueNoteIds (list);
        ensureUniqueControllerIds (list);

        for (auto* note : list.getNotes())
            region.notes.push_back (noteRecordFromNote (*note));

        region.controllers = controllerRecordsOf (list);
        regions.push_back (std::move (region));
    }

    return regions;
}

te::MidiClip* MidiRegionContent::insertRecordingClip (te::AudioTrack& track, double startSeconds, double endSeconds)
{
    auto clip = track.insertMIDIClip (recordingClipName, { te::TimePosition::fromSeconds (startSeconds),
                                                           te::TimePosition::fromSeconds (endSeconds) });
    return clip.get();
}

juce::var MidiRegionContent::applyMidiMergeResult (te::AudioTrack& track, const TakePlacement& placement,
                                                   const std::vector<RegionContent>& snapshot,
                                                   std::set<juce::uint64>& createdClipIds)
{
    const auto* edit = host.getEdit();
    juce::StringArray created, changed;

    for (const auto& region : placement.changedRegions)
    {
        // A region that can no longer be found, or is not MIDI, is passed over and not reported as
        // changed.
        if (auto* midi = asMidiClip (manager.findClip (region.regionId)))
        {
            replaceMidiContents (midi->getSequence(), region.notes, region.controllers);
            changed.add (region.regionId);
        }
    }

    // New regions cut only looped regions: the others were merged into already.
    std::set<juce::String> protectedIds;
    // Loop state comes from the snapshot, as the placement was worked out from it, and not from
    // the clips as they are now.
    for (const auto& region : snapshot)
        if (! region.loopEnabled)
            protectedIds.insert (region.regionId);

    std::vector<te::MidiClip*> createdClips;
    for (const auto& take : placement.newTakes)
    {
        auto* clip = insertRecordingClip (track, ticksToSeconds (edit, take.start), ticksToSeconds (edit, take.end));
        // A clip that could not be made is left out of the result; the other takes are still
        // placed.
        if (clip == nullptr)
            continue;

        replaceMidiContents (clip->getSequence(), take.notes, take.controllers);
        // The new id is stored before regionIdOf() reads it for the result. The caller's set gets
        // the clip's item id instead, which is what commitRecordedMidi() compares when it picks
        // out the engine's clips.
        clip->state.setProperty (props::ovAppRegionId, manager.newRegionId(), nullptr);
        createdClipIds.insert (clip->itemID.getRawID());
        created.add (manager.regionIdOf (*clip));
        createdClips.push_back (clip);
    }

    // Cutting waits until all new clips have their notes and ids.
    for (auto* clip : createdClips)
        manager.clearOverlapsUnder (*clip, protectedIds);

    return createdAndChanged (created, changed);
}

juce::var MidiRegionContent::applyRetrospectiveMidi (const juce::String& trackId, const Take& take,
                                                     const MidiRecordSettings& settings)
{
    auto* track = host.findTrackById (trackId);

    if (track == nullptr || host.getTrackType (*track) != "midi")
        return createdAndChanged ({}, {});

    // The same snapshot goes to the placement and to its carrying out, so both see the same
    // regions. The commit cache is not consulted here: a second call places the take again.
    const auto snapshot = snapshotMidiRegions (*track);
    std::set<juce::uint64> createdClipIds;
    return applyMidiMergeResult (*track, placeTakeInRegions (snapshot, take, settings), snapshot, createdClipIds);
}

//==============================================================================
namespace
{
    // The notes the recording captured itself that replace what the engine recorded,
    // written straight into one clip that then spans them.
    bool writeCapturedNotes (te::MidiClip& clip, const te::Edit* edit, double takeStart, double takeEnd,
                             const std::vector<juce::var>& notes)
    {
        // The first pass only measures. If no note has a positive length, the function returns
        // before the list is emptied, and the engine's notes survive.
        double latestEnd = 0.0;
        int usable = 0;

        for (const auto& n : notes)
        {
            const auto length = static_cast<double> (n.getProperty ("durationTicks", 0.0));
            if (length > 0.0)
            {
                ++usable;
                // A start before the take counts as 0 before the length is added, as in the
                // writing loop below: start -120 with length 480 ends at tick 480.
                latestEnd = std::max (latestEnd, std::max (static_cast<double> (n.getProperty ("startTicks", 0.0)), 0.0) + length);
            }
        }

        if (usable == 0)
            return false;

        auto& list = clip.getSequence();
        list.removeAllNotes (nullptr);

        for (const auto& n : notes)
        {
            const auto length = static_cast<double> (n.getProperty ("durationTicks", 0.0));
            // Written as a negation so that a length that is not a number is skipped too.
            if (! (length > 0.0))
                continue;

            const auto start = std::max (static_cast<double> (n.getProperty ("startTicks", 0.0)), 0.0);
            if (auto* added = list.addNote (clampedInt (n, "pitch", 60, 0, 127), te::BeatPosition::fromBeats (start / 960.0),
                                            te::BeatDuration::fromBeats (length / 960.0), clampedInt (n, "velocity", 100, 1, 127), 0, nullptr))
                setNoteChannel (*added, readChannelParam (n));
        }

        // The clip reaches to the end of the take or of the last note, whichever is later. At a
        // steady 120 bpm, a take from 10 s to 12 s with a note ending at tick 4800 gives 12.5 s.
        const auto end = std::max (takeEnd, takeStart + ticksToSeconds (edit, latestEnd));
        clip.setPosition ({ { te::TimePosition::fromSeconds (takeStart), te::TimePosition::fromSeconds (end) }, clip.getPosition().getOffset() });
        return true;
    }
}

Take takeFromEngineClips (const te::Edit* edit, const std::vector<te::MidiClip*>& clips, double takeStartSeconds,
                          double takeEndSeconds)
{
    Take take { secondsToTicks (edit, takeStartSeconds), secondsToTicks (edit, takeEndSeconds), {}, {} };
    // Empty until a clip has been seen, which tells "no clips" apart from a clip ending at tick 0.
    std::optional<double> latestClipEnd;

    for (auto* clip : clips)
    {
        const auto position = clip->getPosition();
        const auto s = secondsToTicks (edit, position.getStart().inSeconds());
        const auto e = secondsToTicks (edit, position.getEnd().inSeconds());
        const auto o = position.getOffset().inSeconds() > 0.0 ? secondsToTicks (edit, position.getOffset().inSeconds()) : 0.0;
        // Clip start and offset are passed along so that notes from several clips can be gathered
        // into one take with common bounds.
        auto part = takeFromNoteList (clip->getSequence(), s, o, take.start, take.end);

        take.notes.insert (take.notes.end(), std::make_move_iterator (part.notes.begin()), std::make_move_iterator (part.notes.end()));
        take.controllers.insert (take.controllers.end(), std::make_move_iterator (part.controllers.begin()),
                                 std::make_move_iterator (part.controllers.end()));
        latestClipEnd = std::max (latestClipEnd.value_or (e), e);
    }

    // A take without a usable end runs to the end of its last clip: start and end both 3840 with
    // clips ending at 5760 and 7680 give 7680. With no clips either, it has no length.
    if (! (take.end > take.start))
        take.end = latestClipEnd.value_or (take.start);

    return take;
}

juce::var MidiRegionContent::commitRecordedMidi (te::AudioTrack& track, double takeStartSeconds, double takeEndSeconds,
                                                 const std::set<juce::uint64>& clipIdsAtStart, const juce::var& capturedNotes,
                                                 const LoopDescription& loop, bool commitWhenEmpty)
{
    const auto trackKey = track.itemID.getRawID();

    // The take's start time identifies it, compared with a tiny tolerance because it is a double.
    // The caller gets a deep copy, so changing the answer does not alter the cached one.
    if (auto cached = midiCommitCache.find (trackKey);
        cached != midiCommitCache.end() && std::abs (cached->second.takeStartSeconds - takeStartSeconds) < 1e-9)
        return cached->second.result.clone();

    // Clips the live loop passes created are the take's regions already, not the engine's.
    const auto* live = findLoopMergePasses (track);
    const auto madeLive = [live] (juce::uint64 id) { return live != nullptr && live->createdClipIds.count (id) != 0; };

    // What is new since the take began and not made by a live pass is the engine's. The clips are
    // collected in a separate vector because they are removed from the track later.
    std::vector<te::MidiClip*> engineClips;
    for (auto* clip : track.getClips())
        if (auto* midi = asMidiClip (clip); midi != nullptr && clipIdsAtStart.count (midi->itemID.getRawID()) == 0
                                               && ! madeLive (midi->itemID.getRawID()))
            engineClips.push_back (midi);

    if (loop.wrapped)
        return commitLoopRecordedMidi (track, takeStartSeconds, engineClips, loop, capturedNotes, commitWhenEmpty);

    // Captured notes flagged "addToRecording" join what the engine recorded; the others are
    // written over the notes of an engine clip.
    std::vector<juce::var> added, replacements;
    if (const auto* array = capturedNotes.getArray())
        for (const auto& n : *array)
            (json::boolOf (n.getProperty ("addToRecording", false)) ? added : replacements).push_back (n);

    const auto* edit = host.getEdit();

    if (! replacements.empty())
    {
        if (engineClips.empty())
        {
            // The replacements need a clip to be written into when the engine made none. If the
            // stop is not after the start, 0.1 s keeps that clip from being empty;
            // writeCapturedNotes() can lengthen it.
            const auto end = takeEndSeconds > takeStartSeconds ? takeEndSeconds : takeStartSeconds + 0.1;
            auto* holder = insertRecordingClip (track, takeStartSeconds, end);
            if (holder == nullptr)
                return {};
            engineClips.push_back (holder);
        }

        // The replacements go into the clip that starts closest to the take. For a take at 10 s,
        // clips at 9.9 s and 10.5 s give the first; on a tie the earlier one in the list stays.
        auto* nearest = engineClips.front();
        for (auto* clip : engineClips)
            if (std::abs (clip->getPosition().getStart().inSeconds() - takeStartSeconds)
                  < std::abs (nearest->getPosition().getStart().inSeconds() - takeStartSeconds))
                nearest = clip;

        writeCapturedNotes (*nearest, edit, takeStartSeconds, takeEndSeconds, replacements);
    }
    else if (engineClips.empty() && added.empty() && ! commitWhenEmpty)
    {
        return {};
    }

    // Read only after the replacements are in their clip, so that they reach the take the same way
    // as the engine's own notes.
    auto take = takeFromEngineClips (host.getEdit(), engineClips, takeStartSeconds, takeEndSeconds);

    for (const auto& n : added)
    {
        RecordedNote note;
        note.pitch = clampedInt (n, "pitch", 60, 0, 127);
        // Captured starts count from the start of the take, while the take holds timeline ticks:
        // tick 480 in a take that starts at 3840 becomes 4320.
        note.startTicks = static_cast<double> (n.getProperty ("startTicks", 0.0)) + take.start;
        note.durationTicks = static_cast<double> (n.getProperty ("durationTicks", 0.0));
        note.velocity = clampedInt (n, "velocity", 100, 1, 127);
        note.channel = static_cast<int> (n.getProperty ("channel", 0));

        take.end = std::max (take.end, note.startTicks + note.durationTicks);
        // Notes without a positive length do not enter the take.
        if (note.durationTicks > 0.0)
            take.notes.push_back (std::move (note));
    }

    // The take holds its own records by now, so the clips can go. They must go before the
    // snapshot, which would otherwise list them as regions to merge into. The pointers are not
    // used after this.
    for (auto* clip : engineClips)
        clip->removeFromParent();

    const auto snapshot = snapshotMidiRegions (track);
    std::set<juce::uint64> createdClipIds;
    auto result = applyMidiMergeResult (track, placeTakeInRegions (snapshot, take, host.getMidiRecordSettingsInForce()),
                                        snapshot, createdClipIds);

    // Both ends are converted and then subtracted, since a span of ticks has no fixed length in
    // seconds when the tempo changes along the timeline.
    return finishMidiCommit (track, result, takeStartSeconds,
                             ticksToSeconds (edit, take.end) - ticksToSeconds (edit, take.start), createdClipIds);
}

//==============================================================================
namespace
{
    /** Whether an input still has a MIDI take for the track that the engine has not yet
        turned into clips. */
    bool engineClipsStillToCome (te::AudioTrack& track)
    {
        auto* context = track.edit.getTransport().getCurrentPlaybackContext();

        // Without a playback context there are no inputs to wait for.
        if (context == nullptr)
            return false;

        for (auto* instance : context->getAllInputs())
        {
            const auto& takes = instance->getTakes();

            // Inputs without takes, with their clips already made, or with a take being discarded
            // have nothing more to deliver.
            if (takes == nullptr || takes->clipsMade || takes->clock.discard.load())
                continue;

            for (const auto& take : takes->midi)
                if (take->track == track.itemID)
                    return true;
        }

        return false;
    }
} // namespace

juce::var MidiRegionContent::commitRecordedMidiTake (te::AudioTrack& track, double takeStart, double takeStop,
                                                     const std::set<juce::String>& clipsBeforeTake, const juce::var& midiArguments)
{
    // The flag does two things: it ends the waiting for the engine's clips, and it is passed on as
    // commitWhenEmpty, so that the last try can commit even a take without notes.
    const auto lastAttempt = json::boolOf (midiArguments.getProperty ("lastAttempt", false));

    // The engine turns a stopped take into clips a little after the stop: until it has,
    // the take is not committed (the finalisation asks again), unless this is the last try.
    if (! lastAttempt && engineClipsStillToCome (track))
        return {};

    std::set<juce::uint64> clipIds;
    // The ids come as decimal text and are turned into the raw item ids that commitRecordedMidi()
    // compares with the track's clips.
    for (const auto& id : clipsBeforeTake)
        clipIds.insert (static_cast<juce::uint64> (id.getLargeIntValue()));

    // Without a "lastStopLoop" object the defaults apply: "wrapped" is false, and the take is
    // committed as a plain one.
    const auto loopObject = midiArguments.getProperty ("lastStopLoop", {});
    LoopDescription loop;
    loop.wrapped = json::boolOf (loopObject.getProperty ("wrapped", false));
    loop.startTicks = static_cast<double> (loopObject.getProperty ("startTicks", 0.0));
    loop.endTicks = static_cast<double> (loopObject.getProperty ("endTicks", 0.0));
    loop.unloopedEndSeconds = static_cast<double> (loopObject.getProperty ("unloopedEndSeconds", -1.0));

    return commitRecordedMidi (track, takeStart, takeStop, clipIds, midiArguments.getProperty ("notes", {}), loop, lastAttempt);
}

} // namespace ostrevane::regions
