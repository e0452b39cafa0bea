#include "app/MainWindow.h"
#include "app/InAppOverlays.h"
#include "base/ValueReading.h"

#include "inserts/InsertManager.h"

#include "bridge/BridgeBookkeeping.h"
#include "platform/window/WindowChromeRules.h"

namespace ostrevane
{

bool MainWindow::toggleFullscreen()
{
    fullScreen = ! fullScreen;

    // Without a display there is no monitor to fill: only the state changes.
    if (! headless)
        applyFullScreen();

    pushWindowChromeState (true);
    return fullScreen;
}

void MainWindow::applyFullScreen()
{
    // The window manager's full screen covers the panels too; without one that offers
    // it, the window fills the monitor itself.
    if (! chrome->setFullScreen (*this, fullScreen))
        setFullScreen (fullScreen);
}

void MainWindow::toggleMaximised()
{
    if (fullScreen)
    {
        fullScreen = false;
        if (! headless)
            applyFullScreen();
    }
    else
    {
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto* display = displays.getDisplayForRect (getScreenBounds());
        if (display == nullptr)
            display = displays.getPrimaryDisplay();

        if (display != nullptr)
        {
            const auto area = display->userArea;

            if (isPlacedOnUserArea())
                setBounds (platform::windowchrome::restoredBounds (area));
            else
            {
                setBounds (area);
            }
        }
    }

    pushWindowChromeState();
}

void MainWindow::beginWindowDrag()
{
    if (fullScreen || isPlacedOnUserArea())
        return;   // a maximised window does not move

    chrome->beginWindowDrag (*this);
}

void MainWindow::beginWindowResize (const juce::String& direction)
{
    if (fullScreen)
        return;

    webViewHost.layoutDeferred = true;

    // The window manager runs the resize after this returns: with the size-move hooks in
    // place its end finishes the deferral; without them nothing would, so it ends here.
    const bool started = chrome->beginWindowResize (*this, direction);

    if (! (started && resizeHooksInstalled))
        finishDeferredHostLayout();
}

void MainWindow::enterPicker()
{
    // Leaving the session: a hydration still running for it is dropped.
    replaceHydrationRun (nullptr);

    // The session's pending device actions are cancelled and its device closed.
    workstation->getEngineManager().closeSessionAudio();
    workstation->getEngineManager().resetTrackInputReport();

    workstation->getInsertManager().closeAllEditorWindows();
    closeMidiEditorWindow();
    closeAutomationWindow();
    viewMode = ViewMode::picker;
}

void MainWindow::enterDaw()
{
    if (viewMode != ViewMode::workstation)
    {
        viewMode = ViewMode::workstation;
        pushWindowChromeState (true);
    }

    // Where the driver allows it, the device starts opening while the page loads.
    workstation->getEngineManager().openSessionDeviceOnWorker();
}

void MainWindow::setInAppOverlays (const juce::var& params)
{
    auto* viewComponent = workstation->getPage() != nullptr ? workstation->getPage()->getComponent() : nullptr;
    const int viewWidth = viewComponent != nullptr ? viewComponent->getWidth() : webViewHost.getWidth();
    const int viewHeight = viewComponent != nullptr ? viewComponent->getHeight() : webViewHost.getHeight();
    const auto* origin = viewComponent != nullptr ? static_cast<const juce::Component*> (viewComponent) : &webViewHost;

    const auto overlays = app::overlaysFromPage (params, viewWidth, viewHeight,
                                                 [origin] (juce::Rectangle<int> area) { return origin->localAreaToGlobal (area); });

    workstation->getInsertManager().setInAppOverlays (overlays);

    const bool modal = json::boolOf (params.getProperty ("modal", false));
    secondaryWindows->setOverlays (overlays, modal);

    // A window cloaked for boot is unmapped here, yet counts as showing: the modal is
    // what reveals it.
    const bool showing = (isVisible() || cloakedForBoot) && ! isMinimised();

    if (modal && ! inAppModalActive && showing)
    {
        if (cloakedForBoot && workstation->frontendReady.load())
            uncloakMainWindow ("in-app modal");

        if (! cloakedForBoot)
        {
            chrome->bringToFront (*this);
            focusWebView();
        }
    }

    inAppModalActive = modal;
}

} // namespace ostrevane
