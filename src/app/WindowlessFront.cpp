/*
 * Builds a workstation with no window around its page, gives it the helpers that need a front, and
 * takes them apart in a fixed order. The helpers borrow the workstation, so it is made first, and
 * later helpers may refer to earlier ones. Window state is a single full-screen flag that travels
 * to the page as a windowChromeState event. The page itself may be missing, and code that reaches
 * for it tests for that.
 */
#include "app/WindowlessFront.h"

#include "app/LifecycleLog.h"
#include "app/PageAddresses.h"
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
    // Read before the options are moved into the workstation on the next line; the secondary
    // windows need it further down.
    auto* webViews = options.webViews;
    workstation = std::make_unique<Workstation> (std::move (options));
    workstation->setFront (this);

    auto& frontWindow = static_cast<FrontWindowCommands&> (*this);
    // Quit flow and page recovery need each other. The lambda looks pageRecovery up when it is
    // called, so that may be made one line later, but it must exist before the first call.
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
        .midiEditorAddress = midiEditorPageAddress,
        .midiToolAddress = midiToolPageAddress,
        .automationAddress = automationPageAddress(),
        .pluginWindowAddress = pluginWindowPageAddress });

    appCommands = std::make_unique<AppCommandAdapter> (*workstation, *quitFlow, frontWindow, *secondaryWindows);
    workstation->connectCommandHosts (Workstation::CommandHosts {
        .app = appCommands.get(), .choosers = fileChoosers.get(),
        .midiEditor = &secondaryWindows->getMidiEditorBridge(), .automationWindows = &secondaryWindows->getAutomationBridge() });
}

WindowlessFront::~WindowlessFront()
{
    workstation->stopHeartbeat();
    workstation->getInsertManager().closeAllEditorWindows();
    FloatingPluginWindow::setStateReporter (nullptr);
    // Cleared before the secondary windows go: the front's MIDI editor and automation methods use
    // that pointer without a test.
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

bool WindowlessFront::toggleFullscreen()
{
    // There is no monitor to fill: only the state changes.
    fullScreen = ! fullScreen;
    pushWindowChromeState (true);
    return fullScreen;
}

void WindowlessFront::toggleMaximised()
{
    // From full screen the text changes and is sent; a second call finds the same text and sends
    // nothing.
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

    // The text serves as the comparison key; a forced push skips the test but still records what
    // it sent.
    const auto text = juce::JSON::toString (state, true);
    if (! force && text == lastWindowChromeText)
        return;

    lastWindowChromeText = text;
    workstation->emitEvent ("windowChromeState", state);
}

void WindowlessFront::setPageBackground (juce::Colour colour)
{
    // Kept even without a page, because the secondary windows read the colour through their
    // callback.
    pageBackground = colour;
    if (workstation->getPage() != nullptr)
        workstation->getPage()->setBackgroundColour (colour);
}

} // namespace ostrevane::app
