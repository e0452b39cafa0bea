/*
 * Answers the page's application commands, mostly by handing them to the object that does the
 * work: the workstation, the quit flow, the front or the secondary windows. The adapter takes
 * steps of its own where the page moves between session picker and session, where overlays are
 * reported, and where the front has no system clipboard. Its own state is small: the splash
 * callback and the text copied on such a front.
 */
#include "app/AppCommandAdapter.h"

#include "app/FrontWindow.h"
#include "app/InAppOverlays.h"
#include "app/QuitFlow.h"
#include "app/SecondaryWindows.h"
#include "app/Workstation.h"
#include "base/KnownFolders.h"
#include "base/ValueReading.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"

namespace ostrevane::app
{

AppCommandAdapter::AppCommandAdapter (Workstation& services, QuitFlow& quit, FrontWindowCommands& frontWindow, SecondaryWindows& windows)
    : workstation (services), quitFlow (quit), front (frontWindow), secondaryWindows (windows)
{
}

//==============================================================================
void AppCommandAdapter::noteFrontendReady()                { workstation.noteFrontendReady(); }
juce::String AppCommandAdapter::takeStartupProjectPath()   { return workstation.takeStartupProjectPath(); }
juce::var AppCommandAdapter::takeStartupNotices()          { return workstation.takeStartupNotices(); }

juce::var AppCommandAdapter::mirrorLocalStorage (const juce::var& params, const juce::String& origin)
{
    return workstation.mirrorLocalStorage (params, origin);
}

void AppCommandAdapter::setSplashStatus (const juce::String& message)
{
    if (splashStatusCallback != nullptr)
        splashStatusCallback (message);
}

juce::String AppCommandAdapter::resourceProviderRoot()
{
    // Until the workstation has a page, a fixed root stands in for the page's own, so the caller
    // gets a root either way.
    return workstation.getPage() != nullptr ? workstation.getPage()->resourceProviderRoot() : juce::String ("ostrevane://app/");
}

void AppCommandAdapter::enterDaw()
{
    // A repeated call while in a session skips the window chrome but still asks for the device
    // below.
    if (front.isOnSessionPicker())
    {
        front.setOnSessionPicker (false);
        front.pushWindowChromeState (true);
    }

    // Where the driver allows it, the device starts opening while the page loads.
    workstation.getEngineManager().openSessionDeviceOnWorker();
}

void AppCommandAdapter::enterPicker()
{
    // Leaving the session: a hydration still running for it is dropped.
    workstation.getSessionHydration().replaceHydrationRun (nullptr);

    // The session's pending device actions are cancelled and its device closed.
    workstation.getEngineManager().closeSessionAudio();
    workstation.getEngineManager().resetTrackInputReport();

    // The session's windows are closed before the front is marked as being on the picker, so that
    // none stays up for a session that has been left.
    workstation.getInsertManager().closeAllEditorWindows();
    secondaryWindows.closeMidiEditorWindow();
    secondaryWindows.closeAutomationWindow();
    // Lets the next enterDaw() take its chrome branch; no chrome state is pushed from here.
    front.setOnSessionPicker (true);
}

//==============================================================================
void AppCommandAdapter::closeWindow()
{
    // The application's own quit when there is one, so that every way out runs the same.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        quitFlow.requestQuit();
}

// These three go straight to the quit flow, even where closeWindow() went through the application
// object.
void AppCommandAdapter::confirmQuit()            { quitFlow.confirmQuit(); }
void AppCommandAdapter::cancelQuit()             { quitFlow.cancelQuit(); }
void AppCommandAdapter::noteShutdownUiReady()    { quitFlow.noteShutdownUiReady(); }

//==============================================================================
bool AppCommandAdapter::toggleFullscreen()                                { return front.toggleFullscreen(); }
void AppCommandAdapter::toggleMaximised()                                 { front.toggleMaximised(); }
void AppCommandAdapter::minimiseWindow()                                  { front.minimiseWindow(); }
void AppCommandAdapter::beginWindowDrag()                                 { front.beginWindowDrag(); }
void AppCommandAdapter::beginWindowResize (const juce::String& direction) { front.beginWindowResize (direction); }
void AppCommandAdapter::requestWindowChromeState()                        { front.pushWindowChromeState (true); }
void AppCommandAdapter::setNativeBackground (juce::Colour colour)         { front.setPageBackground (colour); }

void AppCommandAdapter::setInAppOverlays (const juce::var& params)
{
    const auto& area = front.pageArea();
    // The function handed over turns a rectangle relative to the page area into screen
    // coordinates. With the area's corner at (100, 50) on an unscaled screen, a rectangle at (10,
    // 20) becomes one at (110, 70) of the same size.
    const auto overlays = overlaysFromPage (params, area.getWidth(), area.getHeight(),
                                            [&area] (juce::Rectangle<int> rect) { return area.localAreaToGlobal (rect); });

    // The insert manager and the secondary windows get the same list, so both work from one set of
    // rectangles.
    workstation.getInsertManager().setInAppOverlays (overlays);

    // A report without "modal" is passed on as false, not skipped.
    const bool modal = json::boolOf (params.getProperty ("modal", false));
    secondaryWindows.setOverlays (overlays, modal);
    front.noteInAppModal (modal);
}

//==============================================================================
services::UpdateManager& AppCommandAdapter::updates()      { return workstation.getUpdateManager(); }

void AppCommandAdapter::copyToClipboard (const juce::String& text)
{
    // Copying and reading ask the front the same question, so text kept here on a front without a
    // system clipboard is what clipboardText() gives back.
    if (front.hasSystemClipboard())
        juce::SystemClipboard::copyTextToClipboard (text);
    else
        ownClipboard = text;
}

juce::String AppCommandAdapter::clipboardText()
{
    return front.hasSystemClipboard() ? juce::SystemClipboard::getTextFromClipboard() : ownClipboard;
}

void AppCommandAdapter::openInBrowser (const juce::String& address)       { workstation.launcher().openAddress (address); }
void AppCommandAdapter::revealInFileManager (const juce::File& folder)   { workstation.launcher().revealFolder (folder); }
juce::File AppCommandAdapter::homeFolder()                                { return KnownFolders::fromProcessEnvironment().home(); }

void AppCommandAdapter::emitEvent (const juce::String& event, const juce::var& data)
{
    workstation.emitEvent (event, data);
}

// The function may be called after this adapter is gone, so it holds a weak reference, not a plain
// pointer. The null test has to come first, because the second test reads through that reference.
std::function<void (const juce::var&)> AppCommandAdapter::signInOutcomeTarget()
{
    return [weak = juce::WeakReference<AppCommandAdapter> (this)] (const juce::var& outcome)
    {
        // A front being torn down no longer has a page to tell.
        if (weak != nullptr && ! weak->workstation.isTearingDown())
            weak->emitEvent ("authCallback", outcome);
    };
}

} // namespace ostrevane::app
