/*
 * Renders the edit offline to WAV files, one render at a time: the full mix, a list of tracks in
 * turn, or a range of one track. A request passes admit, fills renderer parameters and goes to
 * startRender; the outcome is posted to the message thread, a worker thread releases the
 * renderer's handle, and only once that worker has finished does the request's own callback run.
 * Members are used without a lock on the message thread, while the render and worker threads work
 * on captured copies. renderGeneration tells late callbacks that their render was cancelled, and
 * the engine stays held from startRender until the worker is done or a queued bounce takes over.
 */
#include "render/BounceManager.h"
#include "base/RegularAudioFile.h"

#include "base/MonotonicClock.h"
#include "engine/EngineManager.h"
#include "engine/EngineHolds.h"
#include "render/BounceFormat.h"
#include "render/RenderTails.h"
#include "render/TempRenders.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/playback/TransportControl.h"

#include <cmath>
#include <iostream>
#include <system_error>

namespace ostrevane::render
{
using engine::EngineHolds, engine::EngineManager;

namespace
{
    const char* const cancelledText = "Bounce cancelled";
    const char* const replacingText = "The session is being replaced; try again in a moment";
    const char* const stoppingText = "The cancelled bounce is still stopping; try again in a moment";
    const char* const busyInProgressText = "A bounce is already in progress";

    /** A folder that exists (or could be made) and can be written. */
    bool isUsableFolder (const juce::File& folder)
    {
        // An existing folder is only tested; a missing one is created by the test itself, so
        // asking about a path can leave a new folder behind.
        if (folder.isDirectory())
            return folder.hasWriteAccess();

        return folder.createDirectory().wasOk() && folder.isDirectory() && folder.hasWriteAccess();
    }

    // Length taken from the file as written: 441000 samples at 44100 Hz give 10.0 s. The fallback
    // is returned when no reader can open the file or its rate is not positive, which also keeps
    // the division from a zero rate.
    double fileDurationSeconds (const juce::File& file, double fallback)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();

        if (auto reader = files::createReaderForRegularFile (formats, file); reader != nullptr && reader->sampleRate > 0)
            return (double) reader->lengthInSamples / reader->sampleRate;

        return fallback;
    }
} // namespace

BounceManager::BounceManager (EngineManager& engineManager) : engine (engineManager)
{
    // These three steps are kept as replaceable functions. Each render copies the ones it needs
    // into its callbacks, so a change takes effect with the next render and not the one under way.
    releaseHandle = [] (std::shared_ptr<te::EditRenderer::Handle>& handle) { handle.reset(); };
    startThread = [] (std::function<void()> body) { return std::thread (std::move (body)); };
    replaceRenderedFile = renameOver;
}

BounceManager::~BounceManager()
{
    // Set before the reap, so that neither cancel nor resumeEngineAfterRender brings playback back
    // while the manager is going away.
    destroying = true;

    // The reap can time out with the thread still running. Destroying a joinable std::thread
    // terminates the process, so it has to be detached.
    if (! reapCancelledWorker() && worker.joinable())
        worker.detach();   // it ends by itself; its message then finds no manager

    // Callbacks still waiting in the message queue or on a timer hold weak references; clearing
    // here makes them null while the members are still alive.
    masterReference.clear();
}

juce::var BounceManager::makeBounceError (const juce::String& text)
{
    // juce::var takes a reference to the object and counts it, so nothing here deletes it.
    auto* result = new juce::DynamicObject();
    result->setProperty ("success", false);
    result->setProperty ("error", text);
    return juce::var (result);
}

// Empties the stored callback before calling it, so a completion is answered at most once and an
// empty one is ignored. The callback may itself start a bounce that fills the same member, which
// would be lost if the member were cleared afterwards.
void BounceManager::answer (Completion& completion, const juce::var& result)
{
    if (auto done = std::exchange (completion, nullptr))
        done (result);
}

//==============================================================================
juce::String BounceManager::busyText() const
{
    // A cancelled bounce whose worker has not finished gets its own text, since it ends without
    // further action from the caller.
    return workerRunning && cancelledStopping ? stoppingText : busyInProgressText;
}

// No value means the request may go on. The deadline is set by noteSessionReplacement and passes
// by itself.
std::optional<juce::String> BounceManager::admissionRefusal() const
{
    if (engine.getEdit() == nullptr)
        return juce::String ("No edit loaded");

    if (clock::nowMs() < replacementDeadlineMs)
        return juce::String (replacingText);

    return std::nullopt;
}

