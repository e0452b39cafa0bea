#include "app/MainWindow.h"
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
    getEngineManager().closeSessionAudio();
    getEngineManager().resetTrackInputReport();

    getInsertManager().closeAllEditorWindows();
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
    getEngineManager().openSessionDeviceOnWorker();
}

void MainWindow::setInAppOverlays (const juce::var& params)
{
    const auto viewport = params["viewport"];
    const int pageWidth = static_cast<int> (viewport["width"]);
    const int pageHeight = static_cast<int> (viewport["height"]);

    auto* viewComponent = workstation->getPage() != nullptr ? workstation->getPage()->getComponent() : nullptr;
    const int viewWidth = viewComponent != nullptr ? viewComponent->getWidth() : webViewHost.getWidth();
    const int viewHeight = viewComponent != nullptr ? viewComponent->getHeight() : webViewHost.getHeight();
    const auto* origin = viewComponent != nullptr ? static_cast<const juce::Component*> (viewComponent) : &webViewHost;

    std::vector<InAppOverlay> overlays;

    if (const auto* rects = params["rects"].getArray())
    {
        for (const auto& entry : *rects)
        {
            const juce::Rectangle<int> area (static_cast<int> (entry["x"]), static_cast<int> (entry["y"]),
                                             static_cast<int> (entry["width"]), static_cast<int> (entry["height"]));
            if (area.getWidth() <= 0 || area.getHeight() <= 0)
                continue;

            auto id = json::textOf (entry["id"]);
            if (id.isEmpty())
                id = "rect:" + juce::String (area.getX()) + " " + juce::String (area.getY()) + " "
                   + juce::String (area.getWidth()) + " " + juce::String (area.getHeight());

            const auto scaled = bridge::scaleRectangle (area, pageWidth, pageHeight, viewWidth, viewHeight);
            overlays.push_back ({ id, origin->localAreaToGlobal (scaled) });
        }
    }

    getInsertManager().setInAppOverlays (overlays);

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
