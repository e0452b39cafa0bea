#pragma once

#include "regions/LoopMergePasses.h"
#include "regions/MidiJson.h"
#include "regions/MidiTakes.h"
#include "regions/RegionHost.h"
#include "regions/RegionJobTypes.h"
#include "regions/RegionListTypes.h"
#include "regions/RegionRequests.h"

#include <atomic>
#include <map>
#include <memory>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrevane::regions
{

class ClipLibrary;
class MidiRegionContent;
class RegionEditor;
class RegionJobs;
class RegionListSync;
struct ClipFileInfo;

/** How much of a MIDI region's content its JSON carries. */
enum class MidiContent
{
    full,           ///< the notes and controllers (and the takes, when there are several)
    leftOut,        ///< none of them
    placeholders    ///< null in their places, for the list text to fill in
};

/** Sets a list's notes and supported controller events from records (no undo); other
    controller events stay. */
void replaceMidiContents (te::MidiList&, const std::vector<RecordedNote>&,
                          const std::vector<RecordedController>&);

/** A take of a note list's notes and controllers moved onto the timeline
    (start + clipStart - offset), ids and performances cleared. */
Take takeFromNoteList (te::MidiList&, double clipStartTicks, double offsetTicks, double startTicks, double endTicks);

/** Joins two JSON array texts ("[1,2]" and "[3]" give "[1,2,3]"). */
std::string concatJsonArrays (const std::string& a, const std::string& b);

//==============================================================================
/** Maps the page's regions and imported clips onto the engine clips of the current Edit.

    A region is a wave or MIDI clip on an audio track, named by its `ovAppRegionId`; a
    clip is an imported audio file, named by a clip id that the wave clips playing it
    carry as `ovAppClipId`. Everything about a region lives on its clip's state, so it
    survives moves, splits and undo; the manager keeps only the registers of imported
    files and peaks files, a cache of file facts and the region list's texts.

    The work is its collaborators': the region list (RegionListSync), the jobs
    (RegionJobs), the imported files (ClipLibrary), the edits (RegionEditor) and the
    MIDI content and recorded MIDI (MidiRegionContent); an operation here that only
    hands on to one of them is one line. The region texts and ids are the manager's own.

    The current Edit is read through the host at every call, never kept. Message thread
    only; nothing here locks.
*/
class RegionManager
{
public:
    explicit RegionManager (RegionHost&);
    ~RegionManager();

    /** The session is being replaced: registers cleared, jobs cancelled, watcher detached. */
    void reset();

    //==============================================================================
    // Identity
    te::Clip* findClip (const juce::String& regionId) const;
    void markRegionChanged (te::Clip&);
    juce::String newRegionId() const;
    juce::String newClipId() const;
    juce::String regionIdOf (te::Clip&) const;
    juce::String clipIdOf (te::Clip&) const;

    //==============================================================================
    // Clip library ("clips.")
    juce::var importClip (const juce::String& clipId, const juce::String& filePath);
    const ClipFileInfo* getClipInfo (const juce::String& clipId, const juce::String& path);
    juce::var getAllClips();
    void removeClip (const juce::StringArray& clipIds);
    static juce::var clipErrorResult (const juce::String& message);

    /** Stores every path that names an existing file as the peaks file of its id. */
    void adoptPeakFiles (const std::map<juce::String, juce::File>&);

    //==============================================================================
    // Region JSON
    juce::var regionToVar (te::Clip&, MidiContent = MidiContent::full);
    RegionTextEntry buildRegionTextEntry (te::Clip&, const RegionTextEntry* previous = nullptr);

    //==============================================================================
    // Region list and sync
    void refreshDirtyRegions();
    const std::string& getRegionListJson();
    std::string getSomeRegionsJson (const juce::StringArray& regionIds, const juce::StringArray& trackIds);
    RegionListSyncResult buildRegionListDelta();
    RegionListSyncResult buildRegionListSync (const std::string& listText);
    void resyncRegionList();

    /** The page's region list and its sync texts. */
    RegionListSync& getListSync() noexcept                { return *regionList; }

    //==============================================================================
    // Placement (overlap clean-up and crossfade upkeep)
    void updateCrossfadesAfterMove (te::Clip&, te::Clip* oldLeft, te::Clip* oldRight);
    void clearOverlapsUnder (te::Clip&, const std::set<juce::String>& protectedIds);
    void setOverlapEditsSuspended (bool);

    //==============================================================================
    // Region edits
    juce::var createRegion (const CreateRegionRequest&);
    juce::var moveRegion (const juce::String& regionId, double startTicks, double endTicks, double clipStartOffsetTicks);
    juce::var moveRegions (const juce::var& moves);
    bool deleteRegion (const juce::String& regionId);
    juce::var splitRegion (const juce::String& regionId, double splitTicks, const juce::String& leftId, const juce::String& rightId);
    juce::var transferRegion (const juce::String& regionId, const juce::String& newTrackId, double startTicks, double endTicks);
    juce::var setRegionLoop (const juce::String& regionId, bool loopEnabled, double loopLengthTicks, double loopLengthMillis,
                             bool hasLoopEnabled, bool hasLoopLength);
    juce::var setRegionCrossfade (const juce::String& regionId, const juce::var& crossfadeMs);

    /** Lets a wave region play the file of another imported clip, keeping its position,
        gain, fades and the program's properties; void when the region is not a wave
        region or the clip id names no existing file. */
    juce::var setRegionClipId (const juce::String& regionId, const juce::String& clipId);

    /** The region edits and their upkeep (see RegionEditor.h). */
    RegionEditor& getEditor() noexcept                    { return *editor; }

    //==============================================================================
    // MIDI regions and their content
    juce::var createMidiRegion (const CreateMidiRegionRequest&);
    juce::var setPlaybackMidi (const juce::var& ops);

    juce::var setMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var setMidiControllers (const juce::String& regionId, const juce::var& controllers);
    juce::var appendMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var upsertMidiNotes (const juce::String& regionId, const juce::var& notes);
    juce::var deleteMidiNotes (const juce::String& regionId, const juce::var& noteKeys);

    /** MIDI regions' content and recorded MIDI (see MidiRegionContent.h). */
    MidiRegionContent& getMidiContent() noexcept          { return *midiRegionContent; }

    //==============================================================================
    // Region jobs. A job is prepared here on the message thread (the region frozen as a
    // snapshot, its job id registered with a shared cancel flag), runs on a worker that
    // never touches the Edit, and is finished here only when the region still matches
    // its snapshot. See RegionJobs.h for the jobs' table and what the workers share.
    using RegionSnapshot = regions::RegionSnapshot;
    using JobToken = regions::JobToken;

    /** None unless the clip is a wave clip. */
    std::optional<RegionSnapshot> snapshotRegion (te::Clip&, const juce::String& regionId);

    /** What compareSnapshot() finds. */
    enum SnapshotState { snapshotUnchanged = 0, snapshotGone = 1, snapshotChanged = 2 };

    /** Whether the region still matches its snapshot in what `compare` names. */
    SnapshotState compareSnapshot (const RegionSnapshot&, SnapshotCompare compare);

    /** The running jobs and busy regions (see RegionJobs). */
    RegionJobs& getJobs() noexcept                        { return *jobs; }
    JobToken registerJob (const juce::String& jobId);
    void unregisterJob (const JobToken&);
    int cancelAllJobs();

    /** Time-stretch (kind 0) or phase invert (kind 1) of one region. */
    struct RegionProcessRequest
    {
        std::uint8_t kind = 0;
        double stretchFactor = 1.0, pitchSemitones = 0.0;
        int highQuality = 1;
        double peakIntervalMs = 20.0;
        juce::String outputName;
        juce::File outputFile;
        RegionSnapshot snapshot;
        JobToken token;
        std::int64_t busySequence = 0;
    };

    struct RegionProcessOutcome
    {
        juce::String error;
        juce::String peaksFile;
        double durationSec = 0.0;
    };

    /** False when `answer` holds a refusal (a text, or null for an unknown region). */
    bool prepareTimeStretch (const juce::String& regionId, double stretchFactor, double pitchSemitones, double peakIntervalMs,
                             const juce::String& quality, const juce::String& jobId, RegionProcessRequest& request, juce::var& answer);
    bool prepareInvertPhase (const juce::String& regionId, double peakIntervalMs, const juce::String& jobId,
                             RegionProcessRequest& request, juce::var& answer);

    /** The worker: reads the span, processes it, writes the new file and its peaks. No
        access to the Edit; any thread. */
    static RegionProcessOutcome runRegionProcess (const RegionProcessRequest&, const CancelTest& isCancelled,
                                                  const std::function<void (double)>& onProgress);

    /** Puts the new clip in the region's place when nothing changed meanwhile; the
        answer for the page. Always releases the region's busy entry. */
    juce::var applyRegionProcessOutcome (const RegionProcessRequest&, const RegionProcessOutcome&);

    /** Deletes what the job wrote: the output, its partial sibling and its peaks file. */
    static void discardRegionProcessFiles (const RegionProcessRequest&, const RegionProcessOutcome&);

    void releaseBusyRegion (const RegionProcessRequest&);

    /** Export (kind 0) or waveform (kind 1) of one region's span. */
    struct RegionAudioReadRequest
    {
        std::uint8_t kind = 0;
        juce::File outputFile;
        juce::String outputPath;
        double intervalMs = 50.0;
        juce::String channel;
        RegionSnapshot snapshot;
        JobToken token;
    };

    /** False when `answer` holds the refusal. */
    bool prepareExportAudioRequest (const juce::String& regionId, const juce::String& outputPath,
                                    RegionAudioReadRequest& request, juce::var& answer, const juce::String& jobId);
    bool prepareWaveformRequest (const juce::String& regionId, double intervalMs, const juce::String& channel,
                                 const juce::String& outputPath, RegionAudioReadRequest& request, juce::var& answer,
                                 const juce::String& jobId);

    /** The worker: a text is an error, an object the answer. Any thread. */
    static juce::var runRegionAudioRead (const RegionAudioReadRequest&, const CancelTest& isCancelled,
                                         const WavWriterFactory& makeWriter = {});

    /** Answers the worker's result when the job was not cancelled and the region's span
        did not change meanwhile; otherwise deletes the output file. */
    juce::var finishRegionAudioRead (const RegionAudioReadRequest&, const juce::var& workerAnswer);

    /** Loudness over time of several regions. */
    struct RegionLoudnessTarget
    {
        juce::String regionId;
        bool hasTrack = false;
        juce::String trackId, error;
        std::optional<RegionSnapshot> snapshot;
    };

    struct RegionLoudnessRequest
    {
        double intervalMs = 250.0;
        std::vector<RegionLoudnessTarget> targets;
        JobToken token;
    };

    struct RegionLoudnessResult
    {
        juce::String error;
        double intervalMs = 0.0;
        std::vector<double> rmsDb, peakDb;
        double integratedRmsDb = 0.0, maxPeakDb = 0.0, durationMs = 0.0;
    };

    /** Always accepts: missing and MIDI regions are answered per region. */
    RegionLoudnessRequest prepareLoudnessRequest (const juce::var& regionIds, double intervalMs, const juce::String& jobId);

    /** The worker: one result per target, in order; any thread. */
    static std::vector<RegionLoudnessResult> measureRegionLoudness (const RegionLoudnessRequest&, const CancelTest& isCancelled);

    /** {"success": true, "regions": [...]}, or "error: cancelled". */
    juce::var finishLoudnessRequest (const RegionLoudnessRequest&, const std::vector<RegionLoudnessResult>&);

    /** A region's source span frozen for analysis and the waveform sidecar. */
    struct RegionAnalysisRequest
    {
        juce::String sourceFile;
        double offset = 0.0, length = 0.0;     ///< seconds, never below 0
        double loopStart = 0.0;                ///< where the clip's loop begins in the source
        double loopLength = 0.0;               ///< one loop cycle; 0 when the region does not loop
        bool valid = false;
    };

    /** Not valid for an unknown region, a MIDI region or one without a source file. */
    RegionAnalysisRequest prepareAnalysisRequest (const juce::String& regionId);

    /** "regions.getWaveformPeaks": min/max pairs of the region's span as it plays, written
        to outputFile; the reply object or an "error: " text. Any thread. */
    static juce::var writeWaveformSidecar (const RegionAnalysisRequest&, double startOffsetMs, double durationMs,
                                           int targetPeakCount, const juce::File& outputFile,
                                           juce::AudioFormatReader* readerForTest = nullptr);

    /** The final peaks and the clip facts of a recorded take on one track (message
        thread); null when no new clip of the take is found. */
    juce::var generateFinalPeaks (const juce::String& trackItemId, double takeStart, double takeStop, double shiftMs,
                                  const juce::var& leftMins, const juce::var& leftMaxes, double peakIntervalMs,
                                  const juce::var& rightMins, const juce::var& rightMaxes,
                                  const std::set<juce::String>& clipsBeforeTake, const juce::var& midiArguments);

    /** Clip id -> audio file of every known clip, after a refresh of the region list:
        what "regions.generateAllWaveformPeaks" computes peaks for. */
    std::map<juce::String, juce::File> snapshotRegionListForPeaks();

    /** The imported files, their peaks files and the cache of file facts. */
    ClipLibrary& getClipLibrary() noexcept                { return *clipLibrary; }

    //==============================================================================
    // Recorded MIDI: takes placed into a track's MIDI regions (MidiRegionContent)

    /** The track's MIDI clips as records, in clip order (ids assigned when missing). */
    std::vector<RegionContent> snapshotMidiRegions (te::AudioTrack&);

    /** Carries out a placement: changed regions get their new content, new takes become
        "MIDI Recording" regions that cut what they cover of the snapshot's looped
        regions. {"createdRegionIds", "changedRegionIds"}; created clips join createdClipIds. */
    juce::var applyMidiMergeResult (te::AudioTrack&, const TakePlacement&,
                                    const std::vector<RegionContent>& snapshot,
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

    using LoopMergePasses = regions::LoopMergePasses;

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
    void beginRecordingCapture();

    RegionHost& getHost() noexcept                        { return host; }
    te::Edit* getEdit() const                             { return host.getEdit(); }
    bool isAudioIncomplete() const noexcept               { return audioIncomplete; }

private:
    RegionHost& host;

    // Changes to region texts that the Edit does not show; the list and the clip
    // library share it.
    std::uint64_t regionDataRevision = 0;

    // The region list asks this manager for region texts through textSource.
    struct TextSource;
    std::unique_ptr<TextSource> textSource;
    std::unique_ptr<RegionListSync> regionList;

    bool audioIncomplete = false;
    std::unique_ptr<RegionJobs> jobs;
    std::unique_ptr<ClipLibrary> clipLibrary;
    std::unique_ptr<RegionEditor> editor;
    std::unique_ptr<MidiRegionContent> midiRegionContent;

    void writeRegionKeys (te::Clip&, MidiContent, juce::DynamicObject&);

    JUCE_DECLARE_NON_COPYABLE (RegionManager)
};

} // namespace ostrevane::regions
