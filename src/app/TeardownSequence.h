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
    /** What the window does at the stages. */
    struct Steps
    {
        /** Releases the session's engine work; false when a render worker still runs. */
        std::function<bool()> releaseEngine;

        std::function<void()> stopHeartbeat;
        std::function<void()> hideWindow;

        /** The last stage ran: ends the application. */
        std::function<void (bool endedWithBusyWorkers)> finished;

        /** Asks the plug-in scan to stop, and reaps its thread (true once it is gone
            or abandoned after graceMs). */
        std::function<void()> stopPluginScan;
        std::function<bool (int graceMs)> reapPluginScan;
    };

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

    bridge::BridgeWorkerLanes& lanes;
    Steps steps;
    std::function<double()> clock;

    TeardownStage stage = TeardownStage::running;
    double startMs = 0, stageStartMs = 0, nextProgressLogMs = 0;
    bool remainingDone = false, busyWorkersLeft = false, windowFinalized = false;
};

} // namespace ostrevane