// True leaves onDone with the caller, who goes on. False means onDone was already answered or
// moved into the queue, so the caller must return without using it. The retry calls the same entry
// point again, so a queued request goes through these checks a second time.
bool BounceManager::admit (Retry retry, Completion& onDone)
{
    if (const auto refusal = admissionRefusal())
    {
        answer (onDone, makeBounceError (*refusal));
        return false;
    }

    // tracksJob is tested as well because it keeps the place between two tracks, for instance
    // during the onProgress call, when no worker is running.
    if (! isRendering() && ! workerRunning && tracksJob == nullptr)
        return true;

    const auto text = busyText();

    if (! queueBehindCancelledReap (std::move (retry), onDone))
        answer (onDone, makeBounceError (text));

    return false;
}

bool BounceManager::queueBehindCancelledReap (Retry retry, Completion& onDone)
{
    // Only a cancelled render that is still stopping is worth waiting for; a live one is refused.
    // During a reap nothing is queued, because the reap dispatches messages and its caller counts
    // on no new bounce starting behind it.
    if (! workerRunning || ! cancelledStopping || isRendering() || tracksJob != nullptr || reapDepth > 0)
        return false;

    // There is one waiting place, so the newest request takes it and the older one is answered
    // with an error.
    answer (queuedOnDone, makeBounceError ("A newer bounce replaced this one"));

    queuedRequest = std::move (retry);
    queuedOnDone = std::move (onDone);
    // Ties the timer below to this request. If A queues as 1 and B replaces it as 2, A's timer
    // finds 2 and leaves B alone.
    const auto generation = ++queueGeneration;

    juce::Timer::callAfterDelay ((int) limits.reapWaitMs, [weak = juce::WeakReference<BounceManager> (this), generation]
    {
        // The request may have started, been replaced or been cancelled in the meantime. The first
        // two advance queueGeneration, a cancel empties queuedOnDone.
        if (weak == nullptr || weak->queueGeneration != generation || weak->queuedOnDone == nullptr)
            return;

        weak->queuedRequest = nullptr;
        answer (weak->queuedOnDone, makeBounceError (weak->busyText()));
    });

    return true;
}

//==============================================================================
void BounceManager::bounceMixAsync (const BounceRequest& request, Completion onDone)
{
    // The request is captured by value because the caller's reference may be gone when the retry
    // runs. The plain this pointer is enough, as the retry is stored only in queuedRequest, a
    // member of this manager.
    auto retry = [this, request] (Completion done) { bounceMixAsync (request, std::move (done)); };

    if (! admit (std::move (retry), onDone))
        return;

    if (const auto refusal = checkExportFormat (request.format); refusal.isNotEmpty())
        return answer (onDone, makeBounceError (refusal));

    auto& edit = *engine.getEdit();
    // Each bound falls back separately: a start of zero or less means 0 s, an end of zero or less
    // means the edit's length. Ticks 0 and 0 therefore render the whole edit.
    const auto start = request.startTicks <= 0 ? 0.0 : engine.ticksToTime (request.startTicks);
    const auto end = request.endTicks <= 0 ? edit.getLength().inSeconds() : engine.ticksToTime (request.endTicks);

    // A reversed range has no defined render: refused before any file exists. An empty
    // one (an edit without clips) still renders its tail.
    if (end < start || std::isnan (end - start))
        return answer (onDone, makeBounceError ("Invalid bounce range"));

    const auto renders = temprender::rendersFolder();
    temprender::deletePendingRenders (temprender::pendingDeletions(), renders);

    // A relative path is treated like an empty one and goes to the renders folder, so the result
    // never depends on the working directory.
    auto folder = request.outputDirectory.isNotEmpty() && juce::File::isAbsolutePath (request.outputDirectory) ? juce::File (request.outputDirectory) : renders;

    // A requested folder that cannot be written does not fail the bounce: the audio goes to the
    // renders folder, and the reply's filePath tells where it ended up.
    if (! isUsableFolder (folder))
    {
        folder = renders;

        if (! isUsableFolder (folder))
            return answer (onDone, makeBounceError ("No writable folder is available for the bounced audio"));
    }

    te::Renderer::Parameters params (edit);
    params.destFile = temprender::mixRenderFile (folder, juce::Time::currentTimeMillis());
    params.audioFormat = &wavFormat;
    params.time = te::TimeRange (te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end));
    // Values below 1 count as not given and become 44100 Hz and 24 bits.
    params.sampleRateForAudio = request.sampleRate < 1 ? 44100 : request.sampleRate;
    params.bitDepth = request.bitDepth < 1 ? 24 : request.bitDepth;
    params.usePlugins = true;
    params.useMasterPlugins = true;
    params.endAllowance = computeRenderTail (edit, request.tailSeconds);
    applyEffectTail (edit, params);

    // An empty range is all tail: what it renders is the master's tail, silence when
    // the edit holds nothing, never a refusal for having no sound.
    if (end == start)
        params.checkNodesForAudio = false;

    // Read after applyEffectTail has worked on params and before params is moved into startRender.
    // A range from 4 s to 14 s with an allowance of 5 s gives 15 s, used for progress and as the
    // fallback duration.
    const auto expected = std::max (0.0, end - start) + params.endAllowance;
    const auto output = params.destFile;
    const auto rate = params.sampleRateForAudio;
    const auto bits = params.bitDepth;

    // Stored in a member and not in the render callback, so that cancel can answer it at once
    // while the render is still stopping.
    pendingOnDone = std::move (onDone);
    mixProgressActive = true;
    mixTotalSeconds = expected;

    startRender (std::move (params), request.normalize,
                 [weak = juce::WeakReference<BounceManager> (this), output, rate, bits, expected] (bool ok, const juce::String& error)
    {
        if (weak == nullptr)
            return;

        weak->mixProgressActive = false;
        weak->mixTotalSeconds = 0;
        auto done = std::exchange (weak->pendingOnDone, nullptr);

        if (done == nullptr)
            return;   // a cancel answered it already

        // A render that reports success without leaving a file counts as failed.
        const auto success = ok && output.existsAsFile();
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", success);
        result->setProperty ("filePath", output.getFullPathName());
        result->setProperty ("sampleRate", rate);
        result->setProperty ("bitDepth", bits);
        // On success the duration is measured from the file; the expected length stands in when
        // the file cannot be read or the render failed.
        result->setProperty ("durationSec", success ? fileDurationSeconds (output, expected) : expected);

        if (success)
            result->setProperty ("fileSizeBytes", output.getSize());
        else
            result->setProperty ("error", error.isNotEmpty() ? error : juce::String ("Rendering failed"));

        done (juce::var (result));
    });
}

