#include "app/MainWindow.h"
#include "app/MainWindowFront.h"
#include "app/PageAddresses.h"
#include "base/ValueReading.h"

#include "base/PrivateTemp.h"
#include "platform/http/MappedHttpClient.h"
#include "platform/webview/HeadlessPage.h"

#include "app/ExitDeadline.h"
#include "app/LifecycleLog.h"
#include "app/StartupSweeps.h"
#include "render/TempRenders.h"
#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultCapture.h"
#include "instruments/SampleInstrumentStore.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/Edit.h"
#include "te/playback/TransportControl.h"
#include "engine/OstrevanePropertyStorage.h"
#include "profiling/PerformanceProfiler.h"
#include "inserts/InsertManager.h"
#include "midieditorwindow/FloatingPluginWindow.h"
#include "platform/webview/HeadlessPage.h"
#include "platform/window/RecordingWindowChrome.h"
#include "platform/window/X11WindowChrome.h"


namespace ostrevane
{
using engine::HydrationPaintWait;

MainWindow::MainWindow (const juce::String& title, bool isHeadless, platform::WebViewFactory* webViews)
    : MainWindow (title, isHeadless, webViews, UpdatePlatform {})
{
}

MainWindow::MainWindow (const juce::String& title, bool isHeadless, platform::WebViewFactory* webViews, UpdatePlatform updates)
    : juce::DocumentWindow (title, juce::Colour (0xff000000), juce::DocumentWindow::allButtons, false),
      headless (isHeadless),
      webViewFactory (webViews),
      chrome (isHeadless ? std::unique_ptr<platform::WindowChrome> (std::make_unique<platform::RecordingWindowChrome>())
                         : std::unique_ptr<platform::WindowChrome> (std::make_unique<platform::X11WindowChrome>())),
      front (std::make_unique<DesktopFront> (*this))
{
    // On a desktop the native window exists from the start, unmapped, so that the page
    // can load into it before the reveal.
    if (! headless)
        addToDesktop();

    workstation = std::make_unique<Workstation> (Workstation::Options { isHeadless, webViews, updates.library, updates.feed,
                                                                        updates.feedAddress, updates.publicKey });
    workstation->setFront (front.get());
    quitFlow = std::make_unique<app::QuitFlow> (*workstation, *front, [this] { return pageRecovery->isFrontendDead(); });
    pageRecovery = std::make_unique<app::PageRecovery> (*workstation, *quitFlow, *front);
    fileChoosers = std::make_unique<app::FileChoosers> (*workstation, [this]() -> juce::Component* { return headless ? nullptr : this; });
    connectMainPage();

    setUsingNativeTitleBar (true);
    setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);
    setContentNonOwned (&webViewHost, true);
    setResizable (true, true);

    // The session picker: the editor and Automation windows are not built yet.
    viewMode = ViewMode::picker;

    cloakedForBoot = setBootCloak (true);
    if (cloakedForBoot)
        lifecycleLine ("[Ostrevane][startup] main window cloaked for boot");

    // Without a display there is no monitor to fill: the window keeps a desktop's size.
    setSize (1440, 900);
    applyInitialPlacement();

    createSecondaryWindowHosts();

    appCommands = std::make_unique<app::AppCommandAdapter> (*workstation, *quitFlow, *front, *secondaryWindows);
    workstation->connectCommandHosts (Workstation::CommandHosts {
        .app = appCommands.get(), .choosers = fileChoosers.get(),
        .midiEditor = &secondaryWindows->getMidiEditorBridge(), .automationWindows = &secondaryWindows->getAutomationBridge() });
}

MainWindow::~MainWindow()
{
    // The window lets go of its content first, as its base classes still refer to it;
    // the services it shows go last.
    workstation->stopHeartbeat();

    // The plug-in windows' pages call through this window: they go first.
    workstation->getInsertManager().closeAllEditorWindows();
    FloatingPluginWindow::setStateReporter (nullptr);
    clearContentComponent();
    workstation->setFront (nullptr);
}

