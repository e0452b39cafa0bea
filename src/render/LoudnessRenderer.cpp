/*
 * Measures loudness, spectrum or a listening capture of chosen tracks by rendering a private copy
 * of the session with a tap at the end of each track's chain. A request passes from start()
 * through prepareJob() and launch() to the render, then to a worker thread that computes the
 * results, and back to the message thread in deliverWorkerResult(), which answers. One measurement
 * runs at a time: the job sits in currentJob while rendering and in workers afterwards, and one
 * further request can wait while a cancelled one winds down. Callbacks are taken out of the job
 * before they are called, so a later path finds them empty and does not answer twice. When a
 * plug-in guard is set, its pedal names the copy's external plug-ins while they load, render and
 * go.
 */
#include "render/LoudnessRenderer.h"
#include "base/ValueReading.h"

#include "render/MasteringMeasurement.h"
#include "base/DenormalGuard.h"
#include "base/MonotonicClock.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/MeasurementPluginGuard.h"
#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "render/MeasurementCopy.h"
#include "render/TrackBandAnalyser.h"
#include "services/Sha256.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/MasterTrack.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/PluginManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <iostream>
#include <optional>

namespace ostrevane::render
{
using engine::EngineManager;

using processors::LoudnessTapPlugin;

namespace
{
    constexpr const char* cancelledText = "error: Loudness measurement cancelled";
    // The track id by which a request asks for the master track; other ids are matched against the
    // tracks' own id property.
    constexpr const char* masterId = "999";
    constexpr double maxListeningSeconds = 30.0;
    constexpr int maxSpectrumTracks = 4;
    // One timer serves both: 200 ms to watch a render or a queued request, 1000 ms once a
    // listening capture is kept and has to age.
    constexpr int watchdogMs = 200, retentionTickMs = 1000;
    constexpr size_t maxRetainedCaptures = 16;
    // 900000 ms is 15 minutes, after which a kept capture file is deleted.
    constexpr double maxCaptureAgeMs = 900000.0;

    /** While it lives, each hosted instance the engine creates on the message thread is
        reported first; the creation itself is the previous function's. */
    class ScopedPluginCreationWatch
    {
    public:
        ScopedPluginCreationWatch (te::PluginManager& managerToWatch, std::function<void (const juce::PluginDescription&)> onCreate)
            : manager (managerToWatch), previous (manager.createPluginInstance)
        {
            // The replacement holds its own copy of the earlier function and passes the call on,
            // so creation works as before apart from the report made ahead of it.
            manager.createPluginInstance = [previousCreate = previous, report = std::move (onCreate)]
                (const juce::PluginDescription& description, double rate, int block, juce::String& error)
            {
                // Creations on another thread go unreported, so the report function runs on the
                // message thread alone.
                if (juce::MessageManager::existsAndIsCurrentThread())
                    report (description);

                return previousCreate != nullptr
                           ? previousCreate (description, rate, block, error)
                           : std::unique_ptr<juce::AudioPluginInstance>();
            };
        }

        ~ScopedPluginCreationWatch()    { manager.createPluginInstance = previous; }

    private:
        // Declared before previous, whose initialiser reads through it; members are initialised in
        // the order of their declaration.
        te::PluginManager& manager;
        decltype (te::PluginManager::createPluginInstance) previous;
    };

    /** While it lives, instances the engine releases are kept here, so each can be
        destroyed under its own pedal. */
    class ScopedReleasedInstanceWatch
    {
    public:
        ScopedReleasedInstanceWatch (te::PluginManager& managerToWatch, std::vector<std::unique_ptr<juce::AudioPluginInstance>>& into)
            : manager (managerToWatch), previous (manager.releasePluginInstance)
        {
            // The list is held by reference and must outlive this watch. The earlier release
            // function is not called while the watch is in place.
            manager.releasePluginInstance = [&into] (std::unique_ptr<juce::AudioPluginInstance> instance)
            {
                if (instance != nullptr)
                    into.push_back (std::move (instance));
            };
        }

        ~ScopedReleasedInstanceWatch()  { manager.releasePluginInstance = previous; }

    private:
        te::PluginManager& manager;
        decltype (te::PluginManager::releasePluginInstance) previous;
    };
}

//==============================================================================
/** One measurement: its private copy of the session, the taps and what was made. */
struct LoudnessRenderer::Job
{
    Job() = default;

    ~Job()
    {
        // A capture nobody received goes with its job.
        if (listening && ! captureKept && json::isObject (listeningResult))
            juce::File (json::textOf (listeningResult["filePath"])).deleteFile();

        // The taps refer to plug-ins inside the copy, so they are dropped before the copy is
        // destroyed.
        taps.clear();
        releaseCopy();
    }