//==============================================================================
struct BounceManager::TracksBounceJob
{
    // State of one run over several tracks, shared by the callbacks of its renders. Comparing it
    // with tracksJob tells a callback whether its run is still the current one.
    double startTicks = 0, endTicks = 0;
    int sampleRate = 44100, bitDepth = 24;
    double tailSeconds = 5.0;
    bool normalize = false, includeMasterEffects = true, bakeInAuxSends = false, includeTrackEffects = true;
    juce::String format { "wav" };
    juce::File outputDirectory;
    juce::StringArray targetTrackIds;
    // nextIndex is a position among all audio tracks, doneCount counts tracks rendered or failed.
    // With three tracks of which the second is skipped, the run ends with nextIndex 3 and
    // doneCount 2.
    int nextIndex = 0, doneCount = 0, totalCount = 0;
    juce::String currentTrackName;
    juce::Array<juce::var> results;
    Completion onDone;
    TracksProgress onProgress;
};

// Finds the first free name: "Bass.wav", then "Bass (1).wav", then "Bass (2).wav". It does not
// create the file, so the name is taken only once the render has written it; this works for tracks
// of the same name because they are rendered one after the other.
juce::File makeUniqueRenderFile (const juce::File& folder, const juce::String& base, const juce::String& format)
{
    const auto extension = format.isNotEmpty() ? "." + format : juce::String();
    auto candidate = folder.getChildFile (base + extension);

    for (int n = 1; candidate.exists(); ++n)
        candidate = folder.getChildFile (base + " (" + juce::String (n) + ")" + extension);

    return candidate;
}

// Decides both the total and which tracks the loop renders, so progress and work agree. An empty
// target list selects all tracks. A track without clips counts only when it is a bus fed with
// content and sends are not baked into the sending tracks.
bool BounceManager::countsForTracksJob (const TracksBounceJob& job, te::AudioTrack& track)
{
    if (! job.targetTrackIds.isEmpty() && ! job.targetTrackIds.contains (engine.getAppTrackId (track)))
        return false;

    return track.getNumClips() > 0 || (! job.bakeInAuxSends && isFedBusWithContent (*engine.getEdit(), track));
}

