/*
 * Turns a stopped recording into finished regions, and hands the other take commands to the
 * recorder, engine and region services. finalizeRecordingStop() copies the recorder's state into a
 * shared Take; runFinalizationAttempt() then asks for the tracks' results and re-arms itself by
 * timer while one is missing. finishFinalization() reports the outcome and queues a lane job that
 * writes peak files, which come back to the message thread through adoptFinalPeakFiles(). Timer
 * and job hold the flow only weakly, so it may be gone before they run. isFinalizingRecording
 * turns away a second stop while a take is still being worked on.
 */
#include "app/TakeFinalization.h"
#include "engine/InputHealthWatch.h"
#include "base/ValueReading.h"

#include "devices/LatencyCalibrator.h"
#include "engine/EngineManager.h"
#include "recording/RecordingManager.h"
#include "regions/RegionListPush.h"
#include "regions/RegionManager.h"

#include "analysis/WaveformPeaks.h"
#include "bridge/WorkerLaneTable.h"

#include <array>
#include <map>
#include <set>

namespace ostrevane::app
{

/** One finalisation of a stopped take: what the take left behind, copied at the stop,
    and the result of every recorded track that has produced one. A retry asks again
    only for the tracks still without a result, so a clip moved by the region shift is
    never moved twice. */
struct TakeFinalization::Take
{
    std::vector<std::uint64_t> trackIds;
    double takeStartSeconds = 0.0, stopPositionSeconds = 0.0;
    double regionShiftMs = 0.0, peakIntervalMs = 20.0;
    // Four planes per track: minimums and maximums of the first channel at 0 and 1, of the right
    // channel at 2 and 3. The last two stay empty for a mono take.
    std::map<std::uint64_t, std::array<juce::var, 4>> livePeaks;
    std::map<std::uint64_t, std::set<juce::String>> clipIdsAtTakeStart;
    std::map<std::uint64_t, juce::var> notes;
    regions::LoopDescription lastStopLoop;
    bool takeStarted = false;
    juce::StringArray appTrackIds;
    // The engine's edit generation at the stop. Peak files built later are adopted only if it
    // still has this value.
    int editGeneration = 0;
    // Holds objects only: a track without an entry is one that the next attempt asks for again.
    std::map<std::uint64_t, juce::var> results;
};

namespace
{
    /** The live bins of one track by the collector's reading contract: the usable count,
        channel 1 only when stereo was seen, the leading bins before the take dropped. */
    std::array<juce::var, 4> readLivePeaks (const regions::LivePeakBuffer* buffer, int leadingBins)
    {
        std::array<juce::Array<juce::var>, 4> planes;

        if (buffer != nullptr)
        {
            // Read once, so that all the planes copied below get the same number of bins even if
            // the buffer's count moves on.
            const auto count = buffer->readableBinCount();
            const auto stereo = buffer->stereoSeen.load (std::memory_order_acquire);

            for (int plane = 0; plane < 4; ++plane)
            {
                if (plane >= regions::LivePeakBuffer::rightMin && ! stereo)
                    continue;

                auto& values = planes[static_cast<size_t> (plane)];
                values.ensureStorageAllocated (count);

                for (int i = 0; i < count; ++i)
                    values.add (static_cast<double> (buffer->planes[static_cast<size_t> (plane)][static_cast<size_t> (i)]));
            }
        }

        // Minimums and maximums are trimmed as a pair (0 with 1, 2 with 3) so that their bins stay
        // aligned. An empty pair, such as the right channel of a mono take, is skipped.
        for (int pair = 0; pair < 4; pair += 2)
        {
            auto& mins = planes[static_cast<size_t> (pair)];
            auto& maxes = planes[static_cast<size_t> (pair + 1)];

            if (leadingBins > 0 && ! mins.isEmpty())
            {
                // Clamped to what is there: with 3 bins and 5 leading ones, 3 go and the plane
                // ends up empty.
                const auto drop = std::min (mins.size(), leadingBins);
                mins.removeRange (0, drop);
                maxes.removeRange (0, std::min (maxes.size(), leadingBins));
            }
        }

        return { planes[0], planes[1], planes[2], planes[3] };
    }

