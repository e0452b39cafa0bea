/*
 * Handles closing the main window: passing on the quit request, hiding the window, dropping its
 * pending work and closing its secondary windows.
 */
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
    // The application object decides about quitting; the window asks for it directly only when
    // there is none.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        requestQuit();
}

void MainWindow::hideWindow()
{
    // Cloaked first, so the window disappears at once rather than animating away.
    setBootCloak (true);
    setVisible (false);
}

void MainWindow::cancelWindowWork()
{
    // Callbacks are cleared before the deferred layout is finished, so they cannot fire
    // afterwards.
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

} // namespace ostrevane