    std::unique_ptr<te::Edit> renderCopy;
    std::vector<TrackTap> taps;
    LoudnessRange range;
    juce::WavAudioFormat format;
    std::shared_ptr<te::EditRenderer::Handle> renderHandle;
    // Holds the rendered mix when the master is measured. The file is removed with the job.
    juce::TemporaryFile renderFile { ".wav" };
    bool renderToFile = false, listening = false, spectrum = false;
    juce::var listeningResult, masteringResult, spectrumResult;
    // Set once the finished capture is handed to the retained list; from then on the destructor
    // leaves the file alone.
    bool captureKept = false;
    juce::ValueTree editStateCopy;
    juce::Array<juce::var> processing;
    // Set on the message thread and read by the worker, which skips its results or passes the flag
    // on to the mastering measurement.
    std::atomic<bool> cancelled { false };
    Done onDone;
    Progress onProgress;
    double lastProgress = 0;

    // These fields stay at their defaults unless the copy was made under the guard; releaseCopy()
    // then simply drops the copy.
    diagnostics::MeasurementPluginGuard* guard = nullptr;
    te::PluginManager* pluginManager = nullptr;
    std::vector<diagnostics::measurementguard::PluginEntry> pluginEntries;
    bool perPlugin = false;
    double graceMs = 5000.0;

    /** Worker thread, after a successful render: the mastering measurement of the mix,
        or the listening capture's file. */
    void finishResults()
    {
        if (cancelled.load())
            return;

        if (spectrum)
        {
            spectrumResult = buildSpectrumResult();
            return;
        }

        if (! listening)
        {
            if (renderToFile)
                masteringResult = measureMasteringLoudness (renderFile.getFile(), &cancelled, {});
            return;
        }

        listeningResult = writeListeningCapture();
    }

    juce::var writeListeningCapture()
    {
        // Failures are returned as plain strings and success as an object. deliverWorkerResult()
        // relies on that difference to decide whether there is a file to keep.
        if (taps.empty() || ! taps.front().found || taps.front().tap == nullptr)
            return "error: Requested listening track does not exist";

        const auto& entry = taps.front();
        // A copy of the captured audio, so clearing it for a track nobody hears leaves the tap
        // untouched and still gives a file of the same length.
        auto buffer = entry.tap->capture;

        if (! entry.audible)
            buffer.clear();

        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("ostrevane_listening_" + juce::Uuid().toString() + ".wav");
        auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
        std::unique_ptr<juce::AudioFormatWriter> writer;

        // A successful createWriterFor() takes over the stream, a failed one does not. The release
        // below therefore depends on the writer: without it the stream would be deleted twice, or
        // leaked on failure.
        if (stream->openedOk())
            writer.reset (format.createWriterFor (stream.get(), 44100.0, 2, 24, {}, 0));

        if (writer != nullptr)
            stream.release();

        const auto written = writer != nullptr && writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        // Destroying the writer completes the WAV header and closes the file, which must happen
        // before the file is hashed below.
        writer.reset();
        stream.reset();

        if (! written)
        {
            // Removes whatever was partly written; no path to it is reported.
            file.deleteFile();
            return "error: Could not write listening capture";
        }

        juce::MemoryOutputStream state;
        editStateCopy.writeToStream (state);

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("filePath", file.getFullPathName());
        result->setProperty ("sha256", services::Sha256::ofFile (file));
        // Hashes the whole live session as it was at the request, not the possibly reduced copy
        // that was rendered.
        result->setProperty ("editStateSha256", services::Sha256::ofBytes (state.getData(), state.getDataSize()));
        result->setProperty ("trackId", entry.trackId);
        result->setProperty ("startSeconds", range.startSeconds);
        result->setProperty ("endSeconds", range.endSeconds);
        result->setProperty ("sampleRate", 44100.0);
        result->setProperty ("frameCount", buffer.getNumSamples());
        result->setProperty ("normalized", false);
        result->setProperty ("processing", processing);
        result->setProperty ("signalPoint", entry.trackId == masterId ? "post-master-fader"
                                                                      : "post-track-fader-pan-before-destination-master");
        return juce::var (result);
    }

