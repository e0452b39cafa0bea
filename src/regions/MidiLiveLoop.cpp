/*
 * Turns a MIDI loop recording into regions while it is still running. updateLiveMidiRecording
 * previews the pass being played, and updateLiveMidiLoopRecording merges passes that have ended;
 * both join the engine's sequences with the captured notes into one take and place it through
 * applyLiveMergeResult. They share a LoopMergePasses record per track, whose baseline is the
 * track's content before the previewed pass. A preview is always computed from that baseline, so
 * notes do not pile up, and retireLivePass undoes it before another pass is previewed.
 * mergeLoopPass works without a preview, on a fresh snapshot, for the commit at the end.
 */
#include "regions/MidiRegionContent.h"
#include "regions/RegionHost.h"
#include "regions/RegionManager.h"

#include "regions/ClipProperties.h"
#include "regions/MidiTakeSources.h"
#include "regions/PassSequenceTakes.h"
#include "te/AudioTrack.h"
#include "te/MidiClip.h"
#include "te/MidiList.h"
#include "te/TempoSequence.h"
#include "te/TempoSetting.h"

#include <cmath>
#include <cstring>

namespace ostrevane::regions
{

namespace
{
    te::MidiClip* asMidiClip (te::Clip* c)  { return dynamic_cast<te::MidiClip*> (c); }

    // Preview clips are found again by their start, rounded to the nearest tick
    // (halves to even, the default rounding mode).
    juce::int64 startKey (double ticks)     { return static_cast<juce::int64> (std::nearbyint (ticks)); }

    // Depends on the two counts alone, not on pitches or positions: 2 notes and 3 controllers give
    // 2 * 100003 + 3 = 200009.
    std::int64_t signatureOf (const Take& take)
    {
        return static_cast<std::int64_t> (take.notes.size()) * 100003 + static_cast<std::int64_t> (take.controllers.size());
    }

    // The joined take keeps the start and end of `into`; those of `from` are ignored. The two must
    // be different objects, since a vector cannot insert a range of itself.
    void appendTo (Take& into, const Take& from)
    {
        into.notes.insert (into.notes.end(), from.notes.begin(), from.notes.end());
        into.controllers.insert (into.controllers.end(), from.controllers.begin(), from.controllers.end());
    }

    /** The engine's take of one pass joined with the notes captured in the same pass:
        the captured notes join the engine take, or stand alone without one. */
    Take joinPass (const std::optional<Take>& engineTake, const std::map<int, Take>& captured,
                   int pass, const LoopDescription& loop)
    {
        std::vector<Take> takes;
        if (engineTake)
            takes.push_back (*engineTake);

        // The wanted pass is renumbered to 0 because combineLoopPasses is told of a single pass
        // here: pass 5 of the recording has to meet the engine take at index 0.
        std::map<int, Take> passes;
        if (const auto it = captured.find (pass); it != captured.end())
            passes.emplace (0, it->second);

        const auto combined = combineLoopPasses (takes, passes, 1);
        // With neither source the answer is still a take, empty but spanning the loop, so a pass
        // in which nothing was played can be placed like the others.
        return combined.empty() ? Take { loop.startTicks, loop.endTicks, {}, {} } : combined.front();
    }

    /** A 64-bit digest (FNV-1a over the values' bytes) of everything a preview's take is
        made from. Equal digests stand for equal inputs; a differing digest only means the
        take is built again and its signature compared. */
    struct InputDigest
    {
        std::uint64_t value = 0xcbf29ce484222325ull;

        void bytes (const void* data, size_t size)
        {
            for (auto* p = static_cast<const std::uint8_t*> (data), * end = p + size; p != end; ++p)
                value = (value ^ *p) * 0x100000001b3ull;
        }

        void number (double d)           { bytes (&d, sizeof (d)); }
        void count (std::uint64_t n)     { bytes (&n, sizeof (n)); }

        void text (const juce::String& t)
        {
            // The length goes in before the bytes, so neighbouring texts cannot run together: "ab"
            // then "c" gives other input than "a" then "bc".
            const auto* utf8 = t.toRawUTF8();
            const auto size = std::strlen (utf8);
            count (size);
            bytes (utf8, size);
        }

        void sequence (const juce::MidiMessageSequence& s)
        {
            count (static_cast<std::uint64_t> (s.getNumEvents()));

            for (const auto* holder : s)
            {
                const auto& m = holder->message;
                number (m.getTimeStamp());
                count (static_cast<std::uint64_t> (m.getRawDataSize()));
                bytes (m.getRawData(), static_cast<size_t> (m.getRawDataSize()));
            }
        }

