/*
 * Answers small requests on the main window: title-bar actions, clipboard, background colour,
 * opening links and folders, and the sign-in result. Calls pass on to the page, the web view host
 * or the workstation's launcher. The page can be absent, so it is tested for null before use.
 * Headless, minimising does nothing and the clipboard is a member string.
 */
#include "app/MainWindow.h"
#include "base/ValueReading.h"

#include "app/LifecycleLog.h"
#include "base/JsonWriter.h"
#include "bridge/ResultRouting.h"
#include "platform/webview/HeadlessPage.h"

namespace ostrevane
{

//==============================================================================
void MainWindow::setSplashStatus (const juce::String& message)
{
    if (splashStatusCallback != nullptr)
        splashStatusCallback (message);
}

juce::String MainWindow::resourceProviderRoot()
{
    return workstation->getPage() != nullptr ? workstation->getPage()->resourceProviderRoot() : juce::String ("ostrevane://app/");
}

void MainWindow::closeWindow()                  { closeButtonPressed(); }
void MainWindow::requestWindowChromeState()     { pushWindowChromeState (true); }

void MainWindow::minimiseWindow()
{
    if (! headless)
        setMinimised (true);
}

void MainWindow::setNativeBackground (juce::Colour colour)
{
    // The host is coloured whether or not a page exists, so the colour is not lost when the page
    // is absent.
    webViewHost.setBackgroundColour (colour);
    if (workstation->getPage() != nullptr)
        workstation->getPage()->setBackgroundColour (colour);
    applyWebViewBackgroundFix (10);
}

void MainWindow::copyToClipboard (const juce::String& text)
{
    // Without a display the clipboard is the window's own, for the page to read back.
    if (headless)
        headlessClipboard = text;
    else
        juce::SystemClipboard::copyTextToClipboard (text);
}

juce::String MainWindow::clipboardText()
{
    return headless ? headlessClipboard : juce::SystemClipboard::getTextFromClipboard();
}

void MainWindow::openInBrowser (const juce::String& address)
{
    workstation->launcher().openAddress (address);
}

void MainWindow::revealInFileManager (const juce::File& folder)
{
    workstation->launcher().revealFolder (folder);
}

// The returned callback may outlive the window, so it holds a weak reference. Call it on the
// message thread: elsewhere the null check could race with the window's destruction.
std::function<void (const juce::var&)> MainWindow::signInOutcomeTarget()
{
    return [weak = juce::WeakReference<MainWindow> (this)] (const juce::var& outcome)
    {
        // A window being torn down no longer has a page to tell.
        if (weak != nullptr && ! weak->isTearingDown())
            weak->emitEvent ("authCallback", outcome);
    };
}

//==============================================================================
} // namespace ostrevane