    /** The report of every tapped track in the request's order, then the masking of
        each pair of measured tracks, the earlier one first. */
    juce::var buildSpectrumResult()
    {
        juce::Array<juce::var> tracks, masking;
        std::vector<std::pair<const TrackSpectrumAnalyser*, juce::String>> measured;
        // Owned through pointers so the analysers keep their addresses while the list grows; the
        // measured list below refers to them.
        std::vector<std::unique_ptr<TrackSpectrumAnalyser>> silentStandIns;

        for (const auto& entry : taps)
        {
            auto* analyser = entry.found && entry.tap != nullptr
                                 ? dynamic_cast<TrackSpectrumAnalyser*> (entry.tap->analyser.get()) : nullptr;

            // The track still gets a row, with an error, so the answer matches the request's
            // order, but it takes no part in the masking pairs.
            if (analyser == nullptr)
            {
                auto* missing = new juce::DynamicObject();
                missing->setProperty ("trackId", entry.trackId);
                missing->setProperty ("error", "Track " + entry.trackId + " does not exist");
                tracks.add (juce::var (missing));
                continue;
            }

            // A track nobody hears reads as silence over the same range.
            if (! entry.audible)
                analyser = silentStandIns.emplace_back (std::make_unique<TrackSpectrumAnalyser> (44100.0, analyser->capacity)).get();

            tracks.add (analyser->buildResult (entry.trackId));
            measured.emplace_back (analyser, entry.trackId);
        }

        // Visits each pair once: tracks A, B and C give A-B, A-C and B-C, and the limit of four
        // tracks gives at most six pairs.
        for (size_t i = 0; i < measured.size(); ++i)
            for (auto j = i + 1; j < measured.size(); ++j)
                masking.add (buildMaskingPair (*measured[i].first, measured[i].second, *measured[j].first, measured[j].second));

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("startSeconds", range.startSeconds);
        result->setProperty ("endSeconds", range.endSeconds);
        result->setProperty ("sampleRate", 44100.0);
        result->setProperty ("tracks", tracks);
        result->setProperty ("masking", masking);
        return juce::var (result);
    }

    juce::var buildResult() const
    {
        if (listening)
            return listeningResult;

        if (spectrum)
            return spectrumResult;

        // The mastering figures exist only when the mix was written to a file, so otherwise a null
        // pointer is passed instead of an empty result.
        return buildLoudnessResult (range, taps, renderToFile ? &masteringResult : nullptr);
    }