        // The captured notes are plain objects of numbers (and a flag); anything else
        // is digested by its text.
        void capturedValue (const juce::var& v)
        {
            if (const auto* array = v.getArray())
            {
                count (static_cast<std::uint64_t> (array->size()) + 1);
                for (const auto& element : *array)
                    capturedValue (element);
            }
            else if (auto* object = v.getDynamicObject())
            {
                const auto& properties = object->getProperties();
                count (static_cast<std::uint64_t> (properties.size()) + 2);
                for (const auto& property : properties)
                {
                    text (property.name.toString());
                    capturedValue (property.value);
                }
            }
            else if (v.isString())
            {
                count (3);
                text (v.toString());
            }
            else
            {
                // The kind goes in before the value: a void value converts to 0.0 and would
                // otherwise be digested like the number 0. A flag counts as 1 or 0.
                count (v.isVoid() ? 4 : 5);
                number (static_cast<double> (v));
            }
        }

        // Tick positions are worked out through the tempo map, so a tempo edit must change the
        // digest even when the recorded events stay the same.
        void tempoMap (const te::Edit& edit)
        {
            const auto& tempos = edit.tempoSequence;
            count (static_cast<std::uint64_t> (tempos.getNumTempos()));
            for (int i = 0; i < tempos.getNumTempos(); ++i)
            {
                const auto* tempo = tempos.getTempo (i);
                number (tempo->getStartBeat().inBeats());
                number (tempo->getBpm());
                number (tempo->getCurve());
            }
        }
    };

