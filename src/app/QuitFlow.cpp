/*
 * Carries a quit through two flags: pending while the page is being asked, confirmed once the quit
 * is settled. requestQuit either asks the page or confirms directly, and confirmQuit leads to the
 * teardown. For a visible window the teardown waits for noteShutdownUiReady or a timer, whichever
 * comes first.
 */
#include "app/QuitFlow.h"

#include "app/LifecycleLog.h"
#include "app/Workstation.h"
#include "diagnostics/DiagnosticManager.h"

namespace ostrevane::app
{

QuitFlow::QuitFlow (Workstation& owner, FrontWindow& front, std::function<bool()> isPageDead)
    : workstation (owner), window (front), pageIsDead (std::move (isPageDead))
{
}

void QuitFlow::requestQuit()
{
    const bool onPicker = window.isOnSessionPicker();
    lifecycleLine (juce::String ("[Ostrevane][lifecycle] requestQuit confirmed=") + (confirmed ? "1" : "0")
                   + " pending=" + (pending ? "1" : "0") + " picker=" + (onPicker ? "1" : "0"));

    // A repeated request, such as a second click on close, does not ask the page again.
    if (confirmed || pending)
        return;

    diagnostics::DiagnosticManager::getInstance().setAppState ("quitting", true);

    // Nothing on the session picker can be lost, and a dead page cannot answer.
    if (onPicker || (pageIsDead != nullptr && pageIsDead()))
    {
        confirmQuit();
        return;
    }

    pending = true;
    workstation.emitEvent ("appQuitRequested", juce::var());
}

void QuitFlow::confirmQuit()
{
    if (confirmed)
        return;

    confirmed = true;
    pending = false;
    window.dismissMessageBox();

    // Must precede the announcement: the page's acknowledgement and the timer both act only in the
    // awaitingShutdownPaint stage.
    workstation.getTeardown().awaitShutdownPaint();

    if (window.isShowingUncloaked())
    {
        announceShutdown();

        juce::Timer::callAfterDelay (shutdownPaintWaitMs, [weak = juce::WeakReference<QuitFlow> (this)]
        {
            // Once an acknowledgement has moved the teardown on, the stage differs and the timer
            // does nothing.
            if (weak != nullptr && weak->workstation.getTeardownStage() == TeardownStage::awaitingShutdownPaint)
            {
                consoleErrorLine ("[Ostrevane][shutdown] UI paint acknowledgement timed out; continuing with the main window visible");
                weak->workstation.beginTeardown();
            }
        });
        return;
    }

    // A hidden or cloaked window shows nothing to paint.
    workstation.beginTeardown();
}

void QuitFlow::announceShutdown()
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("title", "Closing Ostrevane Pro");
    data->setProperty ("message", "Tearing down audio, plugins, and windows...");
    workstation.emitEvent ("appShutdownRequested", juce::var (data));
}

void QuitFlow::quitWithoutConfirmation()
{
    // If requestQuit has confirmed already, the second call returns at once; otherwise it settles
    // the pending question without the page's answer.
    requestQuit();
    confirmQuit();
}

void QuitFlow::cancelQuit()
{
    // After confirmation a cancel comes too late and changes nothing.
    if (! confirmed)
        pending = false;
}

void QuitFlow::noteShutdownUiReady()
{
    if (workstation.getTeardownStage() != TeardownStage::awaitingShutdownPaint)
        return;

    lifecycleLine ("[Ostrevane][shutdown] React feedback painted");
    workstation.beginTeardown();
}

} // namespace ostrevane::app
