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

    workstation->getTeardown().awaitShutdownPaint();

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

void MainWindow::hideWindow()
{
    // Cloaked first, so the window disappears at once rather than animating away.
    setBootCloak (true);
    setVisible (false);
}

void MainWindow::cancelWindowWork()
{
    chrome->setSizeMoveCallbacks (*this, {}, {});
    finishDeferredHostLayout();
    fileChoosers->abandonOpenDialog();
}

void MainWindow::closeWindows()
{
    closeMidiEditorWindow();
    closeAutomationWindow();
    prewarmView.reset();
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

} // namespace ostrevane
