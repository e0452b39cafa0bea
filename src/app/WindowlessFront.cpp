#include "app/WindowlessFront.h"

#include "app/InAppOverlays.h"

#include "app/LifecycleLog.h"
#include "app/MainWindow.h"
#include "base/KnownFolders.h"
#include "base/ValueReading.h"
#include "bridge/BridgeBookkeeping.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "midieditorwindow/FloatingPluginWindow.h"

namespace ostrevane::app
{

namespace
{
    // The page's size where there is no monitor to fill: a desktop's, as an off-screen
    // main window keeps.
    constexpr int windowlessPageWidth = 1440, windowlessPageHeight = 900;
}

WindowlessFront::WindowlessFront (Workstation::Options options)
{
    pageOwner.setSize (windowlessPageWidth, windowlessPageHeight);
    auto* webViews = options.webViews;
    workstation = std::make_unique<Workstation> (std::move (options));
    workstation->setFront (this);

    auto& frontWindow = static_cast<FrontWindow&> (*this);
    quitFlow = std::make_unique<QuitFlow> (*workstation, frontWindow, [this] { return pageRecovery->isFrontendDead(); });
    pageRecovery = std::make_unique<PageRecovery> (*workstation, *quitFlow, frontWindow);
    fileChoosers = std::make_unique<FileChoosers> (*workstation, []() -> juce::Component* { return nullptr; });
    connectMainPage();

    secondaryWindows = std::make_unique<SecondaryWindows> (SecondaryWindows::Setup {
        .workstation = *workstation,
        .chrome = chrome,
        .nativeWindows = false,
        .webViews = webViews,
        .mainWindow = {},
        .pageBackground = [this] { return pageBackground; },
        .midiEditorAddress = [] (const juce::String& trackId) { return MainWindow::midiEditorPageAddress (trackId); },
        .midiToolAddress = [] (const juce::String& tool, const juce::String& trackId) { return MainWindow::midiToolPageAddress (tool, trackId); },
        .automationAddress = MainWindow::automationPageAddress(),
        .pluginWindowAddress = [] (const juce::String& surface, const juce::String& insertId) { return MainWindow::pluginWindowPageAddress (surface, insertId); } });

    workstation->connectCommandHosts (Workstation::CommandHosts {
        .app = this, .choosers = fileChoosers.get(),
        .midiEditor = &secondaryWindows->getMidiEditorBridge(), .automationWindows = &secondaryWindows->getAutomationBridge() });
}

WindowlessFront::~WindowlessFront()
{
    workstation->stopHeartbeat();
    workstation->getInsertManager().closeAllEditorWindows();
    FloatingPluginWindow::setStateReporter (nullptr);
    workstation->setFront (nullptr);
    secondaryWindows.reset();
}

void WindowlessFront::connectMainPage()
{
    auto* page = workstation->getPage();
    if (page == nullptr)
        return;

    platform::WebView::Events events;
    pageRecovery->listenTo (events);
    page->setEvents (std::move (events));
    page->setBackgroundColour (pageBackground);
    workstation->connectPage (*page, Workstation::SenderPointer (&pageOwner));
}

void WindowlessFront::closeWindows()
{
    closeMidiEditorWindow();
    closeAutomationWindow();
}

void WindowlessFront::showMessageBox (const juce::String& title, const juce::String&, const juce::StringArray&, std::function<void (int)>)
{
    // Nobody is there to ask: the question is logged and stays open.
    lifecycleLine ("[Ostrevane][webview] dialog: " + title);
}

void WindowlessFront::setSplashStatus (const juce::String& message)
{
    if (splashStatusCallback != nullptr)
        splashStatusCallback (message);
}

juce::String WindowlessFront::resourceProviderRoot()
{
    return workstation->getPage() != nullptr ? workstation->getPage()->resourceProviderRoot() : juce::String ("ostrevane://app/");
}

void WindowlessFront::enterDaw()
{
    if (onPicker)
    {
        onPicker = false;
        pushWindowChromeState (true);
    }

    // Where the driver allows it, the device starts opening while the page loads.
    workstation->getEngineManager().openSessionDeviceOnWorker();
}

void WindowlessFront::enterPicker()
{
    // Leaving the session: a hydration still running for it is dropped.
    workstation->getSessionHydration().replaceHydrationRun (nullptr);

    // The session's pending device actions are cancelled and its device closed.
    workstation->getEngineManager().closeSessionAudio();
    workstation->getEngineManager().resetTrackInputReport();

    workstation->getInsertManager().closeAllEditorWindows();
    closeMidiEditorWindow();
    closeAutomationWindow();
    onPicker = true;
}

void WindowlessFront::closeWindow()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        quitFlow->requestQuit();
}

bool WindowlessFront::toggleFullscreen()
{
    // There is no monitor to fill: only the state changes.
    fullScreen = ! fullScreen;
    pushWindowChromeState (true);
    return fullScreen;
}

void WindowlessFront::toggleMaximised()
{
    fullScreen = false;
    pushWindowChromeState (false);
}

void WindowlessFront::pushWindowChromeState (bool force)
{
    // Off the desktop the page's own toggle says; nothing is ever maximised.
    auto* data = new juce::DynamicObject();
    data->setProperty ("fullscreen", fullScreen);
    data->setProperty ("maximized", false);
    const juce::var state (data);

    const auto text = juce::JSON::toString (state, true);
    if (! force && text == lastWindowChromeText)
        return;

    lastWindowChromeText = text;
    emitEvent ("windowChromeState", state);
}

void WindowlessFront::setInAppOverlays (const juce::var& params)
{
    // Off the desktop the page's view sits at the origin.
    const auto overlays = overlaysFromPage (params, windowlessPageWidth, windowlessPageHeight, [] (juce::Rectangle<int> area) { return area; });

    workstation->getInsertManager().setInAppOverlays (overlays);
    secondaryWindows->setOverlays (overlays, json::boolOf (params.getProperty ("modal", false)));
}

void WindowlessFront::setNativeBackground (juce::Colour colour)
{
    pageBackground = colour;
    if (workstation->getPage() != nullptr)
        workstation->getPage()->setBackgroundColour (colour);
}

void WindowlessFront::openInBrowser (const juce::String& address)        { workstation->launcher().openAddress (address); }
void WindowlessFront::revealInFileManager (const juce::File& folder)    { workstation->launcher().revealFolder (folder); }
juce::File WindowlessFront::homeFolder()                                  { return KnownFolders::fromProcessEnvironment().home(); }

std::function<void (const juce::var&)> WindowlessFront::signInOutcomeTarget()
{
    return [weak = juce::WeakReference<WindowlessFront> (this)] (const juce::var& outcome)
    {
        if (weak != nullptr && ! weak->workstation->isTearingDown())
            weak->emitEvent ("authCallback", outcome);
    };
}

} // namespace ostrevane::app
