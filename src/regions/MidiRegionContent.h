#pragma once

#include "regions/LoopMergePasses.h"
#include "regions/RegionRequests.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <set>
#include <vector>

namespace te
{
class AudioTrack;
class MidiClip;
}

namespace ostrevane::regions
{

class RegionHost;
class RegionManager;

/** The content of MIDI regions: MIDI regions made with their notes, the page's note and
    controller edits and playback sequences, and recorded MIDI turned into regions (a
    take placed into a track's regions, the live merge of loop passes while a loop take
    records, the commit at the end of a take and its cache).

    Regions are found and written as the page sees them through the manager; the commit
    cache and the live loop state of each track are this class's. The work lies in
    MidiRegions.cpp (regions and note edits), MidiTakeCommits.cpp (takes placed and
    committed), MidiLoopCommits.cpp (the commit of a loop take) and MidiLiveLoop.cpp
    (the passes merged while it records). Message thread only. */
class MidiRegionContent
{
public:
    MidiRegionContent (RegionHost&, RegionManager&);

    /** The session is being replaced: the commit cache goes. */
    void reset();

    //==============================================================================
    // MIDI regions and their notes
    juce::var createMidiRegion (const CreateMidiRegionRequest&);
    juce::var setPlaybackMidi (const juce::var& ops);

    juce::var setMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var setMidiControllers (const juce::String& regionId, const juce::var& controllers);
    juce::var appendMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var upsertMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var deleteMidiNotes (const juce::String& regionId, const juce::var& noteKeys);

    //==============================================================================
    // Recorded MIDI: takes placed into a track's MIDI regions

    /** The track's MIDI clips as records, in clip order (ids assigned when missing). */
    std::vector<RegionContent> snapshotMidiRegions (te::AudioTrack&);

    /** Carries out a placement: changed regions get their new content, new takes become
        "MIDI Recording" regions that cut what they cover of the snapshot's looped
        regions. {"createdRegionIds", "changedRegionIds"}; created clips join createdClipIds. */
    juce::var applyMidiMergeResult (te::AudioTrack&, const TakePlacement&, const std::vector<RegionContent>& snapshot,
                                    std::set<juce::uint64>& createdClipIds);

    /** A take of MIDI played while nothing recorded, put on a MIDI track with the given
        settings; both arrays empty when the id names no MIDI track. */
    juce::var applyRetrospectiveMidi (const juce::String& trackId, const Take&, const engine::MidiRecordSettings&);

    /** Turns a finished take on a MIDI track (the engine's new clips and the notes the
        recording captured itself) into the track's regions; the commit result, or void
        when there is nothing to commit. A repeated call for the same take answers the
        first result. */
    juce::var commitRecordedMidi (te::AudioTrack&, double takeStartSeconds, double takeEndSeconds,
                                  const std::set<juce::uint64>& clipIdsAtStart, const juce::var& capturedNotes,
                                  const LoopDescription&, bool commitWhenEmpty);

    /** The end of a loop recording: the engine's takes and the captured passes joined,
        then merged pass by pass (merge on) or put as takes into one region over the
        loop (merge off). The commit result, or void when there is nothing. */
    juce::var commitLoopRecordedMidi (te::AudioTrack&, double takeStartSeconds, const std::vector<te::MidiClip*>& engineClips,
                                      const LoopDescription&, const juce::var& capturedNotes, bool commitWhenEmpty);

    /** The MIDI side of a recorded take's final peaks: the take committed from the
        finalisation's arguments ("notes", "lastStopLoop", "lastAttempt"); void while the
        engine has still to make the take's clips, except at the last attempt. */
    juce::var commitRecordedMidiTake (te::AudioTrack&, double takeStart, double takeStop,
                                      const std::set<juce::String>& clipsBeforeTake, const juce::var& midiArguments);

    //==============================================================================
    // Loop passes merged while a loop take records

    /** The track's live loop state for a take, fresh when it belonged to another take. */
    LoopMergePasses& loopMergePassesFor (te::AudioTrack&, double takeStartSeconds);
    const LoopMergePasses* findLoopMergePasses (te::AudioTrack&) const;

    /** Merges the passes from firstPass up to completedPasses - 1 that were not merged
        yet, each once: the engine's pass sequences (seconds from each pass start, with
        their pass numbers) joined with the captured notes of the same pass. Whether a
        region changed. */
    bool updateLiveMidiLoopRecording (te::AudioTrack&, double takeStartSeconds, const LoopDescription&,
                                      int firstPass, int completedPasses,
                                      const std::vector<juce::MidiMessageSequence>& passSequences,
                                      const std::vector<int>& passIndexOfSequence, const juce::var& capturedNotes);

    /** Shows the pass in progress merged into the regions as they were when the pass
        began, replacing the previous preview; false when nothing new was shown. */
    bool updateLiveMidiRecording (te::AudioTrack&, double takeStartSeconds, const LoopDescription&, int passIndex,
                                  const std::vector<juce::MidiMessageSequence>& engineSequences, const juce::var& capturedNotes);

    /** A take started: the live loop state of every track is forgotten. */
    void beginRecordingCapture()                          { loopMergePasses.clear(); }

    // The steps of a live merge: a placement shown as the preview of a pass, the
    // preview taken back (but for the regions named), a pass merged for good, and a
    // pass merged at the commit.
    void applyLiveMergeResult (te::AudioTrack&, const TakePlacement&, LoopMergePasses&, std::set<juce::String>& touchedIds);
    void retireLivePass (LoopMergePasses&, const std::set<juce::String>& touchedIds, const std::set<juce::String>& keptChangedIds);
    void applyLoopPass (te::AudioTrack&, int passIndex, const Take&, LoopMergePasses&);
    void mergeLoopPass (te::AudioTrack&, const Take&, LoopMergePasses&);

private:
    RegionHost& host;
    RegionManager& manager;

    // The last commit of recorded MIDI per track item id.
    struct MidiCommitCacheEntry
    {
        double takeStartSeconds = 0.0;
        juce::var result;
        std::set<juce::uint64> createdClipIds;
    };
    std::map<juce::uint64, MidiCommitCacheEntry> midiCommitCache;
    std::map<juce::uint64, LoopMergePasses> loopMergePasses;

    te::MidiClip* insertRecordingClip (te::AudioTrack&, double startSeconds, double endSeconds);
    juce::var finishMidiCommit (te::AudioTrack&, juce::var result, double takeStartSeconds, double durationSeconds,
                                const std::set<juce::uint64>& createdClipIds);

    JUCE_DECLARE_NON_COPYABLE (MidiRegionContent)
};

} // namespace ostrevane::regions
