#include "app/TeardownSequence.h"

#include "app/LifecycleLog.h"

#include <sstream>

namespace ostrevane
{

namespace
{
    // Stage times are written the way the standard stream writes a double by default.
    juce::String streamDouble (double value)
    {
        std::ostringstream text;
        text << value;
        return text.str();
    }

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

    startMs = clock();
    lifecycleLine ("[Ostrevane][shutdown] teardown started with main window visible");
    enter (TeardownStage::cancelAsyncWork);
    return true;
}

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
            if (steps.stopPluginScan != nullptr)
                steps.stopPluginScan();
            enter (TeardownStage::cancelBounce);
            break;

        case TeardownStage::cancelBounce:
            enter (TeardownStage::closePluginWindows);
            break;

        case TeardownStage::closePluginWindows:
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

            if (steps.finished != nullptr)
                steps.finished (busyWorkersLeft);
            break;

        case TeardownStage::running:
        case TeardownStage::awaitingShutdownPaint:
        case TeardownStage::complete:
            break;
    }
}

void TeardownSequence::waitForWorkers()
{
    // Work queued since the last tick is dropped too; running jobs are never interrupted.
    lanes.cancelAll();
    const auto now = clock();
    const bool scanReaped = steps.reapPluginScan == nullptr || steps.reapPluginScan (30000);
    const juce::String scanState = scanReaped ? " pluginScan=stopped" : " pluginScan=running";

    if (lanes.isIdle() && scanReaped)
    {
        enter (TeardownStage::releaseEngine);
    }
    else if (now - stageStartMs >= workerWaitMs)
    {
        lifecycleLine (workersStillBusyLine (now - stageStartMs) + " sessionDeviceWorker=done liveStreamFetchers=done");
        remainingDone = true;
        busyWorkersLeft = true;
        enter (TeardownStage::finalizeWindow);
    }
    else if (now >= nextProgressLogMs)
    {
        lifecycleLine ("[Ostrevane][shutdown] waiting ioJobs=" + juce::String (lanes.jobCount (lanes.localIo))
                       + " networkJobs=" + juce::String (lanes.networkJobCount())
                       + " longJobs=" + juce::String (lanes.longJobCount())
                       + " analysisJobs=0 tempoJobs=0" + scanState + " elapsedMs=" + streamDouble (now - startMs));
        nextProgressLogMs = now + progressLogEveryMs;
    }
}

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
    // The analysis, tempo and hydration-read pools have no jobs yet.
    return "[Ostrevane][shutdown] workers still busy after " + streamDouble (busyForMs)
         + " ms; ending the process ioJobs=" + juce::String (lanes.jobCount (lanes.localIo))
         + " networkJobs=" + juce::String (lanes.networkJobCount())
         + " longJobs=" + juce::String (lanes.longJobCount())
         + " analysisJobs=0 tempoJobs=0 hydrationReadJobs=0";
}

void TeardownSequence::finalizeWindow()
{
    if (windowFinalized)
        return;

    performRemainingSynchronously();

    if (steps.hideWindow != nullptr)
        steps.hideWindow();

    if (steps.stopHeartbeat != nullptr)
        steps.stopHeartbeat();

    windowFinalized = true;
}

void TeardownSequence::performRemainingSynchronously()
{
    if (remainingDone)
        return;

    lanes.cancelAll();

    const auto start = clock();
    while (! lanes.isIdle() && clock() - start < workerWaitMs)
        juce::Thread::sleep (5);

    if (! lanes.isIdle())
    {
        const bool scanReaped = steps.reapPluginScan == nullptr || steps.reapPluginScan (30000);
        lifecycleLine (workersStillBusyLine (clock() - start) + (scanReaped ? " pluginScan=stopped" : " pluginScan=running"));
        remainingDone = true;
        busyWorkersLeft = true;
        return;
    }

    if (steps.stopHeartbeat != nullptr)
        steps.stopHeartbeat();

    releaseEngineOrEnd ("[Ostrevane][shutdown] render worker still running; ending the process");
}

} // namespace ostrevane