    /** The copy's external plug-ins are released under the guard: a crash while they
        go leaves the pedal naming them, and the pedal goes a grace period later. */
    void releaseCopy()
    {
        // Without a guard, or without external plug-ins, there is nothing to name and the copy
        // goes directly.
        if (renderCopy == nullptr || guard == nullptr || pluginManager == nullptr || pluginEntries.empty())
        {
            renderCopy.reset();
            return;
        }

        guard->pedalPlugins = pluginEntries;
        // Written before the first instance is touched, so the list is already on record if one of
        // them brings the program down.
        guard->writePedal (false, nullptr, "teardown");

        // The copy's instances are collected as it goes and destroyed one by one, each
        // named in the pedal when the pedal can name plug-ins one at a time.
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> released;

        {
            // The scope ends the watch as soon as the copy is gone, which puts the engine's own
            // release function back before the collected instances are destroyed.
            const ScopedReleasedInstanceWatch watch (*pluginManager, released);
            renderCopy.reset();
        }

        for (auto& instance : released)
        {
            if (perPlugin)
            {
                // Rewrites the pedal for this one instance just before it is destroyed, so the
                // name on record is that of the plug-in being torn down.
                const auto entry = loudness::pluginEntryFor (instance->getPluginDescription(), pluginEntries);
                guard->writePedal (true, &entry, "teardown");
            }

            // Input stays blocked while a plug-in tears down its own windows; the blocker
            // has no native window.
            juce::Component blocker;
            blocker.enterModalState (false);
            instance.reset();
            blocker.exitModalState (0);
        }

        guard->writePedal (false, nullptr, "grace");
        guard->startGrace ((int) graceMs);
    }
};

struct LoudnessRenderer::RenderWorker
{
    std::unique_ptr<Job> job;
    std::thread thread;
    // Stored last by the worker thread, after the job's results are written. The message thread
    // checks it before it reads them.
    std::atomic<bool> done { false };
    // Belongs to the message thread: a cancelled worker has already had its callback answered, and
    // its result is dropped on delivery.
    bool success = false, cancelled = false;
    juce::String error;
};

struct LoudnessRenderer::PendingMeasurement
{
    // Holds the request's arguments but takes the callback separately, so a request that is
    // replaced, cancelled or expired can be answered without being started.
    std::function<void (Done)> restart;
    Done onDone;
    double deadlineMs = 0;
};

//==============================================================================
LoudnessRenderer::LoudnessRenderer (EngineManager& engineManager)
    : releaseHandle ([] (std::shared_ptr<te::EditRenderer::Handle>& handle) { handle.reset(); }),
      engine (engineManager)
{
}

LoudnessRenderer::~LoudnessRenderer()
{
    cancel (true);
    const auto deadline = clock::nowMs() + teardownWaitMs;

    // Workers leave the list through messages posted to this thread, so the message loop has to
    // run here; a plain sleep would wait out the whole deadline.
    while (! workers.empty() && clock::nowMs() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    for (auto& worker : workers)
    {
        // The thread has finished but its message was not delivered yet, so the join is short and
        // the job is destroyed with the list below.
        if (worker->done.load())
        {
            worker->thread.join();
            continue;
        }

        std::cerr << "[LoudnessRenderer] render worker still running after " << (juce::int64) teardownWaitMs
                  << " ms; its render copy is abandoned" << std::endl;
        // Destroying a std::thread that is still joinable ends the program, so it has to be
        // detached first.
        worker->thread.detach();
        // Its job and copy stay with the detached thread's render, never destroyed here.
        (void) worker->job.release();
        (void) worker.release();
    }

    workers.clear();

    if (guard != nullptr)
        guard->clearPendingGrace();

    // Messages still queued hold weak references; after this they find null and do nothing.
    masterReference.clear();
    stopTimer();
}

void LoudnessRenderer::measureTrackLoudness (const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                                             double intervalMs, Done onDone, Progress onProgress, bool listening)
{
    start (trackIds, startSeconds, endSeconds, intervalMs, std::move (onDone), std::move (onProgress),
           listening ? Kind::listening : Kind::loudness);
}

void LoudnessRenderer::measureTrackSpectrum (const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                                             Done onDone, Progress onProgress)
{
    // Refused before start(), so an oversized request neither queues nor displaces one that is
    // waiting.
    if (trackIds.size() > maxSpectrumTracks)
    {
        if (onDone != nullptr)
            onDone ("error: At most " + juce::String (maxSpectrumTracks) + " tracks can be measured in one spectrum call");

        return;
    }

    start (trackIds, startSeconds, endSeconds, 100.0, std::move (onDone), std::move (onProgress), Kind::spectrum);
}

void LoudnessRenderer::start (juce::StringArray trackIds, double startSeconds, double endSeconds, double intervalMs,
                              Done onDone, Progress onProgress, Kind kind)
{
    const auto listening = kind == Kind::listening;
    // Refers to the caller's onDone, so it may be used only until that callback is moved into the
    // pending request or the job.
    const auto answer = [&onDone] (const juce::var& result) { if (onDone != nullptr) onDone (result); };

    if (currentJob != nullptr || ! workers.empty())
    {
        // True when everything still in flight has been cancelled. Such a request is queued; one
        // that meets a live measurement is refused.
        const auto onlyStopping = currentJob == nullptr
            && std::all_of (workers.begin(), workers.end(), [] (const auto& w) { return w->cancelled; });

        if (! onlyStopping)
            return answer ("error: A loudness measurement is already running");

        // There is a single waiting place. The request that loses it is told so, and the newest
        // one takes over.
        if (auto replaced = std::exchange (pending, nullptr); replaced != nullptr && replaced->onDone != nullptr)
            replaced->onDone ("error: A newer loudness measurement replaced this one");

        pending = std::make_unique<PendingMeasurement>();
        pending->onDone = std::move (onDone);
        pending->deadlineMs = clock::nowMs() + pendingWaitMs;
        // The arguments are captured by value and go through start() again, so the checks below
        // are made against the session loaded at that time.
        pending->restart = [this, trackIds, startSeconds, endSeconds, intervalMs, onProgress, kind] (Done done)
        {
            start (trackIds, startSeconds, endSeconds, intervalMs, std::move (done), onProgress, kind);
        };

        // The timer enforces the waiting limit; cancelling the render has usually stopped it.
        if (! isTimerRunning())
            startTimer (watchdogMs);

        return;
    }

    if (engine.getEdit() == nullptr)
        return answer ("error: No edit loaded");

    purgeRetainedCaptures (false);

    // The length limit includes its end: 10 to 40 s is accepted, 10 to 40.5 s is not. The finite
    // checks are needed because comparisons with NaN are false and would let it through.
    if (listening && (trackIds.size() != 1 || ! std::isfinite (startSeconds) || ! std::isfinite (endSeconds)
                      || startSeconds < 0 || endSeconds - startSeconds > maxListeningSeconds))
        return answer ("error: Listening captures require one track and a finite range of at most 30 seconds");

    // Written as a negated comparison so that NaN is refused along with empty and reversed ranges.
    if (! (startSeconds < endSeconds))
        return answer ("error: There is no session content in that range to measure");

    auto job = prepareJob (trackIds, startSeconds, endSeconds, intervalMs, kind, onDone);

    // A null job means prepareJob() has already answered the request itself.
    if (job != nullptr)
        launch (std::move (job), std::move (onProgress));
}

std::unique_ptr<LoudnessRenderer::Job> LoudnessRenderer::prepareJob (const juce::StringArray& trackIds, double startSeconds,
                                                                     double endSeconds, double intervalMs, Kind kind,
                                                                     Done& onDone)
{
    const auto listening = kind == Kind::listening;
    auto& live = *engine.getEdit();
    auto job = std::make_unique<Job>();
    job->listening = listening;
    job->spectrum = kind == Kind::spectrum;
    // An interval of zero or less falls back to 500 ms.
    job->range = { startSeconds, endSeconds, intervalMs > 0 ? intervalMs : 500.0, loudnessBlockCount (startSeconds, endSeconds) };
    job->onDone = std::move (onDone);
    job->graceMs = copyReleaseGraceMs;

    // Destroys the job, and with it the copy, before calling back, so a callback that asks for a
    // new measurement does not meet the old copy.
    const auto fail = [&job] (const juce::String& text)
    {
        auto done = std::exchange (job->onDone, nullptr);
        job.reset();

        if (done != nullptr)
            done (text);

        return nullptr;
    };

    // The requested tracks of the live session decide how much of it the copy needs.
    bool wantsMaster = false;
    juce::Array<te::AudioTrack*> requested;

    for (const auto& id : trackIds)
    {
        if (id == masterId)
            wantsMaster = true;
        else
            for (auto* track : te::getAudioTracks (live))
                if (json::textOf (track->state[ids::ovAppTrackId]) == id)
                    requested.add (track);
    }

    // Plug-ins can hold settings that are not yet in the session tree; writing them back first
    // brings them into the copies made below.
    for (auto* plugin : te::getAllPlugins (live, true))
        plugin->flushPluginStateToValueTree();

    // An empty set stands for the whole session. It is used when the master is wanted, since its
    // sound depends on the full mix, and when no requested track was found.
    const auto needed = wantsMaster || requested.isEmpty() ? juce::BigInteger() : tracksNeededForMeasurement (live, requested);
    juce::ValueTree copyState;

    if (needed.isZero())
    {
        copyState = live.state.createCopy();
    }
    else
    {
        std::set<juce::uint64> keep;
        const auto all = te::getAllTracks (live);

        // The bits are positions in the list of all tracks; they are turned into item ids, and
        // tracks that are not audio tracks are passed over.
        for (int i = needed.findNextSetBit (0); i >= 0; i = needed.findNextSetBit (i + 1))
            if (dynamic_cast<te::AudioTrack*> (all[i]) != nullptr)
                keep.insert (all[i]->itemID.getRawID());

        copyState = copyStateKeepingTracks (live.state, keep);
    }

    // Taken from the full live state even when the copy keeps fewer tracks, because the capture's
    // state hash is computed from it.
    if (listening)
        job->editStateCopy = live.state.createCopy();

    // External plug-ins of the copy: blocked ones are refused before anything loads.
    const auto entries = loudness::externalPluginsIn (copyState);

    if (guard != nullptr)
        if (const auto blocked = guard->filterBlocked (entries); ! blocked.empty())
            return fail (diagnostics::measurementguard::describeMeasurementBlockedPlugins (blocked));

    if (! entries.empty())
        diagnostics::DiagnosticManager::getInstance().recordPluginAction (
            kind == Kind::spectrum ? "native.measurement.spectrum.loadCopy" : "native.measurement.loudness.loadCopy",
            diagnostics::measurementguard::makePluginListDetails (*diagnostics::measurementguard::pluginEntriesToVar (entries).getArray()));

    const auto guarded = guard != nullptr && ! entries.empty();
    auto& pluginManager = live.engine.getPluginManager();
    bool perPlugin = false;

    // The pedal is written before the copy is created, so a plug-in that crashes while loading has
    // already been named.
    if (guarded)
    {
        // Named one at a time only when no creation needs the message loop to run.
        perPlugin = loudness::allPluginsCreatableOffMessageThread (entries, pluginManager.knownPluginList,
                                                                   pluginManager.pluginFormatManager);
        guard->getStateFolder().createDirectory();
        guard->pedalPlugins = entries;
        guard->writePedal (perPlugin, nullptr, "load");
    }

    {
        std::optional<ScopedPluginCreationWatch> watch;

        // The pedal then narrows from the whole list to the plug-in being created. The entries are
        // captured by reference, which holds because the watch ends with this block.
        if (guarded && perPlugin)
            watch.emplace (pluginManager, [g = guard, &entries] (const juce::PluginDescription& description)
            {
                const auto entry = loudness::pluginEntryFor (description, entries);
                g->writePedal (true, &entry, "load");
            });

        job->renderCopy = te::Edit::createEdit ({ live.engine, copyState, te::ProjectItemID::createNewID(),
                                                  te::Edit::EditRole::forRendering, 0,
                                                  [file = live.getEditFile()] { return file; } });
    }

    // Loading is over: the pedal moves on to the render phase, or is removed when there is no copy
    // left to render.
    if (guarded)
    {
        if (job->renderCopy != nullptr)
            guard->writePedal (false, nullptr, "render");
        else
            guard->clearPedal();
    }

    if (job->renderCopy == nullptr)
        return fail ("error: Could not prepare a copy of the session to measure");

    // Handed over only once the copy exists; from here on, destroying the job takes the guarded
    // path in releaseCopy().
    if (guarded)
    {
        job->guard = guard;
        job->pluginManager = &pluginManager;
        job->pluginEntries = entries;
        job->perPlugin = perPlugin;
    }

    auto& copy = *job->renderCopy;
    // Brings the copy's mute and solo state up to date before isAudible() is asked for each track
    // below.
    copy.updateMuteSoloStatuses();
    bool masterTapped = false;
    // Length of the range in frames at the fixed render rate: 10 s gives 441000.
    const auto streamSamples = (juce::int64) std::llround ((endSeconds - startSeconds) * 44100.0);
    const auto captureSamples = listening ? streamSamples : 0;

    for (const auto& id : trackIds)
    {
        TrackTap entry { id };
        te::Track* track = nullptr;

        // Looked up afresh in the copy; the tracks found earlier belong to the live session and
        // must not receive a tap.
        if (id == masterId)
            track = copy.getMasterTrack();
        else
            for (auto* t : te::getAudioTracks (copy))
                if (json::textOf (t->state[ids::ovAppTrackId]) == id)
                    track = t;

        if (track != nullptr)
        {
            entry.found = true;
            entry.audible = id == masterId || track->isAudible();

            masterTapped = masterTapped || id == masterId;

            // Listed before the tap is inserted, so the measuring plug-in does not appear in the
            // reported chain.
            if (listening)
                for (auto* plugin : track->getAllPlugins())
                {
                    auto* row = new juce::DynamicObject();
                    row->setProperty ("id", plugin->state.getProperty (ids::ovAppInsertId));
                    row->setProperty ("type", plugin->getPluginType());
                    row->setProperty ("enabled", plugin->isEnabled());
                    job->processing.add (juce::var (row));
                }

            // At the end of the chain: after the track's own fader and pan (the
            // master's after its volume), so what it hears is what leaves the track.
            auto plugin = copy.getPluginCache().createNewPlugin (LoudnessTapPlugin::xmlTypeName, {});
            auto* tap = dynamic_cast<LoudnessTapPlugin*> (plugin.get());

            // Index -1 appends to the list. If the tap cannot be made or inserted, the entry keeps
            // a null tap, which the result builders check for.
            if (tap != nullptr && track->getPluginList().insertPlugin (plugin, -1) != nullptr)
            {
                tap->prepareMeasurement (startSeconds, 1.0f, job->range.blockCount, captureSamples,
                                         job->spectrum ? std::make_unique<TrackSpectrumAnalyser> (44100.0, streamSamples) : nullptr);
                entry.tap = tap;
            }
        }

        // Added even when the track was not found, so the taps keep the order and number of the
        // requested ids.
        job->taps.push_back (entry);
    }

    if (listening && (job->taps.empty() || ! job->taps.front().found))
        return fail ("error: Requested listening track does not exist");

    // A spectrum job has no mastering figures, so it never writes the mix.
    job->renderToFile = masterTapped && ! job->spectrum;
    return job;
}

void LoudnessRenderer::launch (std::unique_ptr<Job> job, Progress onProgress)
{
    job->onProgress = std::move (onProgress);
    auto& copy = *job->renderCopy;
    juce::Array<te::AudioTrack*> tapped;
    bool masterTapped = false;

    for (const auto& entry : job->taps)
        if (entry.found)
        {
            if (entry.trackId == masterId)
                masterTapped = true;
            else
                for (auto* t : te::getAudioTracks (copy))
                    if (json::textOf (t->state[ids::ovAppTrackId]) == entry.trackId)
                        tapped.addIfNotAlreadyThere (t);
        }

    te::Renderer::Parameters params (copy);
    // Worked out again for the copy, because track positions there can differ from the live
    // session once tracks were left out. Empty again means the whole session.
    params.tracksToDo = masterTapped ? juce::BigInteger() : tracksNeededForMeasurement (copy, tapped);
    // With no destination file the render serves just to feed the taps, which is enough unless the
    // master's mix has to be measured.
    params.destFile = job->renderToFile ? job->renderFile.getFile() : juce::File();
    params.audioFormat = &job->format;
    params.bitDepth = 32;
    params.sampleRateForAudio = 44100.0;
    params.time = { te::TimePosition::fromSeconds (job->range.startSeconds), te::TimePosition::fromSeconds (job->range.endSeconds) };
    params.usePlugins = true;
    // A request for ordinary tracks leaves the master chain out of the render.
    params.useMasterPlugins = masterTapped;
    params.checkNodesForAudio = false;
    params.endAllowance = 0;

    // Numbers this render. Its completion message carries the number, so one that arrives after a
    // cancel or a newer render is recognised and ignored.
    const auto renderGeneration = ++generation;
    currentJob = std::move (job);
    jobStartMs = clock::nowMs();
    startTimer (watchdogMs);

    currentJob->renderHandle = te::EditRenderer::render (params,
        [weak = juce::WeakReference<LoudnessRenderer> (this), renderGeneration] (const te::RenderOutcome& outcome)
    {
        // Moves the completion to the message thread, where the weak reference is checked, since
        // this object may be gone by the time the message runs.
        juce::MessageManager::callAsync ([weak, renderGeneration, ok = outcome.ok, error = outcome.error]
        {
            if (weak != nullptr)
                weak->onRenderFinished (renderGeneration, ok, error);
        });
    });
}

void LoudnessRenderer::onRenderFinished (int renderGeneration, bool success, const juce::String& error)
{
    if (currentJob == nullptr || renderGeneration != generation)
        return;

    stopTimer();

    // Gives the last progress value after a successful render, as the timer may not have ticked
    // since it changed.
    if (success)
        reportProgress();

    // The job leaves currentJob here, but its worker keeps the renderer busy, so start() goes on
    // turning new requests away.
    launchWorker (std::move (currentJob), success, error, false);
}

void LoudnessRenderer::launchWorker (std::unique_ptr<Job> job, bool success, const juce::String& error, bool cancelled)
{
    auto worker = std::make_unique<RenderWorker>();
    // The list owns the worker; this pointer stays valid for the thread because a worker is
    // destroyed only after it has been joined, and is let go undestroyed if it is abandoned at
    // shutdown.
    auto* raw = worker.get();
    worker->job = std::move (job);
    worker->success = success;
    worker->error = error;
    worker->cancelled = cancelled;
    auto handle = std::move (worker->job->renderHandle);
    workers.push_back (std::move (worker));

    auto body = [raw, handle, release = releaseHandle, weak = juce::WeakReference<LoudnessRenderer> (this)] () mutable
    {
        const ScopedFlushDenormals noDenormals;   // the results' analysis is audio arithmetic
        // May wait for the render thread: a render stuck in a plug-in keeps this thread here.
        release (handle);
        handle.reset();

        // A failed or cancelled render has nothing to analyse, so the worker then just lets go of
        // the handle and reports back.
        if (raw->success)
            raw->job->finishResults();

        // Nothing in the job is touched by this thread after this point; the message below carries
        // the pointer alone.
        raw->done.store (true);
        juce::MessageManager::callAsync ([weak, raw]
        {
            if (weak != nullptr)
                weak->deliverWorkerResult (raw);
        });
    };

    try
    {
        raw->thread = std::thread (std::move (body));
    }
    catch (const std::system_error&)
    {
        // Without a thread the job still ends with exactly one answer.
        raw->success = false;
        raw->error = "Rendering failed";
        raw->done.store (true);
        juce::MessageManager::callAsync ([weak = juce::WeakReference<LoudnessRenderer> (this), raw]
        {
            if (weak != nullptr)
                weak->deliverWorkerResult (raw);
        });
    }
}

void LoudnessRenderer::deliverWorkerResult (RenderWorker* raw)
{
    // The address is compared with the list before it is followed, since the worker may already
    // have been removed.
    const auto found = std::find_if (workers.begin(), workers.end(), [raw] (const auto& w) { return w.get() == raw; });

    if (found == workers.end() || ! raw->done.load())
        return;

    auto worker = std::move (*found);
    workers.erase (found);

    // Not joinable when the thread could not be started; joining it would then throw.
    if (worker->thread.joinable())
        worker->thread.join();

    auto job = std::move (worker->job);

    // cancel() or the timeout has already answered. The job is destroyed here, on the message
    // thread, and the waiting request can start.
    if (worker->cancelled || job->onDone == nullptr)
    {
        job.reset();
        return startPendingRequest();
    }

    const auto result = worker->success ? job->buildResult()
                                        : juce::var ("error: " + (worker->error.isNotEmpty() ? worker->error : juce::String ("Rendering failed")));

    if (worker->success && job->listening && ! result.isString())
    {
        // Ownership of the file passes from the job to the retained list, which deletes it by age
        // or number.
        job->captureKept = true;
        retainedCaptures.push_back ({ json::textOf (result["filePath"]), clock::nowMs() });
        purgeRetainedCaptures (false);
        startTimer (retentionTickMs);
    }

    auto done = std::exchange (job->onDone, nullptr);
    // The copy is destroyed before the callback runs, so the callback may start a new measurement.
    // In that case the waiting request below stays queued.
    job.reset();
    done (result);
    startPendingRequest();
}

void LoudnessRenderer::startPendingRequest()
{
    if (pending == nullptr || currentJob != nullptr || ! workers.empty())
        return;

    // Taken out first, because restarting goes through start(), which uses the same waiting place.
    auto request = std::exchange (pending, nullptr);
    request->restart (std::move (request->onDone));
}

void LoudnessRenderer::reportProgress()
{
    if (currentJob == nullptr || currentJob->renderHandle == nullptr || currentJob->onProgress == nullptr)
        return;

    const auto p = juce::jlimit (0.0, 1.0, (double) currentJob->renderHandle->progress.load());

    // Progress only moves forward: after 0.4, a reading of 0.3 is not reported.
    if (p > currentJob->lastProgress)
    {
        currentJob->lastProgress = p;
        currentJob->onProgress (p);
    }
}

void LoudnessRenderer::purgeRetainedCaptures (bool all)
{
    const auto now = clock::nowMs();

    // Captures are added at the back, so the front is the oldest and the loop can stop at the
    // first one worth keeping. A seventeenth capture pushes out the first whatever its age.
    while (! retainedCaptures.empty())
    {
        const auto& first = retainedCaptures.front();

        if (! all && retainedCaptures.size() <= maxRetainedCaptures && now - first.createdMs <= maxCaptureAgeMs)
            break;

        juce::File (first.filePath).deleteFile();
        retainedCaptures.erase (retainedCaptures.begin());
    }
}

void LoudnessRenderer::timerCallback()
{
    if (currentJob != nullptr)
    {
        reportProgress();

        if (timeoutSeconds <= (clock::nowMs() - jobStartMs) / 1000.0)
        {
            stopTimer();
            // Taken before cancel(), which then finds no callback for this job, so the caller
            // hears of the timeout and not of a cancellation.
            auto done = std::exchange (currentJob->onDone, nullptr);
            cancel (false);

            if (done != nullptr)
                done ("error: Loudness measurement timed out after " + juce::String ((juce::int64) timeoutSeconds)
                      + " s; the session could not be rendered");
        }

        return;
    }

    purgeRetainedCaptures (false);

    if (pending != nullptr && pending->deadlineMs <= clock::nowMs())
    {
        auto dropped = std::exchange (pending, nullptr);

        if (dropped->onDone != nullptr)
            dropped->onDone ("error: The previous loudness measurement is still stopping; try again in a moment");
    }

    // Kept running while captures have to age or a request is waiting; without either there is
    // nothing left to check.
    if (retainedCaptures.empty() && pending == nullptr)
        stopTimer();
}

void LoudnessRenderer::cancel (bool purgeCaptures)
{
    if (purgeCaptures)
        purgeRetainedCaptures (true);

    // Callbacks are gathered and called at the very end, once the state is settled, because one of
    // them may start a new measurement.
    std::vector<Done> notify;

    if (currentJob != nullptr)
    {
        // Makes the completion message of the render being stopped out of date, so
        // onRenderFinished() ignores it.
        ++generation;
        stopTimer();
        notify.push_back (std::exchange (currentJob->onDone, nullptr));
        // Two flags are needed: this one stops the analysis on the worker, the handle's flag below
        // asks the render itself to stop.
        currentJob->cancelled = true;

        if (currentJob->renderHandle != nullptr)
            currentJob->renderHandle->hasBeenCancelled = true;

        // The handle may take a while to let go, so the stopping job goes to a worker marked as
        // cancelled and is destroyed on delivery.
        launchWorker (std::move (currentJob), false, {}, true);
    }

    for (auto& worker : workers)
    {
        // Skips the worker just added above as well as those cancelled earlier, whose callbacks
        // have been taken already.
        if (worker->cancelled)
            continue;

        worker->cancelled = true;
        worker->job->cancelled = true;
        notify.push_back (std::exchange (worker->job->onDone, nullptr));
    }

    if (auto dropped = std::exchange (pending, nullptr))
        notify.push_back (std::move (dropped->onDone));

    for (auto& done : notify)
        if (done != nullptr)
            done (cancelledText);
}

} // namespace ostrevane::render
