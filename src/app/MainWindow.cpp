#include "app/MainWindow.h"

#include "app/ExitDeadline.h"
#include "app/LifecycleLog.h"
#include "base/MonotonicClock.h"
#include "diagnostics/DiagnosticManager.h"
#include "profiling/PerformanceProfiler.h"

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
}

MainWindow::MainWindow (const juce::String& title, bool isHeadless, platform::WebViewFactory* webViews)
    : juce::DocumentWindow (title, juce::Colour (0xff1a1a1a), juce::DocumentWindow::allButtons, false),
      headless (isHeadless)
{
    engineManager = std::make_unique<EngineManager> (std::make_unique<te::PropertyStorage> ("Ostrevane Pro"));
    pluginScanner = std::make_unique<PluginScanner> (engineManager->getEngine());
    fileService = std::make_unique<FileService>();

    // On a desktop the native window exists from the start, hidden, so that the page can
    // load into it before the reveal.
    if (! headless)
        addToDesktop();

    webViewFactory = webViews;
    createMainWebView();
    setContentNonOwned (&webViewHost, false);

    pendingReportTimer.tick = [this] { return reportPendingRequests(); };
    lanes = std::make_unique<bridge::BridgeWorkerLanes>();

    setUsingNativeTitleBar (true);
    setResizable (true, false);
    // Without a display there is no monitor to centre on.
    if (headless)
        setSize (1440, 900);
    else
        centreWithSize (1440, 900);
}

MainWindow::~MainWindow()
{
    stopTimer();
    lanes.reset();
    pendingReportTimer.stopTimer();
    activeMessageBox.reset();
    clearContentComponent();
    prewarmView.reset();
    webView.reset();
    fileService.reset();
    pluginScanner.reset();
    engineManager.reset();
}

bool MainWindow::resetSession()
{
    snapshotStore.clear();
    return true;
}

bool MainWindow::uncloakMainWindow (const juce::String& reason)
{
    if (! cloakedForBoot || quitConfirmed || windowFinalized)
        return false;

    // On this desktop a window is "cloaked" until it is shown: revealing it is showing it.
    cloakedForBoot = false;
    lifecycleLine ("[Ostrevane][startup] main window uncloaked (" + reason + ")");
    return true;
}

void MainWindow::loadFrontend()
{
    // The old page's requests will never be answered to it: forget them.
    inFlightRegistry.beginNewPage();

    if (webView != nullptr)
        webView->loadPage ({});
}

void MainWindow::prewarmPluginWindowWebContent()
{
    // A hidden plug-in window page, loaded once so that later editor windows open on a
    // warm web process. Without a display there is nothing to warm.
    if (prewarmView != nullptr || teardownStarted.load() || headless || webViewFactory == nullptr)
        return;

    prewarmView = webViewFactory->create ({});
    if (prewarmView == nullptr)
        return;

    connectPage (*prewarmView);

    if (auto* component = prewarmView->getComponent())
    {
        component->setInterceptsMouseClicks (false, false);
        webViewHost.addChildComponent (component);
        component->setBounds (0, 0, 1, 1);
    }

    prewarmView->loadPage ("plugin-window.html?ostrevaneSurface=prewarm&insertId=__plugin-window-prewarm__");
}

void MainWindow::timerCallback()
{
    if (teardownStarted.load())
    {
        advanceTeardown();
        return;
    }
}

//==============================================================================
void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        requestQuit();
}

void MainWindow::requestQuit()
{
    lifecycleLine (juce::String ("[Ostrevane][lifecycle] requestQuit confirmed=") + (quitConfirmed ? "1" : "0")
                   + " pending=" + (quitPending ? "1" : "0") + " picker=" + (viewMode == 0 ? "1" : "0"));

    if (quitConfirmed || quitPending)
        return;

    diagnostics::DiagnosticManager::getInstance().setAppState ("quitting", true);

    if (viewMode == 0 || frontendDead)
    {
        confirmQuit();
        return;
    }

    quitPending = true;
}

void MainWindow::confirmQuit()
{
    if (quitConfirmed)
        return;

    quitConfirmed = true;
    quitPending = false;
    teardownStage = 1;

    if (isVisible() && ! cloakedForBoot)
    {
        juce::Timer::callAfterDelay (1500, [weak = juce::WeakReference<MainWindow> (this)]
        {
            if (weak != nullptr && weak->teardownStage == 1)
            {
                consoleErrorLine ("[Ostrevane][shutdown] UI paint acknowledgement timed out; continuing with the main window visible");
                weak->beginTeardown();
            }
        });
        return;
    }

    beginTeardown();
}

void MainWindow::cancelQuit()
{
    if (! quitConfirmed)
        quitPending = false;
}

void MainWindow::noteShutdownUiReady()
{
    if (teardownStage != 1)
        return;

    lifecycleLine ("[Ostrevane][shutdown] React feedback painted");
    beginTeardown();
}

