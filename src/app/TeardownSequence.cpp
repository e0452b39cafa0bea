/*
 * Takes the application down in stages, so that background work can drain while the message loop
 * keeps running. begin() starts the clock and enters the first stage; each advance() then does the
 * current stage's work and enters the next, except in the worker wait, which may last many ticks.
 * finalizeWindow() can also be called early, and then does what remains in one blocking go.
 * remainingDone tells the two paths that the engine release has been dealt with, and
 * busyWorkersLeft tells the finished step that work was still running.
 */
#include "app/TeardownSequence.h"

#include "app/LifecycleLog.h"

#include <juce_events/juce_events.h>

#include <sstream>

namespace ostrevane
{

namespace
{
    void run (const std::function<void()>& f)
    {
        if (f != nullptr)
            f();
    }

    // Stage times are written the way the standard stream writes a double by default.
    juce::String streamDouble (double value)
    {
        // Six significant digits: 12.5 gives "12.5", 10012.34 gives "10012.3" and 1234567 gives
        // "1.23457e+06".
        std::ostringstream text;
        text << value;
        return text.str();
    }

    // Limits both the ticked wait and the blocking one, each counted from its own start.
    constexpr double workerWaitMs = 10000.0;
    constexpr double progressLogEveryMs = 5000.0;
}

const char* teardownStageName (TeardownStage stage)
{
    switch (stage)
    {
        case TeardownStage::cancelAsyncWork:     return "cancel-async-work";
        case TeardownStage::cancelBounce:        return "cancel-bounce";
        case TeardownStage::closePluginWindows:  return "close-plugin-windows";
        case TeardownStage::waitForWorkers:      return "wait-for-workers";
        case TeardownStage::releaseEngine:       return "release-engine";
        case TeardownStage::finalizeWindow:      return "finalize-window";
        case TeardownStage::complete:            return "complete";
        case TeardownStage::running:
        // Both stages come before the teardown and share the empty name. Without a default case
        // the compiler can warn when a new stage is missing here.
        case TeardownStage::awaitingShutdownPaint: break;
    }

    return "";
}

TeardownSequence::TeardownSequence (bridge::BridgeWorkerLanes& workerLanes, Steps stageSteps, std::function<double()> clockMs)
    : lanes (workerLanes), steps (std::move (stageSteps)), clock (std::move (clockMs))
{
}

bool TeardownSequence::begin()
{
    if (hasStarted())
        return false;

    // Must be set before enter(), which logs the time elapsed since it. No stage work is done
    // here; that waits for the next advance().
    startMs = clock();
    lifecycleLine ("[Ostrevane][shutdown] teardown started with main window visible");
    enter (TeardownStage::cancelAsyncWork);
    return true;
}

// Restarts the stage's own clock and the progress log interval. The stage is logged on entry, so
// its line comes before its work.
void TeardownSequence::enter (TeardownStage next)
{
    const auto now = clock();
    stage = next;
    stageStartMs = now;
    nextProgressLogMs = now + progressLogEveryMs;
    lifecycleLine (juce::String ("[Ostrevane][shutdown] stage=") + teardownStageName (next) + " elapsedMs=" + streamDouble (now - startMs));
}

void TeardownSequence::advance()
{
    switch (stage)
    {
        case TeardownStage::cancelAsyncWork:
            lanes.cancelAll();
            run (steps.cancelAsyncWork);
            run (steps.dropPoolQueues);
            enter (TeardownStage::cancelBounce);
            break;

        case TeardownStage::cancelBounce:
            run (steps.cancelBounce);
            enter (TeardownStage::closePluginWindows);
            break;

        case TeardownStage::closePluginWindows:
            run (steps.closeWindows);
            enter (TeardownStage::waitForWorkers);
            break;

        case TeardownStage::waitForWorkers:
            waitForWorkers();
            break;

        case TeardownStage::releaseEngine:
            releaseEngineOrEnd ("[Ostrevane][shutdown] bounce render worker still running; ending the process");
            enter (TeardownStage::finalizeWindow);
            break;

        case TeardownStage::finalizeWindow:
            finalizeWindow();
            enter (TeardownStage::complete);

            // Called last, with the stage already complete, so an advance() made from inside it
            // does nothing.
            if (steps.finished != nullptr)
                steps.finished (busyWorkersLeft);
            break;

        case TeardownStage::running:
        case TeardownStage::awaitingShutdownPaint:
        case TeardownStage::complete:
            break;
    }
}

juce::String TeardownSequence::jobCounts (bool withHydrationReads) const
{
    // Without a poolJobs step the pool counts are all zero.
    const auto pools = steps.poolJobs != nullptr ? steps.poolJobs() : PoolJobs {};

    auto text = "ioJobs=" + juce::String (lanes.jobCount (lanes.localIo))
              + " networkJobs=" + juce::String (lanes.networkJobCount())
              + " longJobs=" + juce::String (lanes.longJobCount())
              + " analysisJobs=" + juce::String (pools.analysis)
              + " tempoJobs=" + juce::String (pools.tempo);

    if (withHydrationReads)
        text << " hydrationReadJobs=" << pools.hydrationRead;

    return text;
}

bool TeardownSequence::workersBusy() const
{
    const auto pools = steps.poolJobs != nullptr ? steps.poolJobs() : PoolJobs {};
    const auto asks = [] (const std::function<bool()>& f) { return f != nullptr && f(); };

    // One busy source is enough. A step that was not supplied counts as not busy.
    return ! lanes.isIdle() || pools.analysis > 0 || pools.tempo > 0 || pools.hydrationRead > 0
        || asks (steps.sessionDeviceWorkerRunning) || asks (steps.otherWorkBusy) || asks (steps.liveStreamFetchersRunning);
}

bool TeardownSequence::scanThreadGone (double graceMs) const
{
    // Without a scan step there is no thread to wait for, so it counts as gone.
    return steps.tryReapScanThread == nullptr || steps.tryReapScanThread (graceMs);
}

void TeardownSequence::waitForWorkers()
{
    // Work queued since the last tick is dropped too; running jobs are never interrupted.
    lanes.cancelAll();
    run (steps.dropPoolQueues);

    const auto now = clock();
    const bool busy = workersBusy();
    const bool scanGone = scanThreadGone (scanThreadGraceMs);

    if (! busy && scanGone)
    {
        enter (TeardownStage::releaseEngine);
    }
    else if (busy && scanGone && now - stageStartMs >= workerWaitMs)
    {
        const auto asks = [] (const std::function<bool()>& f) { return f != nullptr && f(); };
        lifecycleLine (workersStillBusyLine (now - stageStartMs)
                       + " sessionDeviceWorker=" + (asks (steps.sessionDeviceWorkerRunning) ? "running" : "done")
                       + " liveStreamFetchers=" + (asks (steps.liveStreamFetchersRunning) ? "running" : "done"));
        // Set so that finalizeWindow() does not start the blocking path. The releaseEngine stage
        // is jumped over, because busy workers may still be using the engine.
        remainingDone = true;
        busyWorkersLeft = true;
        enter (TeardownStage::finalizeWindow);
    }
    else if (now >= nextProgressLogMs)
    {
        lifecycleLine ("[Ostrevane][shutdown] waiting " + jobCounts (false)
                       + " pluginScan=" + (scanGone ? "stopped" : "stopping")
                       + " elapsedMs=" + streamDouble (now - startMs));
        nextProgressLogMs = now + progressLogEveryMs;
    }
}

// Either outcome sets remainingDone, so the release is not tried again by finalizeWindow(). A
// refusal only marks the workers as busy; the caller moves on regardless.
void TeardownSequence::releaseEngineOrEnd (const char* busyLine)
{
    if (steps.releaseEngine == nullptr || steps.releaseEngine())
    {
        remainingDone = true;
        return;
    }

    lifecycleLine (busyLine);
    remainingDone = true;
    busyWorkersLeft = true;
}

juce::String TeardownSequence::workersStillBusyLine (double busyForMs) const
{
    return "[Ostrevane][shutdown] workers still busy after " + streamDouble (busyForMs)
         + " ms; ending the process " + jobCounts (true);
}

void TeardownSequence::finalizeWindow()
{
    // Lets the staged path and a direct call both end here without hiding the window twice.
    if (windowFinalized)
        return;

    // Returns at once after a staged run, where remainingDone is already set; does the real work
    // when the application ends early.
    performRemainingSynchronously();

    if (steps.hideWindow != nullptr)
        steps.hideWindow();

    if (steps.stopHeartbeat != nullptr)
        steps.stopHeartbeat();

    windowFinalized = true;
}

// May start from any stage, so steps that a stage has already run are run again and must bear it.
// The same goes for stopHeartbeat, which finalizeWindow() calls once more afterwards.
void TeardownSequence::performRemainingSynchronously()
{
    if (remainingDone)
        return;

    lanes.cancelAll();
    run (steps.cancelAsyncWork);
    run (steps.dropPoolQueues);
    run (steps.cancelBounce);

    const auto idle = [this] { return ! workersBusy() && scanThreadGone (-1.0); };
    const auto start = clock();

    // Blocks the calling thread, looking again about every 5 ms, until all is idle or 10 s have
    // passed.
    while (! idle() && clock() - start < workerWaitMs)
    {
        // Posted completions of a cancelled render are delivered meanwhile.
        if (steps.otherWorkBusy != nullptr && steps.otherWorkBusy() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        juce::Thread::sleep (5);
    }

    // The loop ends on idle or on timeout, so idleness is tested again to tell which. On timeout
    // the windows are not closed and the engine is not released.
    if (! idle())
    {
        lifecycleLine (workersStillBusyLine (clock() - start) + " pluginScan=" + (scanThreadGone (-1.0) ? "stopped" : "stopping"));
        remainingDone = true;
        busyWorkersLeft = true;
        return;
    }

    // Stopped before the windows close and the engine goes, so that no further tick calls
    // advance() in between.
    if (steps.stopHeartbeat != nullptr)
        steps.stopHeartbeat();

    run (steps.closeWindows);

    releaseEngineOrEnd ("[Ostrevane][shutdown] render worker still running; ending the process");
}

} // namespace ostrevane
