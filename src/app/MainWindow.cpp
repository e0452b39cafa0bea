#include "app/MainWindow.h"

#include "app/ExitDeadline.h"
#include "app/LifecycleLog.h"
#include "base/MonotonicClock.h"
#include "diagnostics/DiagnosticManager.h"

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

MainWindow::MainWindow (const juce::String& title, bool isHeadless)
    : juce::DocumentWindow (title, juce::Colour (0xff1a1a1a), juce::DocumentWindow::allButtons, false),
      headless (isHeadless)
{
    engineManager = std::make_unique<EngineManager> (std::make_unique<te::PropertyStorage> ("Ostrevane Pro"));
    pluginScanner = std::make_unique<PluginScanner> (engineManager->getEngine());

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
    pluginScanner.reset();
    engineManager.reset();
}

bool MainWindow::resetSession()
{
    return true;
}

bool MainWindow::uncloakMainWindow (const juce::String& reason)
{
    if (! cloakedForBoot)
        return false;

    cloakedForBoot = false;
    lifecycleLine ("[Ostrevane][lifecycle] main window uncloaked (" + reason + ")");
    return true;
}

void MainWindow::loadFrontend()
{
}

void MainWindow::prewarmPluginWindowWebContent()
{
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
            setTeardownStage (3, "cancel-bounce");
            break;

        case 3:
            setTeardownStage (4, "close-plugin-windows");
            break;

        case 4:
            setTeardownStage (5, "wait-for-workers");
            break;

        case 5:
            // Nothing runs on worker pools yet, so the workers are idle at once.
            setTeardownStage (6, "release-engine");
            break;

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

                auto* app = juce::JUCEApplicationBase::getInstance();
                if (armExitDeadline (app != nullptr ? app->getApplicationReturnValue() : 0))
                    lifecycleLine ("[Ostrevane][shutdown] exit deadline armed (" + juce::String (exitDeadlineDelayMs) + " ms)");
            }

            juce::JUCEApplicationBase::quit();
            break;
        }

        default:
            break;
    }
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