void BounceManager::bounceTracksAsync (const BounceRequest& request, Completion onDone, TracksProgress onProgress)
{
    auto retry = [this, request, onProgress] (Completion done) { bounceTracksAsync (request, std::move (done), onProgress); };

    if (! admit (std::move (retry), onDone))
        return;

    if (const auto refusal = checkExportFormat (request.format); refusal.isNotEmpty())
        return answer (onDone, makeBounceError (refusal));

    auto& edit = *engine.getEdit();
    // Shared ownership keeps the job alive in pending render callbacks even after cancel has
    // dropped tracksJob.
    auto job = std::make_shared<TracksBounceJob>();
    job->startTicks = request.startTicks;
    job->endTicks = request.endTicks;
    job->sampleRate = request.sampleRate < 1 ? 44100 : request.sampleRate;
    job->bitDepth = request.bitDepth < 1 ? 24 : request.bitDepth;
    job->tailSeconds = computeRenderTail (edit, request.tailSeconds);
    job->normalize = request.normalize;
    job->includeMasterEffects = request.includeMasterEffects;
    job->bakeInAuxSends = request.bakeInAuxSends;
    job->includeTrackEffects = request.includeTrackEffects;
    job->outputDirectory = request.outputDirectory.isNotEmpty() && juce::File::isAbsolutePath (request.outputDirectory)
                               ? juce::File (request.outputDirectory) : juce::File::getSpecialLocation (juce::File::tempDirectory);
    job->outputDirectory.createDirectory();
    job->onDone = std::move (onDone);
    job->onProgress = std::move (onProgress);

    // Ids come as one comma-separated string and are trimmed, so "3, 7" selects "3" and "7".
    if (request.targetTrackIds.isNotEmpty())
        for (auto& piece : juce::StringArray::fromTokens (request.targetTrackIds, ",", {}))
            job->targetTrackIds.add (piece.trim());

    for (auto* track : te::getAudioTracks (edit))
        if (countsForTracksJob (*job, *track))
            ++job->totalCount;

    // Must be set before the first call: startNextTrackRender ends a job that is not the current
    // one.
    tracksJob = job;
    startNextTrackRender (job);
}

// Starts at most one render and returns; that render's callback calls it again for the next track.
// Tracks that fail before rendering are recorded and the loop moves on, and when the list is used
// up the job is finished.
void BounceManager::startNextTrackRender (std::shared_ptr<TracksBounceJob> job)
{
    auto* edit = engine.getEdit();

    // Without an edit, the tracks rendered so far are still reported.
    if (job != tracksJob || edit == nullptr)
        return finishTracksJob (job);

    const auto audioTracks = te::getAudioTracks (*edit);

    while (job->nextIndex < audioTracks.size())
    {
        const auto position = job->nextIndex++;
        auto& track = *audioTracks[position];

        if (! countsForTracksJob (*job, track))
            continue;

        // The whole edit is used only when neither bound is positive. If one is, both are
        // converted from ticks, unlike the mix, which defaults each bound separately.
        const auto useWholeEdit = job->startTicks <= 0 && job->endTicks <= 0;
        const auto start = useWholeEdit ? 0.0 : engine.ticksToTime (job->startTicks);
        const auto end = useWholeEdit ? edit->getLength().inSeconds() : engine.ticksToTime (job->endTicks);
        const auto appId = engine.getAppTrackId (track);
        const auto name = track.getName();

        // Counts the track as done too, so progress still reaches the total when some tracks fail.
        auto failTrack = [&] (const juce::String& error)
        {
            job->results.add (juce::var (new juce::DynamicObject()));
            auto* result = job->results.getReference (job->results.size() - 1).getDynamicObject();
            result->setProperty ("trackId", appId);
            result->setProperty ("name", name);
            result->setProperty ("success", false);
            result->setProperty ("error", error);
            ++job->doneCount;
        };

        // position counts audio tracks only, while the bits in tracksToDo are numbered by
        // findTrackIndex. The two must not be swapped.
        const auto index = findTrackIndex (*edit, track);

        if (index < 0)
        {
            failTrack ("Track is not in the Edit's track list");
            continue;
        }

        // An empty or reversed range has no defined render: that track fails, the next follows.
        if (! (end > start))
        {
            failTrack ("Invalid bounce range");
            continue;
        }

        auto base = juce::File::createLegalFileName (name).trim();

        // A name may have no character that is legal in a file name. The third audio track,
        // position 2, then becomes "Track 3".
        if (base.isEmpty())
            base = "Track " + juce::String (position + 1);

        te::Renderer::Parameters params (*edit);
        params.destFile = makeUniqueRenderFile (job->outputDirectory, base, "wav");
        params.audioFormat = &wavFormat;
        params.time = te::TimeRange (te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end));
        params.sampleRateForAudio = job->sampleRate;
        params.bitDepth = job->bitDepth;
        params.usePlugins = job->includeTrackEffects;
        params.useMasterPlugins = job->includeMasterEffects;
        params.endAllowance = job->tailSeconds;
        applyEffectTail (*edit, params);
        params.tracksToDo = makeTrackRenderSet (*edit, track, job->bakeInAuxSends);

        // A bus without clips has no sound of its own, so the tracks feeding it join the render
        // set and are also marked in sourceOnlyTracks.
        if (track.getNumClips() == 0)
            for (auto* feeder : collectFeedingTracks (*edit, track))
                if (const auto f = findTrackIndex (*edit, *feeder); f >= 0)
                {
                    params.tracksToDo.setBit (f);
                    params.sourceOnlyTracks.setBit (f);
                }

        addSidechainSources (*edit, params);

        job->currentTrackName = name;

        // Reported before the render starts, so the third of four tracks announces 2 of 4. The
        // lower limit of 1 keeps the total usable as a divisor.
        if (job->onProgress != nullptr)
            job->onProgress (job->doneCount, juce::jmax (1, job->totalCount), name);

        const auto file = params.destFile;
        startRender (std::move (params), job->normalize,
                     [weak = juce::WeakReference<BounceManager> (this), job, file, appId, name] (bool ok, const juce::String& error)
        {
            // After a cancel the job has been answered already, and going on would start renders
            // nobody is waiting for.
            if (weak == nullptr || job != weak->tracksJob)
                return;

            ++job->doneCount;
            const auto success = ok && file.existsAsFile();
            auto* result = new juce::DynamicObject();
            result->setProperty ("trackId", appId);
            result->setProperty ("name", name);
            result->setProperty ("success", success);

            if (success)
            {
                result->setProperty ("filePath", file.getFullPathName());
                result->setProperty ("fileName", file.getFileName());
                result->setProperty ("fileSizeBytes", file.getSize());
                result->setProperty ("contentType", "audio/wav");
            }
            else
            {
                std::cerr << "[BounceManager] bounce.tracks: '" << name << "' failed: "
                          << (error.isNotEmpty() ? error : juce::String ("no file produced")) << std::endl;
                result->setProperty ("error", error.isNotEmpty() ? error : "Rendering failed for track " + name);
            }

            job->results.add (juce::var (result));
            // The finished worker has been cleared away before this callback runs, so the next
            // render can start from here. A failed track does not stop the run.
            weak->startNextTrackRender (job);
        });
        return;
    }

    finishTracksJob (job);
}