    juce::var loopToVar (const regions::LoopDescription& loop)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("wrapped", loop.wrapped);
        o->setProperty ("startTicks", loop.startTicks);
        o->setProperty ("endTicks", loop.endTicks);
        o->setProperty ("unloopedEndSeconds", loop.unloopedEndSeconds);
        return juce::var (o);
    }

    // Stands in for the result of a track that never produced one, so that the page still hears
    // about it. It names no regions and has no "isAudio", "clipId" or "filePath".
    juce::var placeholderFor (const juce::String& appTrackId)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("wasDiscarded", false);
        o->setProperty ("trackId", appTrackId.getLargeIntValue());
        o->setProperty ("createdRegionIds", juce::Array<juce::var>());
        o->setProperty ("changedRegionIds", juce::Array<juce::var>());
        return juce::var (o);
    }
} // namespace

// The flag is kept by reference and its address goes into the peak job, so it must outlive both
// this object and the queued jobs.
TakeFinalization::TakeFinalization (Services servicesToUse, Outlets outletsToUse, const std::atomic<bool>& shutdownFlag)
    : services (servicesToUse), outlets (std::move (outletsToUse)), shuttingDown (shutdownFlag)
{
}

//==============================================================================
bool TakeFinalization::isTakeActive()
{
    return services.recorder.isRecording();
}

std::optional<juce::String> TakeFinalization::checkInputBeforeRecording()
{
    return services.engine.getInputHealthWatch().getInputHealth().checkBeforeRecording();
}

bridge::RecordingCommandHost::StartOutcome TakeFinalization::startRecording (double peakIntervalMs)
{
    services.regionList.clearLastPushedText();
    isFinalizingRecording = false;

    StartOutcome outcome;
    // The start comes before the reads below: the recorder's lastStartFailed flags and the
    // engine's input problem are taken as the outcome of this attempt.
    outcome.started = services.recorder.startRecording (peakIntervalMs);
    outcome.loopTooShort = services.recorder.lastStartFailedLoopTooShort;
    outcome.engineBusy = services.recorder.lastStartFailedEngineBusy;
    outcome.inputUnavailable = services.recorder.lastStartFailedInputUnavailable;
    outcome.problem = services.engine.recordInputProblem;
    return outcome;
}

void TakeFinalization::pushRegionList (bool withLiveRows)
{
    services.regionList.pushRegionList (withLiveRows);
}

void TakeFinalization::noteRecordingCaptureBegins()
{
    services.regions.beginRecordingCapture();
}

void TakeFinalization::discardRecording()
{
    // A discarded take gets no finalisation: no attempt is scheduled and no "recordingComplete" is
    // sent from here.
    isFinalizingRecording = false;
    services.recorder.stopRecording (true);
}

bool TakeFinalization::beginInputCapture (juce::String& errorOut)
{
    return services.recorder.beginInputCapture (errorOut);
}

juce::var TakeFinalization::endInputCapture (bool cancel)
{
    return services.recorder.endInputCapture (cancel);
}

