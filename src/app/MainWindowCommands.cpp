#include "app/MainWindow.h"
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

} // namespace ostrevane