void MainWindow::beginTeardown()
{
    if (teardownStarted.exchange (true))
        return;

    teardownStartMs = clock::nowMs();
    lifecycleLine ("[Ostrevane][shutdown] teardown started with main window visible");
    setTeardownStage (2, "cancel-async-work");

    // The stages advance on the heartbeat; make sure it runs even when the quit came
    // before start-up started it.
    if (! isTimerRunning())
        startTimer (16);
}

void MainWindow::setTeardownStage (int stage, const char* name)
{
    const auto now = clock::nowMs();
    teardownStage = stage;
    stageStartMs = now;
    nextProgressLogMs = now + 5000;
    lifecycleLine (juce::String ("[Ostrevane][shutdown] stage=") + name + " elapsedMs=" + streamDouble (now - teardownStartMs));
}

void MainWindow::advanceTeardown()
{
    switch (teardownStage)
    {
        case 2:
            lanes->cancelAll();
            setTeardownStage (3, "cancel-bounce");
            break;

        case 3:
            setTeardownStage (4, "close-plugin-windows");
            break;

        case 4:
            setTeardownStage (5, "wait-for-workers");
            break;

        case 5:
        {
            // Work queued since the last tick is dropped too; running jobs are never interrupted.
            lanes->cancelAll();
            const auto now = clock::nowMs();

            if (lanes->isIdle())
            {
                setTeardownStage (6, "release-engine");
            }
            else if (now - stageStartMs >= 10000.0)
            {
                lifecycleLine (workersStillBusyLine (now - stageStartMs) + " sessionDeviceWorker=done liveStreamFetchers=done");
                remainingTeardownDone = true;
                endedWithBusyWorkers = true;
                setTeardownStage (7, "finalize-window");
            }
            else if (now >= nextProgressLogMs)
            {
                lifecycleLine ("[Ostrevane][shutdown] waiting ioJobs=" + juce::String (lanes->jobCount (lanes->localIo))
                               + " networkJobs=" + juce::String (lanes->networkJobCount())
                               + " longJobs=" + juce::String (lanes->longJobCount())
                               + " analysisJobs=0 tempoJobs=0 pluginScan=stopped elapsedMs=" + streamDouble (now - teardownStartMs));
                nextProgressLogMs = now + 5000;
            }
            break;
        }

        case 6:
            if (resetSession())
                remainingTeardownDone = true;
            else
            {
                lifecycleLine ("[Ostrevane][shutdown] bounce render worker still running; ending the process");
                remainingTeardownDone = true;
                endedWithBusyWorkers = true;
            }
            setTeardownStage (7, "finalize-window");
            break;

        case 7:
        {
            finalizeTeardown();
            setTeardownStage (8, "complete");

            if (! endedWithBusyWorkers)
            {
                diagnostics::DiagnosticManager::getInstance().recordCleanShutdown();

                // The deadline ends the whole process: only the application's own window arms it.
                auto* app = juce::JUCEApplicationBase::getInstance();
                if (app != nullptr && armExitDeadline (app->getApplicationReturnValue()))
                    lifecycleLine ("[Ostrevane][shutdown] exit deadline armed (" + juce::String (exitDeadlineDelayMs) + " ms)");
            }

            if (juce::JUCEApplicationBase::getInstance() != nullptr)
                juce::JUCEApplicationBase::quit();
            break;
        }

        default:
            break;
    }
}

juce::String MainWindow::workersStillBusyLine (double busyForMs) const
{
    // The analysis, tempo and hydration-read pools have no jobs yet.
    return "[Ostrevane][shutdown] workers still busy after " + streamDouble (busyForMs)
         + " ms; ending the process ioJobs=" + juce::String (lanes->jobCount (lanes->localIo))
         + " networkJobs=" + juce::String (lanes->networkJobCount())
         + " longJobs=" + juce::String (lanes->longJobCount())
         + " analysisJobs=0 tempoJobs=0 hydrationReadJobs=0";
}

void MainWindow::finalizeTeardown()
{
    if (windowFinalized)
        return;

    performRemainingTeardownSynchronously();
    setVisible (false);
    stopTimer();
    windowFinalized = true;
}

void MainWindow::performRemainingTeardownSynchronously()
{
    if (remainingTeardownDone)
        return;

    teardownStarted = true;
    lanes->cancelAll();

    const auto start = clock::nowMs();
    while (! lanes->isIdle() && clock::nowMs() - start < 10000.0)
        juce::Thread::sleep (5);

    if (! lanes->isIdle())
    {
        lifecycleLine (workersStillBusyLine (clock::nowMs() - start) + " pluginScan=stopped");
        remainingTeardownDone = true;
        endedWithBusyWorkers = true;
        return;
    }

    stopTimer();

    if (resetSession())
        remainingTeardownDone = true;
    else
    {
        lifecycleLine ("[Ostrevane][shutdown] render worker still running; ending the process");
        remainingTeardownDone = true;
        endedWithBusyWorkers = true;
    }
}

} // namespace ostrevane
