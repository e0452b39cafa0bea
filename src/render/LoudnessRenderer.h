#pragma once

#include "render/LoudnessResult.h"
#include "te/render/EditRenderer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ostrevane::engine { class EngineManager; }
namespace ostrevane::diagnostics { class MeasurementPluginGuard; }

namespace ostrevane::render
{

/** Measures the loudness of tracks without touching the live edit: each request
    renders a private copy of the session, trimmed to the tracks that shape the measured
    ones, with a loudness tap at the end of each measured track, and turns what the taps
    collected into the answer. One measurement runs at a time; a request that arrives
    while a cancelled render still stops waits in one pending slot. A 200 ms watchdog
    reports progress and stops renders that take longer than the limit. Renders are
    never waited for on the message thread: a worker thread per finished or cancelled
    job waits for the render, finishes the result and hands it back.

    Message thread; every posted message and render callback holds a weak reference and
    the generation it belongs to, so late ones do nothing. */
class LoudnessRenderer : private juce::Timer
{
public:
    using Done = std::function<void (const juce::var&)>;
    using Progress = std::function<void (double)>;

    explicit LoudnessRenderer (engine::EngineManager& engineManager);
    ~LoudnessRenderer() override;

    /** The guard that keeps crashing plug-ins out of measurements. */
    void setMeasurementGuard (diagnostics::MeasurementPluginGuard* guardToUse) noexcept { guard = guardToUse; }
    diagnostics::MeasurementPluginGuard* getMeasurementGuard() const noexcept          { return guard; }

    /** Loudness per interval of each track ("999": the master, with the mastering
        measurement of the mix), or with listening a 44.1 kHz capture of one track of at
        most 30 s. onDone gets exactly one result object or "error: " text. */
    void measureTrackLoudness (const juce::StringArray& trackIds, double startSeconds, double endSeconds, double intervalMs,
                               Done onDone, Progress onProgress, bool listening);

    /** The spectrum report of at most four tracks, and how each pair of them masks the
        other; onDone gets exactly one result object or "error: " text. */
    void measureTrackSpectrum (const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                               Done onDone, Progress onProgress);

    /** Cancels the running job, every unfinished worker and the pending request; each
        is answered "error: Loudness measurement cancelled". purgeCaptures deletes every
        listening capture kept for the page. Never waits. */
    void cancel (bool purgeCaptures);

    /** No job and no worker thread waiting to be delivered. */
    bool isIdle() const noexcept              { return currentJob == nullptr && workers.empty(); }

    engine::EngineManager& getEngineManager() noexcept { return engine; }

    //==============================================================================
    /** Limits and seams for tests (never read from the environment). */
    double timeoutSeconds = 120.0;
    double pendingWaitMs = 10000.0;
    double teardownWaitMs = 10000.0;
    double copyReleaseGraceMs = 5000.0;

    /** Releases a finished render's handle on its worker thread (default: drops it). */
    std::function<void (std::shared_ptr<te::EditRenderer::Handle>&)> releaseHandle;

    /** The watchdog, as the timer runs it. */
    void tick()                               { timerCallback(); }

    struct Job;

private:
    struct RenderWorker;
    struct PendingMeasurement;
    struct RetainedCapture { juce::String filePath; double createdMs = 0; };

    enum class Kind { loudness, listening, spectrum };

    void start (juce::StringArray trackIds, double startSeconds, double endSeconds, double intervalMs,
                Done onDone, Progress onProgress, Kind kind);
    std::unique_ptr<Job> prepareJob (const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                                     double intervalMs, Kind kind, Done& onDone);
    void launch (std::unique_ptr<Job>, Progress onProgress);
    void onRenderFinished (int renderGeneration, bool success, const juce::String& error);
    void launchWorker (std::unique_ptr<Job>, bool success, const juce::String& error, bool cancelled);
    void deliverWorkerResult (RenderWorker*);
    void startPendingRequest();
    void reportProgress();
    void purgeRetainedCaptures (bool all);
    void timerCallback() override;

    std::unique_ptr<PendingMeasurement> pending;
    engine::EngineManager& engine;
    diagnostics::MeasurementPluginGuard* guard = nullptr;
    std::unique_ptr<Job> currentJob;
    int generation = 0;
    double jobStartMs = 0;
    std::vector<RetainedCapture> retainedCaptures;
    std::vector<std::unique_ptr<RenderWorker>> workers;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LoudnessRenderer)
    JUCE_DECLARE_NON_COPYABLE (LoudnessRenderer)
};

} // namespace ostrevane::render