void MainWindow::connectMainPage()
{
    auto* page = workstation->getPage();
    if (page == nullptr)
        return;

    platform::WebView::Events events;
    pageRecovery->listenTo (events);
    events.nativeFileDrag = [this] (const juce::String& phase, const juce::StringArray& paths, int x, int y)
    {
        reportNativeFileDrag (phase, paths, x, y);
    };
    page->setEvents (std::move (events));
    page->setBackgroundColour (webViewHost.getBackgroundColour());

    // The main page's calls are this window's: a call it relays for a secondary origin
    // is answered while the window exists.
    workstation->connectPage (*page, SenderPointer (this));

    webViewHost.setContent (page->getComponent());
}

void MainWindow::createSecondaryWindowHosts()
{
    secondaryWindows = std::make_unique<app::SecondaryWindows> (app::SecondaryWindows::Setup {
        .workstation = *workstation,
        .chrome = *chrome,
        .nativeWindows = ! headless,
        .webViews = webViewFactory,
        .mainWindow = SenderPointer (this),
        .pageBackground = [this] { return webViewHost.getBackgroundColour(); },
        .midiEditorAddress = app::midiEditorPageAddress,
        .midiToolAddress = app::midiToolPageAddress,
        .automationAddress = app::automationPageAddress(),
        .pluginWindowAddress = app::pluginWindowPageAddress });
}

//==============================================================================
bool MainWindow::setBootCloak (bool shouldCloak)
{
    // Without a compositor the window stays unmapped until the reveal maps it; with one
    // it is also fully transparent. Without a native window there is nothing to cloak.
    return chrome->setCloaked (*this, shouldCloak);
}

bool MainWindow::uncloakMainWindow (const juce::String& reason)
{
    if (! cloakedForBoot || quitFlow->isConfirmed() || workstation->getTeardown().isWindowFinalized())
        return false;

    cloakedForBoot = false;

    // The first frame the user sees is cleared in the page's colour, not in the toolkit's.
    applyWebViewBackgroundFix (0);
    const bool uncloaked = setBootCloak (false);
    lifecycleLine ("[Ostrevane][startup] main window uncloaked (" + reason + ")" + (uncloaked ? "" : " FAILED"));
    return true;
}

void MainWindow::applyInitialPlacement()
{
    setResizeLimits (800, 600, 100000, 100000);

    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = displays.getDisplayForRect (getScreenBounds());
    if (display == nullptr)
        display = displays.getPrimaryDisplay();

    if (display != nullptr)
        setBounds (display->userArea);

    if (getPeer() != nullptr && ! cloakedForBoot && ! isVisible())
        setVisible (true);
}

void MainWindow::applyWebViewBackgroundFix (int attemptsLeft)
{
    if (getPeer() != nullptr)
    {
        // The native window is cleared in the host's colour before anything paints.
        setBackgroundColour (webViewHost.getBackgroundColour());
        chrome->setCaptionColour (*this, webViewHost.getBackgroundColour().getARGB());

        if (! backgroundFixLogged)
        {
            backgroundFixLogged = true;
            lifecycleLine ("[Ostrevane][webview] native background fix applied");
        }
        return;
    }

    if (attemptsLeft <= 0)
        return;

    juce::Timer::callAfterDelay (100, [weak = juce::WeakReference<MainWindow> (this), attemptsLeft]
    {
        if (weak != nullptr && ! weak->workstation->isTearingDown())
            weak->applyWebViewBackgroundFix (attemptsLeft - 1);
    });
}

bool MainWindow::installPlatformResizeHooks()
{
    // Relaying the page out at every step of a drag costs a full layout each time; it is
    // laid out once, at the size the drag ends with.
    const juce::WeakReference<MainWindow> weak (this);

    return chrome->setSizeMoveCallbacks (*this,
                                         [weak]
                                         {
                                             if (weak != nullptr && ! weak->workstation->isTearingDown())
                                                 weak->webViewHost.layoutDeferred = true;
                                         },
                                         [weak]
                                         {
                                             if (weak != nullptr)
                                                 weak->finishDeferredHostLayout();
                                         });
}

