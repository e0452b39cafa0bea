#pragma once

#include "bridge/BridgeWorkerLanes.h"

#include <functional>

namespace ostrevane
{

/** The stages of the main window's teardown, in the order they run. */
enum class TeardownStage
{
    running,                  ///< no quit confirmed
    awaitingShutdownPaint,    ///< the quit is confirmed; the page paints its shutdown state first
    cancelAsyncWork,
    cancelBounce,
    closePluginWindows,
    waitForWorkers,
    releaseEngine,
    finalizeWindow,
    complete
};

/** The stage's name in the shutdown log ("cancel-async-work", ...); "" for the two
    stages before the teardown starts. */
const char* teardownStageName (TeardownStage);

/** The staged teardown of the main window: one stage per heartbeat tick, so that the
    message loop keeps running while work drains. Every stage change is logged with the
    time since the teardown began; a lane that is still busy 10 s into "wait-for-workers"
    ends the wait, and the process then ends without waiting for it.

    Message thread only; the clock is replaceable for tests.
*/
class TeardownSequence
{
public:
    /** Queued jobs of the window's single-thread pools. */
    struct PoolJobs
    {
        int analysis = 0, tempo = 0, hydrationRead = 0;
    };

    /** What the window does at the stages, and how it tells whether its workers are
        done. Each is optional: an unset one does nothing, or counts as idle. Services
        that join the teardown add their call to the stage that names them. */
    struct Steps
    {
        /** "release-engine": resets the session and shuts the engine down; false when a
            render worker still runs (the engine is then left alone). */
        std::function<bool()> releaseEngine;

        std::function<void()> stopHeartbeat;
        std::function<void()> hideWindow;

        /** The last stage ran: ends the application. */
        std::function<void (bool endedWithBusyWorkers)> finished;

        /** "cancel-async-work", beside cancelling the lanes: page callbacks, choosers,
            previews, live streams, held notes, sample content, device work, the scan. */
        std::function<void()> cancelAsyncWork;

        /** "cancel-bounce": the loudness measurement and the bounce. */
        std::function<void()> cancelBounce;

        /** "close-plugin-windows": editor windows, the MIDI editor and Automation windows,
            the prewarm page. */
        std::function<void()> closeWindows;

        /** Drops the pools' queued jobs (running ones finish) and counts what is left. */
        std::function<void()> dropPoolQueues;
        std::function<PoolJobs()> poolJobs;

        /** The session's device worker runs; a live-stream fetcher is left (after the
            finished ones are freed); bounce, loudness or sample content still work. */
        std::function<bool()> sessionDeviceWorkerRunning, liveStreamFetchersRunning, otherWorkBusy;

        /** True once the plug-in scan thread is gone; a grace below 0 waits without
            limit, otherwise the thread is abandoned after that many ms. */
        std::function<bool (double graceMs)> tryReapScanThread;
    };

    static constexpr double scanThreadGraceMs = 30000.0;

    TeardownSequence (bridge::BridgeWorkerLanes& lanes, Steps steps, std::function<double()> clockMs);

    TeardownStage getStage() const noexcept         { return stage; }
    bool hasStarted() const noexcept                { return stage >= TeardownStage::cancelAsyncWork; }
    bool endedWithBusyWorkers() const noexcept      { return busyWorkersLeft; }
    bool isWindowFinalized() const noexcept         { return windowFinalized; }

    /** The quit is confirmed; the teardown starts once the page painted (or at once). */
    void awaitShutdownPaint()                       { stage = TeardownStage::awaitingShutdownPaint; }

    /** Starts the stages (logged); false when they had already started. */
    bool begin();

    /** Runs the current stage's step; called on every heartbeat tick. */
    void advance();

    /** Finishes everything that remains at once (the application is ending) and hides
        the window; does nothing the second time. */
    void finalizeWindow();

    /** For a test that puts the window in the finalized state. */
    void setWindowFinalizedForTest (bool finalized) { windowFinalized = finalized; }

private:
    void enter (TeardownStage next);
    void waitForWorkers();
    void releaseEngineOrEnd (const char* busyLine);
    void performRemainingSynchronously();
    juce::String workersStillBusyLine (double busyForMs) const;
    juce::String jobCounts (bool withHydrationReads) const;
    bool workersBusy() const;
    bool scanThreadGone (double graceMs) const;

    bridge::BridgeWorkerLanes& lanes;
    Steps steps;
    std::function<double()> clock;

    TeardownStage stage = TeardownStage::running;
    double startMs = 0, stageStartMs = 0, nextProgressLogMs = 0;
    bool remainingDone = false, busyWorkersLeft = false, windowFinalized = false;
};

} // namespace ostrevane