// The reply has no overall success value: each entry in tracks carries its own, and the list is
// empty when no track qualified. tracksJob is cleared before answering, so the callback can start
// a new bounce straight away.
void BounceManager::finishTracksJob (std::shared_ptr<TracksBounceJob> job)
{
    if (job == tracksJob)
        tracksJob = nullptr;

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("tracks", job->results);
    reply->setProperty ("outputDirectory", job->outputDirectory.getFullPathName());
    reply->setProperty ("sampleRate", job->sampleRate);
    reply->setProperty ("bitDepth", job->bitDepth);
    answer (job->onDone, juce::var (reply));
}

void BounceManager::bounceTrackRegionAsync (const BounceRequest& request, Completion onDone)
{
    auto retry = [this, request] (Completion done) { bounceTrackRegionAsync (request, std::move (done)); };

    if (! admit (std::move (retry), onDone))
        return;

    auto& edit = *engine.getEdit();
    const auto start = engine.ticksToTime (request.startTicks);
    const auto end = engine.ticksToTime (request.endTicks);

    // Written as a negation so that a NaN bound, which compares false, is refused along with empty
    // and reversed ranges. There is no whole-edit default here.
    if (! (end > start))
        return answer (onDone, makeBounceError ("Invalid bounce range"));

    auto* wanted = engine.findTrackById (request.trackId);
    te::AudioTrack* track = nullptr;
    int regionNumber = -1;
    const auto audioTracks = te::getAudioTracks (edit);

    // The id may be one that findTrackById knows or the track's raw item id. The first match wins,
    // and its position is used only in the file name.
    for (int i = 0; i < audioTracks.size() && track == nullptr; ++i)
        if (audioTracks[i] == wanted || juce::String (audioTracks[i]->itemID.getRawID()) == request.trackId)
            track = audioTracks[i], regionNumber = i;

    if (track == nullptr || findTrackIndex (edit, *track) < 0)
        return answer (onDone, makeBounceError ("Track not found: " + request.trackId));

    const auto renders = temprender::rendersFolder();

    if (! renders.isDirectory() && ! renders.createDirectory().wasOk())
        return answer (onDone, makeBounceError ("No writable folder is available for the rendered region"));

    te::Renderer::Parameters params (edit);
    params.destFile = renders.getChildFile ("ostrevane_bounce_region_" + juce::String (regionNumber) + "_"
                                            + juce::String (juce::Time::currentTimeMillis()) + ".wav");
    params.audioFormat = &wavFormat;
    params.time = te::TimeRange (te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end));
    params.sampleRateForAudio = request.sampleRate < 1 ? 44100 : request.sampleRate;
    params.bitDepth = request.bitDepth < 1 ? 24 : request.bitDepth;
    params.usePlugins = request.includeTrackEffects;
    params.useMasterPlugins = request.includeMasterEffects;
    params.endAllowance = computeRenderTail (edit, 5.0);
    applyEffectTail (edit, params);
    params.tracksToDo = makeTrackRenderSet (edit, *track, false);
    addSidechainSources (edit, params);

    const auto expected = end - start + params.endAllowance;
    const auto file = params.destFile;
    const auto name = track->getName();
    // The mix progress fields stay unset for a region, so mixProgress reports nothing while it
    // renders.
    pendingOnDone = std::move (onDone);

    startRender (std::move (params), request.normalize,
                 [weak = juce::WeakReference<BounceManager> (this), file, name, expected] (bool ok, const juce::String& error)
    {
        if (weak == nullptr)
            return;

        auto done = std::exchange (weak->pendingOnDone, nullptr);

        if (done == nullptr)
            return;

        if (! (ok && file.existsAsFile()))
            return done (makeBounceError (error.isNotEmpty() ? error : "Rendering failed for track " + name));

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("filePath", file.getFullPathName());
        result->setProperty ("fileSizeBytes", file.getSize());
        result->setProperty ("contentType", "audio/wav");
        // This is the computed length, range plus tail, and not one measured from the file as for
        // the mix.
        result->setProperty ("durationSec", expected);
        done (juce::var (result));
    });
}