//==============================================================================
void TakeFinalization::finalizeRecordingStop()
{
    // Sets the flag and tests its old value in one step: a second stop during finalisation returns
    // here, before it can stop the recorder or collect the take again.
    if (std::exchange (isFinalizingRecording, true))
        return;

    auto& recorder = services.recorder;
    auto f = std::make_shared<Take>();

    // Read before the stop, which clears them.
    f->trackIds = recorder.getRecordingTrackIds();
    f->takeStarted = ! recorder.isWaitingForFirstNote();
    f->takeStartSeconds = recorder.getTakeStartSeconds();
    f->peakIntervalMs = recorder.getPeakIntervalMs();

    for (const auto& [id, clips] : recorder.getClipIdsAtTakeStart())
        for (const auto clip : clips)
            f->clipIdsAtTakeStart[id].insert (juce::String (clip));

    recorder.stopRecording (false);

    // Unlike the values above, the stop position and the loop are results of the stop, so they are
    // read after it.
    f->stopPositionSeconds = recorder.getStopPositionSeconds();
    f->lastStopLoop = recorder.getLastStopLoop();
    f->editGeneration = services.engine.getEditGeneration();
    // Zero when the manual region shift is off, which also makes the bin trim below zero.
    f->regionShiftMs = services.latency.isManualRegionShiftEnabled() ? services.latency.getEffectiveCompensationMs() : 0.0;

    for (const auto id : f->trackIds)
        f->notes[id] = recorder.collectRecordedNotes (id, true);

    outlets.pushTransportState();

    // No track was recorded, so there is nothing to retry or report. The flag must be cleared
    // here, or the next stop would be ignored.
    if (f->trackIds.empty())
    {
        pushRegionList (false);
        isFinalizingRecording = false;
        return;
    }

    // The bins begin on the clip's first frame; a take the region shift trims at its
    // start (it began too near 0 to move back by all of it) loses those bins too.
    const auto trimMs = std::max (0.0, f->regionShiftMs - f->takeStartSeconds * 1000.0);
    // Whole bins only, rounded down. A shift of 50 ms on a take begun at 0.02 s leaves 50 - 20 =
    // 30 ms to trim, which at 20 ms a bin drops 1 bin. A take begun at 1 s gives a negative value,
    // clamped to 0.
    const auto trimBins = f->peakIntervalMs > 0.0 ? static_cast<int> (trimMs / f->peakIntervalMs) : 0;

    for (const auto id : f->trackIds)
    {
        const auto key = static_cast<juce::int64> (id);
        f->livePeaks[id] = readLivePeaks (recorder.findLivePeaks (key), trimBins);

        // A track the engine can't find adds no id, and so gets no placeholder event later.
        if (auto* track = services.engine.findTrackByItemId (std::to_string (id)))
            f->appTrackIds.add (services.engine.getAppTrackId (*track));
    }

    // Up to 21 attempts: this one at once, then 20 more, each 100 ms after the one before, so
    // about 2 s of waiting in all.
    runFinalizationAttempt (std::move (f), 20);
}

void TakeFinalization::runFinalizationAttempt (std::shared_ptr<Take> f, int retriesLeft)
{
    if (shuttingDown.load())
    {
        isFinalizingRecording = false;
        return;
    }

    for (const auto id : f->trackIds)
    {
        // With tracks 7 and 9, if only 7 answers at first, the next attempt asks for 9 alone.
        // Asking for 7 again would shift its clip a second time.
        if (f->results.count (id) != 0)
            continue;

        const auto& peaks = f->livePeaks[id];
        auto* midi = new juce::DynamicObject();
        midi->setProperty ("notes", f->notes[id]);
        midi->setProperty ("lastStopLoop", loopToVar (f->lastStopLoop));
        // True only once the retries are used up, and only for a take that had really begun, not
        // one still waiting for its first note at the stop.
        midi->setProperty ("lastAttempt", retriesLeft <= 0 && f->takeStarted);

        const auto result = services.regions.generateFinalPeaks (juce::String (id), f->takeStartSeconds, f->stopPositionSeconds,
                                                               f->regionShiftMs, peaks[0], peaks[1], f->peakIntervalMs,
                                                               peaks[2], peaks[3], f->clipIdsAtTakeStart[id], juce::var (midi));

        // Anything but an object means "not ready yet" and leaves the track open for the next
        // attempt.
        if (json::isObject (result))
            f->results[id] = result;
    }

    // Comparing the sizes relies on trackIds having no duplicates; a repeated id would keep the
    // retries going to the end. Running out of retries finishes too, with whatever results exist.
    if (f->results.size() == f->trackIds.size() || retriesLeft <= 0)
    {
        finishFinalization (*f);
        return;
    }

    // The engine writes a recorded clip into the Edit a little after the stop.
    juce::Timer::callAfterDelay (100, [flow = juce::WeakReference<TakeFinalization> (this), f, retriesLeft]
    {
        // The captured shared pointer keeps the take alive between attempts; the flow itself may
        // have been destroyed during the delay.
        if (flow != nullptr)
            flow->runFinalizationAttempt (f, retriesLeft - 1);
    });
}

