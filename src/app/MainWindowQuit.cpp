#include "app/MainWindow.h"

#include "app/ExitDeadline.h"
#include "app/LifecycleLog.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/HeldNoteRelease.h"
#include "instruments/SampleInstrumentStore.h"
#include "inserts/InsertManager.h"

namespace ostrevane
{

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
                   + " pending=" + (quitPending ? "1" : "0") + " picker=" + (viewMode == ViewMode::picker ? "1" : "0"));

    if (quitConfirmed || quitPending)
        return;

    diagnostics::DiagnosticManager::getInstance().setAppState ("quitting", true);

    // Nothing on the session picker can be lost, and a dead page cannot answer.
    if (viewMode == ViewMode::picker || frontendDead)
    {
        confirmQuit();
        return;
    }

    quitPending = true;
    emitEvent ("appQuitRequested", juce::var());
}

void MainWindow::confirmQuit()
{
    if (quitConfirmed)
        return;

    quitConfirmed = true;
    quitPending = false;

    if (activeMessageBox != nullptr)
    {
        activeMessageBox->exitModalState (0);
        activeMessageBox.reset();
    }

    teardown->awaitShutdownPaint();

    if (isVisible() && ! cloakedForBoot)
    {
        announceShutdown();

        juce::Timer::callAfterDelay (shutdownPaintWaitMs, [weak = juce::WeakReference<MainWindow> (this)]
        {
            if (weak != nullptr && weak->getTeardownStage() == TeardownStage::awaitingShutdownPaint)
            {
                consoleErrorLine ("[Ostrevane][shutdown] UI paint acknowledgement timed out; continuing with the main window visible");
                weak->beginTeardown();
            }
        });
        return;
    }

    // A hidden or cloaked window shows nothing to paint.
    beginTeardown();
}

void MainWindow::announceShutdown()
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("title", "Closing Ostrevane Pro");
    data->setProperty ("message", "Tearing down audio, plugins, and windows...");
    emitEvent ("appShutdownRequested", juce::var (data));
}

void MainWindow::quitWithoutConfirmation()
{
    requestQuit();
    confirmQuit();
}

void MainWindow::cancelQuit()
{
    if (! quitConfirmed)
        quitPending = false;
}

void MainWindow::noteShutdownUiReady()
{
    if (getTeardownStage() != TeardownStage::awaitingShutdownPaint)
        return;

    lifecycleLine ("[Ostrevane][shutdown] React feedback painted");
    beginTeardown();
}

void MainWindow::beginTeardown()
{
    if (teardownStarted.exchange (true))
        return;

    teardown->begin();

    // The stages advance on the heartbeat; make sure it runs even when the quit came
    // before start-up started it.
    if (! isTimerRunning())
        startTimer (Heartbeat::periodMs);
}

TeardownSequence::Steps MainWindow::teardownSteps()
{
    TeardownSequence::Steps steps;

    steps.releaseEngine = [this]
    {
        if (! resetSession())
            return false;

        shutdownEngine();
        return true;
    };
    steps.stopHeartbeat = [this] { stopTimer(); };
    steps.hideWindow = [this]
    {
        // Cloaked first, so the window disappears at once rather than animating away.
        setBootCloak (true);
        setVisible (false);
    };
    steps.finished = [this] (bool busy) { finishTeardown (busy); };

    steps.cancelAsyncWork = [this]
    {
        if (webView != nullptr)
            webView->setEvents ({});

        chrome->setSizeMoveCallbacks (*this, {}, {});
        finishDeferredHostLayout();

        fileChooser.reset();
        filePreviewPlayer->stop();
        liveStreamManager->closeAll();
        engineManager->virtualAllNotesOff();   // no note of the on-screen keyboard rings on
        boundedPlayback->cancel();
        instruments::SampleInstrumentStore::getInstance().shutdown();
        pluginScanner->requestScanThreadStop();
        engineManager->cancelDeviceWork();

        // A key or preview note still down would hang on while the rest drains.
        if (recordingManager != nullptr)
            recordingManager->virtualAllNotesOff();
        if (insertManager != nullptr)
            insertManager->virtualAllNotesOff();
        releaseHeldNotes (*engineManager);
    };
    steps.cancelBounce = [this] { loudnessRenderer->cancel (true); bounceManager->cancel(); };
    steps.closeWindows = [this]
    {
        insertManager->closeAllEditorWindows();

        if (midiEditorBridge != nullptr)
            midiEditorBridge->closeWindow();
        if (automationBridge != nullptr)
            automationBridge->closeWindow();

        prewarmView.reset();
    };
    steps.dropPoolQueues = [this]
    {
        for (auto* pool : { analysisPool.get(), tempoPool.get(), hydrateReadPool.get() })
            if (pool != nullptr)
                pool->removeQueuedJobs();
    };
    steps.poolJobs = [this]
    {
        const auto jobs = [] (const std::unique_ptr<SerialWorker>& pool) { return pool != nullptr ? pool->getNumJobs() : 0; };
        return TeardownSequence::PoolJobs { jobs (analysisPool), jobs (tempoPool), jobs (hydrateReadPool) };
    };
    steps.tryReapScanThread = [this] (double graceMs)
    {
        // Below zero waits for the thread however long it takes.
        return pluginScanner->tryReapScanThread (graceMs < 0.0 ? std::numeric_limits<int>::max() : (int) graceMs);
    };
    steps.sessionDeviceWorkerRunning = [this] { return engineManager->hasDeviceWorkerRunning(); };
    steps.liveStreamFetchersRunning = [this] { return liveStreamManager->reapFinishedFetchers() > 0; };
    steps.otherWorkBusy = [this]
    {
        return ! loudnessRenderer->isIdle() || bounceManager->isRenderWorkerRunning()
            || instruments::SampleInstrumentStore::getInstance().isBusy();
    };

    return steps;
}

void MainWindow::shutdownEngine()
{
    // The audio device stops calling into the session before anything of it is let go.
    engineManager->shutdown();
    engineManager->getEngine().getDeviceManager().deviceManager.closeAudioDevice();
}

void MainWindow::finishTeardown (bool busyWorkersLeft)
{
    // A measurement that ended normally leaves no pedal behind, even inside its grace time.
    measurementPluginGuard->clearPendingGrace();

    if (! busyWorkersLeft)
    {
        diagnostics::DiagnosticManager::getInstance().recordCleanShutdown();

        // The deadline ends the whole process: only the application's own window arms it.
        auto* app = juce::JUCEApplicationBase::getInstance();
        if (app != nullptr && armExitDeadline (app->getApplicationReturnValue()))
            lifecycleLine ("[Ostrevane][shutdown] exit deadline armed (" + juce::String (exitDeadlineDelayMs) + " ms)");
    }

    if (juce::JUCEApplicationBase::getInstance() != nullptr)
        juce::JUCEApplicationBase::quit();
}

void MainWindow::finalizeTeardown()
{
    if (isWindowFinalized())
        return;

    // From here no callback starts new work.
    teardownStarted = true;
    teardown->finalizeWindow();

    auto& store = instruments::SampleInstrumentStore::getInstance();
    store.shutdown();
    store.setStatusCallback (nullptr);
    store.setDownloader (nullptr);
}

} // namespace ostrevane
