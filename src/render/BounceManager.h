#pragma once

#include "te/render/EditRenderer.h"

namespace te { class AudioTrack; }

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::render
{

/** folder/base.ext, or "base (n).ext" for the first n = 1, 2, ... where nothing exists. */
juce::File makeUniqueRenderFile (const juce::File& folder, const juce::String& base, const juce::String& format);

/** What one bounce is asked to render, read once from the request. Each bounce uses the
    fields that concern it: the mix all but the effect switches, the target tracks and
    trackId; the tracks bounce all but trackId; a track region the range, rate, depth,
    normalize, the two effect switches and trackId (its tail is always 5 s). */
struct BounceRequest
{
    double startTicks = 0, endTicks = 0;       // mix and tracks: <= 0 is the edit's start / end
    int sampleRate = 44100, bitDepth = 24;      // < 1: 44100 / 24
    juce::String format = "wav";
    bool normalize = false;
    double tailSeconds = 5.0;
    bool includeMasterEffects = true, bakeInAuxSends = false, includeTrackEffects = true;
    juce::String targetTrackIds;                // comma-separated track ids; empty: all
    juce::String outputDirectory;               // empty or unusable: the default folder
    juce::String trackId;                       // app-level or numeric engine id

    bool operator== (const BounceRequest&) const = default;
};

/** Renders the open edit to WAV files, one render at a time. A render's engine handle
    is released on a worker thread of its own (releasing may wait for the engine's
    render thread), so the message thread never waits for a render except inside the
    bounded reap. New requests are refused while something runs, except that one may
    wait behind the worker of a cancelled render. Message thread; every deferred
    callback holds a weak reference and does nothing once the manager is gone. */
class BounceManager
{
public:
    using Completion = std::function<void (const juce::var&)>;

    explicit BounceManager (engine::EngineManager& engineManager);
    ~BounceManager();

    /** Renders the arrangement (endTicks <= 0: to the edit's end) to
        "ostrevane_bounce_mix_<ms>.wav" in outputDirectory, or the renders folder when
        that is empty or cannot be written. Answers onDone exactly once. */
    void bounceMixAsync (const BounceRequest&, Completion onDone);

    /** Per-track progress: (done, total, name of the track about to render). */
    using TracksProgress = std::function<void (int done, int total, const juce::String& name)>;

    /** Renders each selected audio track ("targetTrackIds": comma-separated ids, empty
        for all) to "<name>.wav" (made unique) in outputDirectory, or the temporary
        folder; buses fed by tracks with clips count when sends are not baked in. */
    void bounceTracksAsync (const BounceRequest&, Completion onDone, TracksProgress onProgress);

    /** Renders one track (app-level or numeric engine id) over a range into
        "ostrevane_bounce_region_<n>_<ms>.wav" in the renders folder. */
    void bounceTrackRegionAsync (const BounceRequest&, Completion onDone);

    /** Stops whatever runs; every waiting completion is answered "Bounce cancelled". */
    void cancel();

    /** Cancels, then waits (pumping messages) at most the reap limit for the worker;
        true when no worker remains. */
    bool reapCancelledWorker();

    /** Calls back true once no render and no worker remain, false after the reap limit. */
    void whenRenderWorkerGone (std::function<void (bool)> callback);

    /** Refuses new bounces for the replacement hold (60 s) from now. */
    void noteSessionReplacement();

    /** Ends that refusal at once: the session it protected is gone. */
    void liftSessionReplacementRefusal() noexcept   { replacementDeadlineMs = 0; }

    bool isRenderWorkerRunning() const noexcept   { return workerRunning; }
    bool isRendering() const noexcept             { return renderHandle != nullptr || queuedStartPosted; }
    bool isIdle() const noexcept                  { return ! isRendering() && ! workerRunning; }

    /** What the heartbeat pushes: mix progress while a mix renders. */
    struct Progress
    {
        double totalSeconds = 0, fraction = 0;
    };
    std::optional<Progress> mixProgress() const;

    /** Track progress while a tracks bounce renders one of its tracks. */
    struct TracksProgressState
    {
        int done = 0, total = 1;
        juce::String currentTrackName;
        double fraction = 0;
    };
    std::optional<TracksProgressState> tracksProgress() const;

    engine::EngineManager& getEngineManager() noexcept    { return engine; }

    /** {"success": false, "error": text}. */
    static juce::var makeBounceError (const juce::String& text);

    //==============================================================================
    /** Seams for tests (never read from the environment). */
    struct Limits
    {
        double reapWaitMs = 30000.0;
        double replacementHoldMs = 60000.0;
    };
    Limits limits;

    /** Releases a finished render's handle on the worker thread (default: drops it). */
    std::function<void (std::shared_ptr<te::EditRenderer::Handle>&)> releaseHandle;

    /** Starts the worker thread (default: std::thread); may throw std::system_error. */
    std::function<std::thread (std::function<void()>)> startThread;

    /** Replaces a render with its normalised sibling (default: rename(2)). */
    std::function<bool (const juce::File&, const juce::File&)> replaceRenderedFile;

private:
    using RenderDone = std::function<void (bool ok, const juce::String& error)>;
    using Retry = std::function<void (Completion)>;

    std::optional<juce::String> admissionRefusal() const;
    bool admit (Retry retry, Completion& onDone);
    bool queueBehindCancelledReap (Retry retry, Completion& onDone);
    juce::String busyText() const;

    void startRender (te::Renderer::Parameters params, bool normalize, RenderDone done);
    bool startRenderWorker (int generation, std::function<void()> continuation);
    void onRenderWorkerFinished();
    void startQueuedRequest (int generation);
    void tellWaitersGone();
    void resumeEngineAfterRender();
    void finishMix (const juce::File& output, double expected, bool ok, const juce::String& error);
    static void answer (Completion& completion, const juce::var& result);

    struct TracksBounceJob;
    void startNextTrackRender (std::shared_ptr<TracksBounceJob> job);
    void finishTracksJob (std::shared_ptr<TracksBounceJob> job);
    bool countsForTracksJob (const TracksBounceJob& job, te::AudioTrack& track);

    engine::EngineManager& engine;
    juce::WavAudioFormat wavFormat;
    std::shared_ptr<te::EditRenderer::Handle> renderHandle;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> workerDone = std::make_shared<std::atomic<bool>> (true);
    bool workerRunning = false, cancelledStopping = false;
    bool queuedStartPosted = false;   // a waiting bounce starts on the next turn; the engine stays held
    Retry queuedRequest;
    Completion queuedOnDone;
    int queueGeneration = 0, reapDepth = 0;

    struct Waiter
    {
        int id;
        std::function<void (bool)> callback;
    };
    std::vector<Waiter> workerWaiters;
    int nextWaiterId = 0;

    double replacementDeadlineMs = 0;
    int workerGeneration = 0;
    std::function<void()> workerContinuation;
    std::shared_ptr<TracksBounceJob> tracksJob;
    int renderGeneration = 0;
    Completion pendingOnDone;
    bool mixProgressActive = false, destroying = false;
    double mixTotalSeconds = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (BounceManager)
    JUCE_DECLARE_NON_COPYABLE (BounceManager)
};

} // namespace ostrevane::render