void MainWindow::finishDeferredHostLayout()
{
    if (! webViewHost.layoutDeferred)
        return;

    webViewHost.layoutDeferred = false;
    if (auto* content = webViewHost.getContent())
        content->setBounds (0, 0, webViewHost.getWidth(), webViewHost.getHeight());
}

void MainWindow::pushWindowChromeState (bool force)
{
    // On the desktop the native window says; off it (headless) the page's own toggle does.
    auto* peer = isOnDesktop() ? getPeer() : nullptr;
    const bool isFull = peer != nullptr ? peer->isFullScreen() : fullScreen;

    auto* data = new juce::DynamicObject();
    data->setProperty ("fullscreen", isFull);
    data->setProperty ("maximized", peer != nullptr && (isFull || (isVisible() && ! isMinimised() && isPlacedOnUserArea())));
    const juce::var state (data);

    const auto text = juce::JSON::toString (state, true);
    if (! force && text == lastWindowChromeText)
        return;

    lastWindowChromeText = text;
    workstation->emitEvent ("windowChromeState", state);
}

bool MainWindow::isPlacedOnUserArea() const
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (getScreenBounds()))
        return getBounds() == display->userArea;
    return false;
}

void MainWindow::releaseHydrationPaintWaitWhenHidden()
{
    // A hidden or minimised window paints nothing: the page could never acknowledge.
    const bool minimised = getPeer() != nullptr && isMinimised();
    const bool showing = isVisible() && ! minimised;

    if (workstation == nullptr)
        return;

    if (auto& wait = workstation->getSessionHydration().getHydrationPaintWait(); wait.isWaiting() && (! showing || minimised))
        wait.release (HydrationPaintWait::Release::windowHidden);
}

void MainWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();

    // Nothing to show before the services exist.
    if (workstation == nullptr)
        return;

    releaseHydrationPaintWaitWhenHidden();

    if (! isVisible())
        return;

    applyWebViewBackgroundFix (10);

    if (! resizeHooksInstalled)
        resizeHooksInstalled = installPlatformResizeHooks();

    if (viewMode == ViewMode::picker)
        applyInitialPlacement();

    pushWindowChromeState();
}

void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();

    if (! isActiveWindow())
        return;

    // The toolkit gives the keyboard focus to the top-level window on activation; hand it
    // back to the embedded page once the activation has settled.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<MainWindow> (this)]
    {
        if (weak == nullptr || weak->workstation->isTearingDown() || ! weak->isActiveWindow())
            return;

        weak->focusWebView();
    });
}

void MainWindow::focusWebView()
{
    if (workstation->getPage() == nullptr)
        return;

    if (auto* component = workstation->getPage()->getComponent())
    {
        component->setWantsKeyboardFocus (true);
        if (component->hasKeyboardFocus (true))
            component->giveAwayKeyboardFocus();
    }

    workstation->getPage()->grabWebKeyboardFocus();
}

void MainWindow::prewarmPluginWindowWebContent()
{
    // A hidden plug-in window page, loaded once so that later editor windows open on a
    // warm web process. Without a display there is nothing to warm.
    if (prewarmView != nullptr || workstation->isTearingDown() || headless || webViewFactory == nullptr
        || dynamic_cast<platform::HeadlessPage*> (webViewFactory) != nullptr)
        return;

    prewarmView = workstation->makePageView ({}, SenderPointer (this));
    if (prewarmView == nullptr)
        return;

    if (auto* component = prewarmView->getComponent())
    {
        component->setInterceptsMouseClicks (false, false);
        webViewHost.addChildComponent (component);
        component->setBounds (0, 0, 1, 1);
    }

    prewarmView->loadPage (app::pluginWindowPageAddress ("prewarm", "__plugin-window-prewarm__"));
}

} // namespace ostrevane
