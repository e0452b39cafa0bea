#include "app/MainWindow.h"
#include "base/ValueReading.h"

#include "app/LifecycleLog.h"
#include "base/JsonWriter.h"
#include "bridge/ResultRouting.h"
#include "platform/webview/HeadlessPage.h"

namespace ostrevane
{

//==============================================================================
//==============================================================================
//==============================================================================
//==============================================================================
void MainWindow::noteFrontendReady()
{
    // A reloaded page has no meter frame yet: the next one goes out in full.
    workstation->getMeterFramePublisher().reset();
    getEngineManager().releaseBulkEditHold ("page reload");

    if (! workstation->frontendReady.exchange (true))
        consoleLine ("[Ostrevane][lifecycle] frontend reported ready");

    getEngineManager().reportTrackInputChanges();
}

void MainWindow::setSplashStatus (const juce::String& message)
{
    if (splashStatusCallback != nullptr)
        splashStatusCallback (message);
}

juce::String MainWindow::takeStartupProjectPath()
{
    if (workstation->getStartupProjectPath() == nullptr)
        return {};

    workstation->getStartupProjectPath()->taken = true;
    return workstation->getStartupProjectPath()->path;
}

juce::var MainWindow::mirrorLocalStorage (const juce::var& params, const juce::String& origin)
{
    return localStorageMirror.handleCommand (params, origin);
}

juce::String MainWindow::resourceProviderRoot()
{
    return workstation->getPage() != nullptr ? workstation->getPage()->resourceProviderRoot() : juce::String ("ostrevane://app/");
}

juce::var MainWindow::takeStartupNotices()
{
    // The measurement guard's notices come first, the scanner's crash notices after.
    auto notices = workstation->getMeasurementGuard().takeStartupNotices();
    for (auto& notice : getPluginScanner().takeStartupNotices())
        notices.add (notice);
    return notices;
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

platform::Launcher& MainWindow::launcher()
{
    if (launcherInUse == nullptr)
    {
        // A process driven by the headless page (with or without native windows) shows
        // what would open there; a test may name a program that receives the exact
        // arguments the desktop's launcher passes.
        if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr)
            launcherInUse = std::make_unique<platform::HeadlessLauncher> ([page] (const juce::var& line) { page->writeProtocolLine (line); },
                                                                          juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_LAUNCHER", {}));
        else
            launcherInUse = std::make_unique<platform::SpawnLauncher>();
    }

    return *launcherInUse;
}

void MainWindow::openInBrowser (const juce::String& address)
{
    launcher().openAddress (address);
}

void MainWindow::revealInFileManager (const juce::File& folder)
{
    launcher().revealFolder (folder);
}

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