//==============================================================================
void BounceManager::startRender (te::Renderer::Parameters params, bool normalize, RenderDone done)
{
    // Stops playback and takes the engine before the render begins. The hold is given back when
    // the worker has finished, or by the queued bounce that follows it, never directly by the
    // render's outcome.
    te::TransportControl::stopAllTransports (engine.getEngine(), false, true);
    engine.getHolds().hold (EngineHolds::bounce);
    // Callbacks carry this number and compare it on the message thread. If a render starts as 7
    // and is cancelled, the member becomes 8 and everything still pending for 7 returns without
    // acting.
    const auto generation = ++renderGeneration;
    const auto destination = params.destFile;

    // The render's graph may be built twice (the second time at a larger block size):
    // each build gets a turn of the message loop of its own.
    renderHandle = te::EditRenderer::renderInTurns (std::move (params),
        [weak = juce::WeakReference<BounceManager> (this), generation, done, normalize, destination,
         replace = replaceRenderedFile] (const te::RenderOutcome& outcome)
    {
        // Up to the posted message only captured copies are used; the weak reference is passed
        // along and not followed on this thread.
        auto ok = outcome.ok;
        auto error = outcome.error;

        // Normalised on the renderer's thread: the whole file is read and written here.
        if (ok && normalize && destination != juce::File() && destination.existsAsFile()
            && ! normaliseRenderedFile (destination, replace))
        {
            ok = false;
            error = "Failed to normalize rendered file";
        }

        juce::MessageManager::callAsync ([weak, generation, done, ok, error]
        {
            if (weak == nullptr || generation != weak->renderGeneration)
                return;

            // The caller is not told yet. The handle is released on the worker first, so that when
            // done runs the engine is free and the next track can start.
            const auto started = weak->startRenderWorker (generation, [weak, generation, done, ok, error]
            {
                // Tested again because a cancel can arrive while the worker is still waiting for
                // the handle.
                if (weak == nullptr || generation != weak->renderGeneration)
                    return;

                weak->engine.ensurePlaybackContext();
                done (ok, error);
            });

            // Without a thread nobody would run the continuation, so the failure is reported here.
            if (! started)
                done (false, "Rendering failed");
        });
    });
}

// Hands the renderer's handle to a thread, because releasing it may block and would freeze the
// message loop. The continuation runs later from onRenderWorkerFinished; cancel passes none. False
// means no thread started and the worker state and engine hold have been undone.
bool BounceManager::startRenderWorker (int generation, std::function<void()> continuation)
{
    // This leaves renderHandle empty, so the progress queries report nothing and a cancel from now
    // on takes the branch for a running worker.
    auto handle = std::move (renderHandle);
    workerRunning = true;
    cancelledStopping = false;
    workerGeneration = generation;
    workerContinuation = std::move (continuation);
    // A fresh shared flag for each worker, so a detached thread can still write to it after the
    // manager is gone.
    workerDone = std::make_shared<std::atomic<bool>> (false);

    auto body = [handle, done = workerDone, weak = juce::WeakReference<BounceManager> (this), generation,
                 release = releaseHandle] () mutable
    {
        release (handle);   // may wait until the engine's render thread has ended
        handle.reset();
        // Raised only after the handle is gone and before the message is posted, so whoever sees
        // it true knows that the release is complete.
        done->store (true);

        juce::MessageManager::callAsync ([weak, generation, done]
        {
            // A reap may have finished this worker before the message arrived, and another may
            // have started since; the running flag and the generation catch these two cases.
            if (weak != nullptr && weak->workerRunning && weak->workerGeneration == generation && done->load())
                weak->onRenderWorkerFinished();
        });
    };

    try
    {
        worker = startThread (std::move (body));
        return true;
    }
    catch (const std::system_error&)
    {
        // A thread that cannot start must not throw out of a message callback: the
        // handle is released here and the bounce fails.
        workerRunning = false;
        workerDone->store (true);
        workerContinuation = nullptr;
        handle.reset();
        // onRenderWorkerFinished will not run for this render, so the hold it would release is
        // released here.
        engine.getHolds().release (EngineHolds::bounce);
        engine.ensurePlaybackContext();
        return false;
    }
}