// The order matters: the region list goes out first, then the events, and only then is the flag
// cleared, so whoever reads it during those calls still sees a take being finalised. The peak
// files follow later, as they need not hold up the reports.
void TakeFinalization::finishFinalization (Take& f)
{
    if (shuttingDown.load())
        return;

    pushRegionList (false);

    juce::Array<juce::var> events;
    juce::StringArray seen;

    for (const auto id : f.trackIds)
    {
        const auto it = f.results.find (id);

        if (it == f.results.end())
            continue;

        auto result = it->second;
        // Safe to dereference without a null test only because runFinalizationAttempt() stores
        // nothing but objects. A juce::var copy shares its object, so the stored result gets the
        // property too.
        result.getDynamicObject()->setProperty ("wasDiscarded", false);
        seen.addIfNotAlreadyThere (json::textOf (result["trackId"]));
        events.add (result);
    }

    for (const auto& appTrackId : f.appTrackIds)
    {
        // Tracks already reported by a real result are skipped, so that one track does not send
        // both a result and a placeholder.
        if (appTrackId.isEmpty() || seen.contains (appTrackId))
            continue;

        seen.add (appTrackId);
        events.add (placeholderFor (appTrackId));
    }

    for (const auto& event : events)
        outlets.emitEvent ("recordingComplete", event);

    isFinalizingRecording = false;

    std::map<juce::String, juce::File> finalPeaks;

    for (const auto& event : events)
    {
        if (! json::boolOf (event["isAudio"]))
            continue;

        const auto clipId = json::textOf (event["clipId"]);
        const auto path = json::textOf (event["filePath"]);

        // juce::File expects an absolute path, so a relative one is turned away before the File is
        // made.
        if (clipId.isEmpty() || path.isEmpty() || ! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);

        if (file.existsAsFile())
            finalPeaks[clipId] = file;
    }

    if (finalPeaks.empty())
        return;

    const auto lane = bridge::bridgeLaneName (bridge::bridgeLaneForMethod (bridge::finalTakePeaksJob.name));
    // The job works on copies and touches the flow only through the weak reference, back on the
    // message thread. The shutdown flag is the one thing it reads from outside.
    outlets.queueRegionJob (lane, [flow = juce::WeakReference<TakeFinalization> (this), finalPeaks,
                           cancel = &shuttingDown, interval = f.peakIntervalMs, generation = f.editGeneration]
    {
        std::map<juce::String, juce::File> written;

        for (const auto& [clipId, file] : finalPeaks)
        {
            // Leaving here drops the whole batch: files already written in this run of the job are
            // not handed over for adoption.
            if (cancel->load())
                return;

            const auto peaks = analysis::buildWaveformPeaks (file, interval, cancel);
            const auto path = analysis::writePeaksCacheFile (clipId, peaks);

            // A clip whose cache file could not be written is left out; the others are still
            // adopted.
            if (path.isNotEmpty())
                written[clipId] = juce::File (path);
        }

        juce::MessageManager::callAsync ([flow, written, generation]
        {
            if (flow != nullptr)
                flow->adoptFinalPeakFiles (written, generation);
        });
    });
}

void TakeFinalization::adoptFinalPeakFiles (const std::map<juce::String, juce::File>& peakFiles, int editGeneration)
{
    // The session may have changed while the lane was working, so the generation is compared here,
    // at the moment of adoption, and not when the job was queued.
    if (shuttingDown.load() || editGeneration != services.engine.getEditGeneration() || peakFiles.empty())
        return;

    services.regions.adoptPeakFiles (peakFiles);
    // The list already went out in finishFinalization(), before these files existed, so it is
    // pushed again.
    pushRegionList (false);
}

} // namespace ostrevane::app
