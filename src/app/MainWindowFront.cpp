/*
 * Answers the workstation's and the page's requests from the main window's own state, and sends
 * window work back to the window or its secondary windows. The one thing it owns is the message
 * box on display; everything else is read from or written to the window it refers to. Shutdown
 * uses separate steps here for hiding the window, cancelling window work and closing the other
 * windows.
 */
#include "app/MainWindowFront.h"

#include "app/LifecycleLog.h"

namespace ostrevane
{

//==============================================================================
bool MainWindow::DesktopFront::isMidiEditorOpen() const      { return window.secondaryWindows->isMidiEditorOpen(); }
void MainWindow::DesktopFront::closeMidiEditorWindow()       { window.secondaryWindows->closeMidiEditorWindow(); }
void MainWindow::DesktopFront::closeAutomationWindow()       { window.secondaryWindows->closeAutomationWindow(); }
bool MainWindow::DesktopFront::isPageOnScreen()              { return window.isShowing() && ! window.isMinimised(); }
void MainWindow::DesktopFront::refreshWindowChromeState()    { window.pushWindowChromeState (false); }

void MainWindow::DesktopFront::pushToMidiEditorWindows (const juce::String& event, const juce::var& data)
{
    window.secondaryWindows->pushToMidiEditorWindows (event, data);
}

juce::StringArray MainWindow::DesktopFront::midiEditorWindowTrackIds() const
{
    return window.secondaryWindows->midiEditorWindowTrackIds();
}

void MainWindow::DesktopFront::hideWindow()
{
    // Cloaked first, so the window disappears at once rather than animating away.
    window.setBootCloak (true);
    window.setVisible (false);
}

void MainWindow::DesktopFront::cancelWindowWork()
{
    // The callbacks go first. A resize still under way can then no longer finish its deferred
    // layout through them, so the deferral is ended by hand on the next line.
    window.chrome->setSizeMoveCallbacks (window, {}, {});
    window.finishDeferredHostLayout();
    window.fileChoosers->abandonOpenDialog();
}

void MainWindow::DesktopFront::closeWindows()
{
    closeMidiEditorWindow();
    closeAutomationWindow();
    window.prewarmView.reset();
}

//==============================================================================
bool MainWindow::DesktopFront::isOnSessionPicker() const     { return window.viewMode == ViewMode::picker; }
bool MainWindow::DesktopFront::isShowingUncloaked() const    { return window.isVisible() && ! window.cloakedForBoot; }

// Returns at once; the answer arrives later through onResult, which may be null. Headless,
// onResult is not called.
void MainWindow::DesktopFront::showMessageBox (const juce::String& title, const juce::String& message,
                                               const juce::StringArray& buttons, std::function<void (int)> onResult)
{
    // Without a display there is nobody to ask: the question is logged and stays open.
    if (window.headless)
    {
        lifecycleLine ("[Ostrevane][webview] dialog: " + title);
        return;
    }

    activeMessageBox = std::make_unique<juce::AlertWindow> (title, message, juce::MessageBoxIconType::WarningIcon, &window);

    // Return picks the first button, Escape the last; results: first = 1, last = 0.
    for (int i = 0; i < buttons.size(); ++i)
    {
        // Two buttons give 1 and 0. A single button gives 0 and takes both Return and Escape,
        // being first and last at once.
        const int result = buttons.size() == 1 ? 0 : (i == 0 ? 1 : 0);
        activeMessageBox->addButton (buttons[i], result,
                                     i == 0 ? juce::KeyPress (juce::KeyPress::returnKey) : juce::KeyPress(),
                                     i == buttons.size() - 1 ? juce::KeyPress (juce::KeyPress::escapeKey) : juce::KeyPress());
    }

    // The final false stops JUCE from deleting the box on dismissal, because activeMessageBox owns
    // it.
    activeMessageBox->enterModalState (true, juce::ModalCallbackFunction::create ([callback = std::move (onResult)] (int result)
    {
        if (callback != nullptr)
            callback (result);
    }), false);
}

void MainWindow::DesktopFront::dismissMessageBox()
{
    if (activeMessageBox != nullptr)
    {
        // Ends the modal state with 0, the result Escape gives, before the box is destroyed.
        activeMessageBox->exitModalState (0);
        activeMessageBox.reset();
    }
}

//==============================================================================
void MainWindow::DesktopFront::setOnSessionPicker (bool onPicker)
{
    window.viewMode = onPicker ? ViewMode::picker : ViewMode::workstation;
}

void MainWindow::DesktopFront::pushWindowChromeState (bool force)                    { window.pushWindowChromeState (force); }
bool MainWindow::DesktopFront::toggleFullscreen()                                   { return window.toggleFullscreen(); }
void MainWindow::DesktopFront::toggleMaximised()                                    { window.toggleMaximised(); }
void MainWindow::DesktopFront::beginWindowDrag()                                    { window.beginWindowDrag(); }
void MainWindow::DesktopFront::beginWindowResize (const juce::String& direction)    { window.beginWindowResize (direction); }
bool MainWindow::DesktopFront::hasSystemClipboard() const                           { return ! window.headless; }

void MainWindow::DesktopFront::minimiseWindow()
{
    if (! window.headless)
        window.setMinimised (true);
}

// Falls back to the host when there is no page or the page has no component, so the reference is
// valid either way. Do not keep it beyond the page's lifetime.
const juce::Component& MainWindow::DesktopFront::pageArea() const
{
    auto* page = window.workstation->getPage();
    if (auto* view = page != nullptr ? page->getComponent() : nullptr)
        return *view;
    return window.webViewHost;
}

void MainWindow::DesktopFront::noteInAppModal (bool modal)
{
    // A window cloaked for boot is unmapped here, yet counts as showing: the modal is
    // what reveals it.
    const bool showing = (window.isVisible() || window.cloakedForBoot) && ! window.isMinimised();

    // Only the change from no modal to modal raises the window. A repeated true does not take the
    // focus again, and a minimised window stays minimised.
    if (modal && ! window.inAppModalActive && showing)
    {
        // The cloak stays on until the frontend is ready. The flag is read again below, because
        // uncloaking can change it, and a window that is still cloaked is neither raised nor
        // focused.
        if (window.cloakedForBoot && window.workstation->frontendReady.load())
            window.uncloakMainWindow ("in-app modal");

        if (! window.cloakedForBoot)
        {
            window.chrome->bringToFront (window);
            window.focusWebView();
        }
    }

    window.inAppModalActive = modal;
}

void MainWindow::DesktopFront::setPageBackground (juce::Colour colour)
{
    window.webViewHost.setBackgroundColour (colour);
    if (window.workstation->getPage() != nullptr)
        window.workstation->getPage()->setBackgroundColour (colour);
    window.applyWebViewBackgroundFix (10);
}

} // namespace ostrevane