// Reached from the worker's message or from a reap, whichever comes first. It clears the worker's
// state, tells the waiters, then either prepares the queued bounce or frees the engine and runs
// the continuation.
void BounceManager::onRenderWorkerFinished()
{
    // Both callers have seen the done flag, so the thread has at most its message left to post and
    // the join is short.
    if (worker.joinable())
        worker.join();

    // The worker's state is copied and cleared before anyone is called, because a waiter or the
    // continuation may start a bounce that writes these members anew.
    const auto generation = workerGeneration;
    workerRunning = false;
    cancelledStopping = false;
    auto continuation = std::exchange (workerContinuation, nullptr);

    tellWaitersGone();

    // A session replacement announced while the request waited refuses it here. Advancing
    // queueGeneration also silences its timer.
    if (queuedRequest != nullptr && clock::nowMs() < replacementDeadlineMs)
    {
        ++queueGeneration;
        queuedRequest = nullptr;
        answer (queuedOnDone, makeBounceError (replacingText));
    }

    if (queuedRequest != nullptr && reapDepth == 0)
    {
        // The bounce that waited starts on a turn of its own (building its graph is
        // the larger part of a turn). The engine stays held until then, as it would be
        // once that render runs: nothing plays in between only to be stopped again.
        const auto next = ++queueGeneration;
        // Tells cancel that no worker is left but the engine is still held, so cancel has to
        // release it.
        queuedStartPosted = true;

        juce::MessageManager::callAsync ([weak = juce::WeakReference<BounceManager> (this), next]
        {
            if (weak != nullptr)
                weak->startQueuedRequest (next);
        });
        // No continuation is lost here: a request can queue only behind a cancelled render, and
        // cancel has already dropped that one's continuation.
        return;
    }

    engine.getHolds().release (EngineHolds::bounce);
    resumeEngineAfterRender();

    // The generation differs when a cancel came in after the worker started; that request has had
    // its answer.
    if (generation == renderGeneration && continuation != nullptr)
        continuation();
}

void BounceManager::startQueuedRequest (int generation)
{
    if (! queuedStartPosted || generation != queueGeneration)
        return;   // a cancel answered the request and let the engine go

    queuedStartPosted = false;
    // Released first because the request takes the hold again in its own startRender, or may be
    // refused and never take it.
    engine.getHolds().release (EngineHolds::bounce);

    if (auto request = std::exchange (queuedRequest, nullptr))
        request (std::exchange (queuedOnDone, nullptr));

    // Refused or failed before rendering: the engine goes back to playback.
    if (! isRendering() && ! workerRunning && tracksJob == nullptr)
        resumeEngineAfterRender();
}

void BounceManager::tellWaitersGone()
{
    // The list is emptied before the calls, so a callback that registers a new waiter does not
    // change the vector being walked.
    for (auto& waiter : std::exchange (workerWaiters, {}))
        waiter.callback (true);
}

void BounceManager::resumeEngineAfterRender()
{
    // Returning here leaves a deferred input sync untaken, so it is still there for the next
    // resume.
    if (auto* edit = engine.getEdit(); edit == nullptr || edit->isRendering() || destroying)
        return;

    engine.ensurePlaybackContext();

    // Input changes made while the render held the devices were only noted.
    if (engine.getHolds().takeDeferredInputSync())
    {
        engine.syncInputs (false);
        engine.applyAutoLowLatencyMonitoring();
    }
}