    // Covers what the take is built from: pass number, loop range, tempo map, engine sequences and
    // captured notes. An input added to the take building has to be added here too, or
    // updateLiveMidiRecording would return early on a change it cannot see.
    std::uint64_t livePassInputDigest (const te::Edit& edit, const LoopDescription& loop, int passIndex,
                                       const std::vector<juce::MidiMessageSequence>& engineSequences,
                                       const juce::var& capturedNotes)
    {
        InputDigest digest;
        digest.count (static_cast<std::uint64_t> (passIndex));
        digest.number (loop.startTicks);
        digest.number (loop.endTicks);
        digest.tempoMap (edit);
        digest.count (engineSequences.size());
        for (const auto& sequence : engineSequences)
            digest.sequence (sequence);
        digest.capturedValue (capturedNotes);
        return digest.value;
    }
} // namespace

//==============================================================================
LoopMergePasses& MidiRegionContent::loopMergePassesFor (te::AudioTrack& track, double takeStartSeconds)
{
    // The first call for a track creates its record. A start that differs by more than 1e-9 s
    // means another recording, so the applied passes, the preview and the id lists all start over;
    // regions already on the track are not touched by this.
    auto& passes = loopMergePasses[track.itemID.getRawID()];

    if (std::abs (passes.takeStartSeconds - takeStartSeconds) > 1e-9)
    {
        passes = {};
        passes.takeStartSeconds = takeStartSeconds;
    }

    return passes;
}

const LoopMergePasses* MidiRegionContent::findLoopMergePasses (te::AudioTrack& track) const
{
    const auto it = loopMergePasses.find (track.itemID.getRawID());
    return it != loopMergePasses.end() ? &it->second : nullptr;
}

Take takeFromPassSequence (const te::Edit& edit, const juce::MidiMessageSequence& sequence, const LoopDescription& loop)
{
    return regions::takeFromPassSequence (sequence, edit.tempoSequence, te::TimePosition::fromSeconds (ticksToSeconds (&edit, loop.startTicks)),
                                          loop.startTicks, loop.endTicks);
}

//==============================================================================
void MidiRegionContent::applyLiveMergeResult (te::AudioTrack& track, const TakePlacement& placement,
                                              LoopMergePasses& passes, std::set<juce::String>& touchedIds)
{
    const auto* edit = host.getEdit();

    for (const auto& region : placement.changedRegions)
    {
        auto* midi = asMidiClip (manager.findClip (region.regionId));
        if (midi == nullptr)
            continue;

        replaceMidiContents (midi->getSequence(), region.notes, region.controllers);
        passes.liveChangedIds.insert (region.regionId);

        // A region this recording made is reported as created only, even when a later pass changes
        // it.
        if (passes.createdIdSet.count (region.regionId) == 0)
            passes.changedRegionIds.addIfNotAlreadyThere (region.regionId);
    }

    // New regions cut only looped regions: the others were merged into already.
    std::set<juce::String> protectedIds;
    for (const auto& region : passes.baseline)
        if (! region.loopEnabled)
            protectedIds.insert (region.regionId);

    for (const auto& take : placement.newTakes)
    {
        const auto key = startKey (take.start);

        // A preview clip with the same rounded start is reused, so it keeps its region id between
        // updates: starts 3840.2 and 3839.9 both give key 3840. When that clip is gone, the code
        // goes on to insert another, which takes over the key.
        if (const auto found = passes.liveClipByStart.find (key); found != passes.liveClipByStart.end())
        {
            if (auto* existing = asMidiClip (manager.findClip (found->second)))
            {
                replaceMidiContents (existing->getSequence(), take.notes, take.controllers);
                touchedIds.insert (found->second);
                continue;
            }
        }

        auto* clip = insertRecordingClip (track, ticksToSeconds (edit, take.start), ticksToSeconds (edit, take.end));
        if (clip == nullptr)
            continue;

        replaceMidiContents (clip->getSequence(), take.notes, take.controllers);
        clip->state.setProperty (props::ovAppRegionId, manager.newRegionId(), nullptr);
        const auto id = manager.regionIdOf (*clip);

        passes.createdClipIds.insert (clip->itemID.getRawID());
        passes.liveClipByStart[key] = id;
        touchedIds.insert (id);

        if (passes.createdIdSet.insert (id).second)
            passes.createdRegionIds.add (id);

        manager.clearOverlapsUnder (*clip, protectedIds);
    }
}

void MidiRegionContent::retireLivePass (LoopMergePasses& passes, const std::set<juce::String>& touchedIds,
                                        const std::set<juce::String>& keptChangedIds)
{
    for (const auto& [key, id] : passes.liveClipByStart)
    {
        if (touchedIds.count (id) != 0)
            continue;

        if (auto* clip = manager.findClip (id))
        {
            passes.createdClipIds.erase (clip->itemID.getRawID());
            clip->removeFromParent();
        }

        // The id is forgotten even when its clip was not found, so the commit does not report a
        // region that no longer exists.
        passes.createdIdSet.erase (id);
        passes.createdRegionIds.removeString (id);
    }

    // A changed region gets its baseline content back unless the caller keeps it. Ids without a
    // baseline entry are left as they are.
    for (const auto& id : passes.liveChangedIds)
    {
        if (keptChangedIds.count (id) != 0)
            continue;

        auto* midi = asMidiClip (manager.findClip (id));
        if (midi == nullptr)
            continue;

        for (const auto& region : passes.baseline)
            if (region.regionId == id)
                replaceMidiContents (midi->getSequence(), region.notes, region.controllers);
    }

    // Cleared last, because both loops above read these fields. -1 means that there is no preview;
    // passesApplied and the ids of kept regions stay.
    passes.livePass = -1;
    passes.baseline.clear();
    passes.liveClipByStart.clear();
    passes.liveChangedIds.clear();
    passes.liveSignature = 0;
    passes.liveInputFingerprint.reset();
}

void MidiRegionContent::applyLoopPass (te::AudioTrack& track, int passIndex, const Take& take, LoopMergePasses& passes)
{
    // When this pass was being previewed, its baseline is kept: a new snapshot would contain the
    // preview's own notes, and they would be merged a second time. Otherwise the old preview has
    // to go before the snapshot is taken.
    if (passIndex != passes.livePass)
    {
        retireLivePass (passes, {}, {});
        passes.livePass = passIndex;
        passes.baseline = snapshotMidiRegions (track);
    }

    const auto placement = placeTakeInRegions (passes.baseline, take, host.getMidiRecordSettingsInForce());
    std::set<juce::String> touched;
    applyLiveMergeResult (track, placement, passes, touched);

    // The merged pass stays as ordinary regions: preview clips it did not reuse go, and
    // regions only the preview changed get their content back.
    std::set<juce::String> kept;
    for (const auto& region : placement.changedRegions)
        kept.insert (region.regionId);

    // For example, a preview with clips at ticks 0 and 3840 whose final placement has only the one
    // at 0 loses the clip at 3840 here.
    retireLivePass (passes, touched, kept);
}

void MidiRegionContent::mergeLoopPass (te::AudioTrack& track, const Take& take, LoopMergePasses& passes)
{
    // The snapshot is taken anew in each call, so a take is merged onto the result of the takes
    // before it.
    const auto snapshot = snapshotMidiRegions (track);
    const auto merged = applyMidiMergeResult (track, placeTakeInRegions (snapshot, take, host.getMidiRecordSettingsInForce()),
                                              snapshot, passes.createdClipIds);

    // Created ids are recorded first, so that the second loop can leave them out of the changed
    // list. Both keys must hold arrays.
    for (const auto& id : *merged["createdRegionIds"].getArray())
        if (passes.createdIdSet.insert (id.toString()).second)
            passes.createdRegionIds.add (id.toString());

    for (const auto& id : *merged["changedRegionIds"].getArray())
        if (passes.createdIdSet.count (id.toString()) == 0)
            passes.changedRegionIds.addIfNotAlreadyThere (id.toString());
}

//==============================================================================
bool MidiRegionContent::updateLiveMidiLoopRecording (te::AudioTrack& track, double takeStartSeconds, const LoopDescription& loop,
                                                     int firstPass, int completedPasses,
                                                     const std::vector<juce::MidiMessageSequence>& passSequences,
                                                     const std::vector<int>& passIndexOfSequence, const juce::var& capturedNotes)
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return false;