//==============================================================================
void BounceManager::cancel()
{
    // Outdates the pending callbacks first, then handles one of four states: a live render, a
    // worker already releasing, a queued start, or nothing running. All outstanding completions
    // are answered at once, without waiting for the render to stop.
    ++renderGeneration;
    mixProgressActive = false;
    mixTotalSeconds = 0;

    if (renderHandle != nullptr)
    {
        // Set before the handle goes to the worker, whose release may wait for the render thread
        // to end.
        renderHandle->hasBeenCancelled = true;
        startRenderWorker (renderGeneration, nullptr);
        // workerRunning is false if the thread could not start; then nothing is stopping and new
        // bounces need not wait.
        cancelledStopping = workerRunning;
    }
    else if (workerRunning)
    {
        // The thread itself runs on to its end; only what would have followed is dropped.
        workerContinuation = nullptr;
        cancelledStopping = true;
    }
    else if (queuedStartPosted)
    {
        // The bounce that waited has not started: nothing is left to stop.
        queuedStartPosted = false;
        engine.getHolds().release (EngineHolds::bounce);
        resumeEngineAfterRender();
    }
    else if (! destroying)
    {
        engine.ensurePlaybackContext();
    }

    // Taken out before answering, so the job's callbacks no longer match tracksJob and the
    // callback may start a new one.
    if (auto job = std::exchange (tracksJob, nullptr))
        answer (job->onDone, makeBounceError (cancelledText));

    answer (pendingOnDone, makeBounceError (cancelledText));

    if (queuedRequest != nullptr || queuedOnDone != nullptr)
    {
        queuedRequest = nullptr;
        answer (queuedOnDone, makeBounceError (cancelledText));
    }

    // Those who waited for a render that never started are told now.
    if (isIdle())
        tellWaitersGone();
}

// Cancels, then waits up to reapWaitMs for the worker while keeping the message loop running. True
// means no worker is left, false that it is still busy; the destructor then detaches it.
bool BounceManager::reapCancelledWorker()
{
    cancel();
    // Messages dispatched below may ask for a bounce or finish the worker. While the depth is
    // above zero no request is queued and no queued one is started. It is a count because such a
    // message may call this method again.
    ++reapDepth;
    const juce::ScopeGuard restore { [this] { --reapDepth; } };

    if (workerRunning)
    {
        const auto deadline = clock::nowMs() + limits.reapWaitMs;

        // Runs in slices of 5 ms so the flag is seen soon. The worker's own message may be
        // dispatched inside the loop and finish it, which is why workerRunning is tested too.
        while (! workerDone->load() && clock::nowMs() < deadline && workerRunning)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    if (! workerRunning)
        return true;

    // The thread is done but its message has not been dispatched. Finishing here makes that
    // message harmless, as it will find workerRunning false.
    if (workerDone->load())
    {
        onRenderWorkerFinished();
        return true;
    }

    std::cerr << "[BounceManager] render worker still running after " << (juce::int64) limits.reapWaitMs
              << " ms; the cancelled bounce is still stopping" << std::endl;
    return false;
}

// Calls back once: true straight away when nothing runs or later when the worker has finished,
// false when reapWaitMs passes first. It only waits and cancels nothing.
void BounceManager::whenRenderWorkerGone (std::function<void (bool)> callback)
{
    if (callback == nullptr)
        return;

    if (! isRendering() && ! workerRunning)
        return callback (true);

    // Waiters are found by id because positions in the vector shift when others are removed.
    const auto id = ++nextWaiterId;
    workerWaiters.push_back ({ id, std::move (callback) });

    juce::Timer::callAfterDelay ((int) limits.reapWaitMs, [weak = juce::WeakReference<BounceManager> (this), id]
    {
        if (weak == nullptr)
            return;

        auto& waiters = weak->workerWaiters;
        const auto found = std::find_if (waiters.begin(), waiters.end(), [id] (const Waiter& w) { return w.id == id; });

        if (found == waiters.end())
            return;

        // Moved out and erased before the call, since the callback may add a waiter and so
        // invalidate the iterator.
        auto late = std::move (found->callback);
        waiters.erase (found);
        late (false);
    });
}

// Opens a period in which new and queued bounces are refused; another call restarts it. With a
// hold of 500 ms noted at 1000, a request at 1499 is refused and one at 1500 is admitted.
void BounceManager::noteSessionReplacement()
{
    replacementDeadlineMs = clock::nowMs() + limits.replacementHoldMs;
}

std::optional<BounceManager::TracksProgressState> BounceManager::tracksProgress() const
{
    // Nothing is reported between two tracks or while a finished render's handle is being
    // released, so a caller must expect gaps during a run.
    if (tracksJob == nullptr || renderHandle == nullptr || mixProgressActive)
        return std::nullopt;

    // The last value is the progress of the current track alone; the finished tracks are in
    // doneCount.
    return TracksProgressState { tracksJob->doneCount, juce::jmax (1, tracksJob->totalCount), tracksJob->currentTrackName,
                                 (double) renderHandle->progress.load() };
}

std::optional<BounceManager::Progress> BounceManager::mixProgress() const
{
    if (! mixProgressActive || renderHandle == nullptr || ! (mixTotalSeconds > 0))
        return std::nullopt;

    // The total includes the tail, so it is longer than the requested range whenever a tail is
    // rendered.
    return Progress { mixTotalSeconds, (double) renderHandle->progress.load() };
}

} // namespace ostrevane::render