    auto& passes = loopMergePassesFor (track, takeStartSeconds);
    // Passes merged by an earlier call are not repeated: with firstPass 1, passesApplied 3 and
    // completedPasses 5, passes 3 and 4 are handled.
    const auto first = std::max (firstPass, passes.passesApplied);

    if (first >= completedPasses)
        return false;

    std::map<int, Take> engineByPass;

    // Stops at the shorter vector. Sequences with the same pass number are joined into one take;
    // an empty earlier one is replaced entirely.
    for (size_t j = 0; j < passSequences.size() && j < passIndexOfSequence.size(); ++j)
    {
        const auto take = takeFromPassSequence (*host.getEdit(), passSequences[j], loop);
        auto [it, added] = engineByPass.try_emplace (passIndexOfSequence[j], take);

        if (! added)
        {
            if (it->second.isEmpty())
                it->second = take;
            else
                appendTo (it->second, take);
        }
    }

    const auto captured = capturedLoopPasses (capturedNotes, makeLoopRange (host.getEdit(), loop),
                                              [edit] (double s) { return secondsToTicks (edit, s); });
    auto changed = false;

    for (int i = first; i < completedPasses; ++i)
    {
        const auto engineTake = engineByPass.find (i);

        // A pass without input is skipped, except the previewed one: it still has to go through
        // applyLoopPass, which ends its preview.
        if (engineTake == engineByPass.end() && captured.count (i) == 0 && i != passes.livePass)
            continue;

        const auto take = joinPass (engineTake != engineByPass.end() ? std::optional (engineTake->second) : std::nullopt,
                                    captured, i, loop);
        applyLoopPass (track, i, take, passes);
        changed = true;
    }

    // Skipped passes count as applied too. The commit relies on this number to leave out engine
    // takes and captured passes below it.
    passes.passesApplied = completedPasses;
    return changed || ! passSequences.empty();
}

bool MidiRegionContent::updateLiveMidiRecording (te::AudioTrack& track, double takeStartSeconds, const LoopDescription& loop,
                                                 int passIndex, const std::vector<juce::MidiMessageSequence>& engineSequences,
                                                 const juce::var& capturedNotes)
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return false;

    auto& passes = loopMergePassesFor (track, takeStartSeconds);

    // A merged pass is final: with passesApplied 2, passes 0 and 1 are refused and pass 2 can be
    // previewed.
    if (passIndex < passes.passesApplied)
        return false;

    // The tick's usual case is that nothing was played since the last preview: the same
    // inputs make the same take, whose signature then matches, so the answer is known
    // before the take is built.
    const auto inputs = livePassInputDigest (*edit, loop, passIndex, engineSequences, capturedNotes);
    if (passIndex == passes.livePass && passes.liveInputFingerprint == inputs)
        return false;

    std::optional<Take> engineTake;

    for (const auto& sequence : engineSequences)
    {
        if (sequence.getNumEvents() == 0)
            continue;

        const auto take = takeFromPassSequence (*host.getEdit(), sequence, loop);

        if (engineTake)
            appendTo (*engineTake, take);
        else
            engineTake = take;
    }

    const auto captured = capturedLoopPasses (capturedNotes, makeLoopRange (host.getEdit(), loop),
                                              [edit] (double s) { return secondsToTicks (edit, s); });

    if (! engineTake && captured.count (passIndex) == 0)
        return false;

    const auto take = joinPass (engineTake, captured, passIndex, loop);
    const auto signature = signatureOf (take);

    // Order matters: the old preview is undone first, so that the snapshot holds the track without
    // it. A change of pass also bypasses the signature test, since the stored value belongs to the
    // other pass.
    if (passIndex != passes.livePass)
    {
        retireLivePass (passes, {}, {});
        passes.livePass = passIndex;
        passes.baseline = snapshotMidiRegions (track);
    }
    else if (signature == passes.liveSignature)
    {
        // Storing the new digest lets the next call with these inputs stop at the early check.
        passes.liveInputFingerprint = inputs;
        return false;
    }

    std::set<juce::String> touched;
    applyLiveMergeResult (track, placeTakeInRegions (passes.baseline, take, host.getMidiRecordSettingsInForce()),
                          passes, touched);
    passes.liveSignature = signature;
    passes.liveInputFingerprint = inputs;
    return true;
}

} // namespace ostrevane::regions
