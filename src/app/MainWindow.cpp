#include "app/MainWindow.h"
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

namespace
{
    /** The test seams are read only in a process driven by the headless page: one
        without a display, or one started with "--headless-windows", whose native
        windows exist but whose pages are still that page. */
    bool readsTestSeams (bool headless, platform::WebViewFactory* views)
    {
        return headless || dynamic_cast<platform::HeadlessPage*> (views) != nullptr;
    }
}

MainWindow::MainWindow (const juce::String& title, bool isHeadless, platform::WebViewFactory* webViews)
    : MainWindow (title, isHeadless, webViews, UpdatePlatform {})
{
}

MainWindow::MainWindow (const juce::String& title, bool isHeadless, platform::WebViewFactory* webViews, UpdatePlatform updates)
    : juce::DocumentWindow (title, juce::Colour (0xff000000), juce::DocumentWindow::allButtons, false),
      headless (isHeadless),
      webViewFactory (webViews),
      updatePlatform (std::move (updates)),
      chrome (isHeadless ? std::unique_ptr<platform::WindowChrome> (std::make_unique<platform::RecordingWindowChrome>())
                         : std::unique_ptr<platform::WindowChrome> (std::make_unique<platform::X11WindowChrome>()))
{
    // On a desktop the native window exists from the start, unmapped, so that the page
    // can load into it before the reveal.
    if (! headless)
        addToDesktop();

    engineManager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (settings::developmentBuildFlag));
    pluginScanner = std::make_unique<PluginScanner> (engineManager->getEngine(), pluginscan::ScanSettings::fromEnvironment (readsTestSeams (headless, webViewFactory)));
    regionHost = std::make_unique<regions::EngineRegionHost> (*engineManager);
    regionManager = std::make_unique<regions::RegionManager> (*regionHost);
    markerList = std::make_unique<MarkerList> (*engineManager);
    recordingManager = std::make_unique<RecordingManager> (*engineManager);
    deviceManager = std::make_unique<DeviceManager> (*engineManager);
    sendManager = std::make_unique<SendManager> (*engineManager);

    makeInsertServices();

    trackMeterService = std::make_unique<TrackMeterService> (*engineManager);
    bounceManager = std::make_unique<BounceManager> (*engineManager);
    measurementPluginGuard = std::make_unique<MeasurementPluginGuard> (pluginscan::instantiatePedalFile().getParentDirectory());
    loudnessRenderer = std::make_unique<LoudnessRenderer> (*engineManager);
    boundedPlayback = std::make_unique<BoundedPlayback> (*engineManager);
    fileService = makeFileService();
    // Without a display a test may name a folder to keep the sign-in key in.
    authManager = std::make_unique<AuthManager> (KnownFolders::fromProcessEnvironment(), makeMachineProtector (readsTestSeams (headless, webViewFactory)));
    authManager->setBrowserOpener ([this] (const juce::String& address) { openInBrowser (address); });
    latencyCalibrator = std::make_unique<LatencyCalibrator> (*engineManager);
    filePreviewPlayer = std::make_unique<AudioFilePreviewPlayer> (*engineManager);
    streamingPreviewPlayer = std::make_unique<StreamingPreviewPlayer> (engineManager->getEngine().getDeviceManager().deviceManager, 44100.0);
    liveStreamManager = std::make_unique<LiveStreamManager> (*streamingPreviewPlayer, [this] (const juce::String& event, const juce::var& data)
    {
        forwardLiveStreamEvent (event, data);
    });
    updateManager = std::make_unique<UpdateManager> ([this] (const juce::var& state) { emitEvent ("updateState", state); });
    updateManager->backend.setLibrary (updatePlatform.library);
    updateManager->backend.setFeed (updatePlatform.feed, appcastAddress(), applicationVersionText());
    statePushes = std::make_unique<bridge::StatePushes> (*engineManager, *markerList, bridge::StatePushes::Outlets {
        [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); },
        [this] (std::string text) { return storeBridgeSnapshot (std::move (text)); },
        [this] { return isSessionHydrating(); }, [this] { return recordingManager->isRecording(); }, nullptr,
        [this] (bridge::JoinedText text) { return snapshotStore.store (std::move (text)); } });
    // While a session hydrates, the list pushes wait for its end.
    regionListPusher = std::make_unique<regions::RegionListPusher> (*regionManager, regions::RegionListPushTarget {
        [this] { return isSessionHydrating(); },
        [this] (std::string text) { return storeBridgeSnapshot (std::move (text)); },
        [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); },
        [this] { return midiEditorBridge != nullptr && midiEditorBridge->open; },
        [this] (const juce::var& reference)
        {
            if (midiEditorBridge != nullptr)
                midiEditorBridge->pushToWindows ("regionList", reference);
        } });
    regionListPusher->setRecordingSource (recordingManager.get());
    regionCommandContext = std::make_unique<bridge::RegionCommandContext> (bridge::RegionCommandContext {
        *regionManager, *regionListPusher,
        [this] (std::string text) { return storeBridgeSnapshot (std::move (text)); },
        [this] { return isSessionHydrating(); } });

    {
        // The page and everything after it up to the worker pools count as the web view's creation.
        const profiling::ScopedConstructionStep step ("WebView creation");
        createMainWebView();

        lanes = std::make_unique<bridge::BridgeWorkerLanes>();
        lanes->setTransfers (&fileService->getTransfers());
        bridge::BridgeEntry::Host& entryHost = *this;
        bridgeEntry = std::make_unique<bridge::BridgeEntry> (entryHost, *lanes, snapshotStore);
        teardown = std::make_unique<TeardownSequence> (*lanes, teardownSteps(), [] { return clock::nowMs(); });
        hydrateReadPool = std::make_unique<SerialWorker> ("OV Hydrate Read");
        analysisPool = std::make_unique<SerialWorker> ("OV Analysis");
        tempoPool = std::make_unique<SerialWorker> ("Ostrevane Tempo");
        bridgeEntry->registerPool ("analysis", *analysisPool);
        bridgeEntry->registerPool ("tempo", *tempoPool);
    }

    heartbeat = makeHeartbeat();

    SessionHydrationController::Host& hydrationHost = *this;
    sessionHydration = std::make_unique<SessionHydrationController> (hydrationHost, SessionHydrationController::Services {
        *engineManager, *regionManager, *bounceManager, *markerList, *fileService, *hydrateReadPool });

    measurementPluginGuard->recoverFromCrashedMeasurement();
    loudnessRenderer->setMeasurementGuard (measurementPluginGuard.get());
    diagnostics::installPluginFaultCapture (pluginscan::stateFolder());

    installEngineCallbacks();

    midiDeviceChangeNotifier = std::make_unique<MidiDeviceChangeNotifier> (
        [this] { return currentTransportActivity(); },
        [this] (const MidiDeviceChangeNotifier::Change& change)
        {
            emitEvent ("inputDevicesChanged", MidiDeviceChangeNotifier::changeToVar (change));
        });
    midiDeviceChangeNotifier->startWatching();

    configureSampleInstrumentStore();

    lifecycleLine ("[Ostrevane][startup] webview constructed; MainWindow ctor body");

    setUsingNativeTitleBar (true);
    setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);
    setContentNonOwned (&webViewHost, true);
    setResizable (true, true);

    // The session picker: the editor and Automation windows are not built yet.
    if (midiEditorBridge != nullptr)
        midiEditorBridge->closeWindow();
    if (automationBridge != nullptr)
        automationBridge->closeWindow();
    viewMode = ViewMode::picker;

    cloakedForBoot = setBootCloak (true);
    if (cloakedForBoot)
        lifecycleLine ("[Ostrevane][startup] main window cloaked for boot");

    // Without a display there is no monitor to fill: the window keeps a desktop's size.
    setSize (1440, 900);
    applyInitialPlacement();

    sweepLeftoverFiles();
    createSecondaryWindowHosts();
    makeEditorWindowHost();
}

MainWindow::~MainWindow()
{
    // Members go in reverse order of construction; the window only lets go of its
    // content and heartbeat first, as its base classes still refer to them.
    stopTimer();

    // The plug-in windows' pages call through this window: they go first.
    insertManager->closeAllEditorWindows();
    FloatingPluginWindow::setStateReporter (nullptr);
    clearContentComponent();

    // The store outlives every window; its callbacks must not call into this one.
    auto& store = instruments::SampleInstrumentStore::getInstance();
    store.setDownloader (nullptr);
    store.setStatusCallback (nullptr);
    instruments::contentStatusBroadcaster = nullptr;

    // The headless page outlives the window: its dialog answers must not reach it.
    if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr && dialogs != nullptr)
        page->setDialogResultHandler (nullptr);
}

MidiDeviceChangeNotifier::TransportActivity MainWindow::currentTransportActivity() const
{
    using Activity = MidiDeviceChangeNotifier::TransportActivity;

    auto* edit = engineManager->getEdit();
    if (edit == nullptr)
        return Activity::idle;

    auto& transport = edit->getTransport();
    if (transport.isRecording())
        return Activity::recording;
    return transport.isPlaying() ? Activity::playing : Activity::idle;
}

void MainWindow::configureSampleInstrumentStore()
{
    auto& store = instruments::SampleInstrumentStore::getInstance();
    {
        const std::lock_guard guard (store.getLock());
        store.setContentRoot (instruments::defaultContentRoot());
    }

    // Downloads run on the store's job pool and return when the file is written.
    store.setDownloader ([this] (const juce::String& address, const juce::File& target,
                                 instruments::SampleInstrumentStore::ProgressCallback progress)
    {
        return fileService->download (address, target, std::move (progress));
    });

    // The main page and every plug-in window's page (a sampler's window shows it) hear
    // about content.
    store.setStatusCallback ([this] (const juce::String& instrumentId, const instruments::ContentStatus& status)
    {
        const auto data = instruments::contentStatusToVar (instrumentId, status);
        emitEvent ("sampleContentStatus", data);
        pushToPluginWindows ("sampleContentStatus", data);
    });

    instruments::contentStatusBroadcaster = [this] (const juce::var& data) { pushToPluginWindows ("sampleContentStatus", data); };
}

namespace
{
    /** The MIDI windows mirror the main page's tracks and transport. */
    SecondaryWindowServices withStatePushes (SecondaryWindowServices services, bridge::SecondaryWindowPushes& pushes)
    {
        services.statePushes = &pushes;
        return services;
    }
} // namespace

void MainWindow::createSecondaryWindowHosts()
{
    using WindowPointer = juce::Component::SafePointer<juce::Component>;

    // Without a display the windows keep their state and pages but never go on the desktop.
    const auto windowServices = SecondaryWindowServices::forThisProcess (*chrome, ! headless);

    midiEditorHost = std::make_unique<midieditorwindow::MidiEditorWindowHostImpl> (
        [this] (WindowPointer window) { return makeSecondaryPageView ("#midi-editor-window", window); },
        [] (const juce::String& trackId) { return midiEditorPageAddress (trackId); },
        WindowPointer (this),
        [this] (const juce::String& originTag, WindowPointer window) { return makeSecondaryPageView (originTag, window); },
        [] (const juce::String& tool, const juce::String& trackId) { return midiToolPageAddress (tool, trackId); },
        withStatePushes (windowServices, statePushes->getSecondaryWindows()));

    midiEditorBridge = std::make_unique<MidiEditorWindowBridge> (*midiEditorHost,
        [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); },
        [this] (const juce::var& result) { return snapshotBridgeResult (result); });

    midiEditorHost->onEditorClosed = [weak = juce::WeakReference<MainWindow> (this)]
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->onEditorWindowClosed();
    };
    midiEditorHost->onEditorBoundsChanged = [weak = juce::WeakReference<MainWindow> (this)] (juce::Rectangle<int> bounds)
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->emitBoundsChanged (bounds);
    };
    midiEditorHost->onToolWindowClosed = [weak = juce::WeakReference<MainWindow> (this)] (const juce::String& tool)
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->onToolWindowClosed (tool);
    };

    automationHost = std::make_unique<automationwindow::AutomationWindowHostImpl> (
        [this] (WindowPointer window) { return makeSecondaryPageView ("#automation-window", window); },
        automationPageAddress(),
        WindowPointer (this),
        windowServices);

    automationBridge = std::make_unique<AutomationWindowBridge> (*automationHost,
        [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); });

    automationHost->onClosed = [weak = juce::WeakReference<MainWindow> (this)]
    {
        if (weak != nullptr && weak->automationBridge != nullptr)
            weak->automationBridge->onWindowClosed();
    };
    automationHost->onFrontmostChanged = [weak = juce::WeakReference<MainWindow> (this)] (bool frontmost)
    {
        if (weak != nullptr && weak->automationBridge != nullptr)
            weak->automationBridge->onFrontmostChanged (frontmost);
    };
}

bool MainWindow::setBootCloak (bool shouldCloak)
{
    // Without a compositor the window stays unmapped until the reveal maps it; with one
    // it is also fully transparent. Without a native window there is nothing to cloak.
    return chrome->setCloaked (*this, shouldCloak);
}

void MainWindow::sweepLeftoverFiles()
{
    const auto now = juce::Time::getCurrentTime();
    const auto requests = fileService->getAppDataRoot().getChildFile ("BridgeRequests");

    // File times come from the kernel's coarse clock, which runs a few milliseconds
    // behind this one: a request file this run writes right away could look older than
    // the window. Only files a second older than the window belong to an earlier run.
    const auto requestCutoff = now - juce::RelativeTime::seconds (1.0);
    lanes->localIo.addJob ([requests, requestCutoff] { sweepBridgeRequestFiles (requests, requestCutoff); });

    // Temporary files of writes that an earlier run was killed in the middle of: in the
    // roots, and in the folders outside them (a project folder the page chose) that
    // earlier runs wrote down before writing there.
    lanes->localIo.addJob ([files = fileService.get()] { sweepLeftoverTemporaries (*files, processStartTime()); });

    const auto cutoffMs = now.toMilliseconds() - 3600000;
    lanes->localIo.addJob ([cutoffMs]
    {
        sweepOldRenders (temprender::rendersFolder(), juce::File::getSpecialLocation (juce::File::tempDirectory), cutoffMs);
    });
}

void MainWindow::forwardLiveStreamEvent (const juce::String& event, const juce::var& data)
{
    auto payload = data;

    if (event == "liveStreamDone" && json::isObject (data))
    {
        // A copy, so that the reporter's own object keeps its body.
        payload = juce::var (data.getDynamicObject()->clone().get());

        auto* body = new juce::DynamicObject();
        body->setProperty ("body", payload["body"]);
        payload.getDynamicObject()->removeProperty ("body");

        payload.getDynamicObject()->setProperty ("bodyResource", storeBridgeSnapshot (json::toStdString (juce::var (body))));
    }

    emitEvent (event, payload);
}

bool MainWindow::resetSession()
{
    return resetSessionServices (sessionResetSteps());
}

SessionResetSteps MainWindow::sessionResetSteps()
{
    SessionResetSteps steps;
    steps.reapCancelledBounceWorker = [this] { return bounceManager->reapCancelledWorker(); };
    steps.liftBounceRefusal = [this] { bounceManager->liftSessionReplacementRefusal(); };
    steps.cancelAudition = [this] { boundedPlayback->cancel(); };
    steps.cancelLoudness = [this] { loudnessRenderer->cancel (true); };
    steps.clearInsertTelemetry = [this] { insertTelemetryHub->clearAll(); };
    steps.closeInsertEditors = [this] { insertManager->closeAllEditorWindows(); };
    steps.clearInsertSessionRecords = [this] { insertManager->resetSessionRecords(); };
    steps.closeMidiEditorWindow = [this] { if (midiEditorBridge != nullptr) midiEditorBridge->closeWindow(); };
    steps.closeAutomationWindow = [this] { if (automationBridge != nullptr) automationBridge->closeWindow(); };
    steps.resetRegions = [this] { regionManager->reset(); };
    steps.detachMeters = [this] { trackMeterService->detachAll(); };
    steps.clearSchemaPages = [this] { resourceProvider.clearParameterSchemaPages(); };
    steps.clearSnapshots = [this] { snapshotStore.clear(); };
    steps.resetMeterFrames = [this] { meterFramePublisher.reset(); };
    return steps;
}

InsertManager& MainWindow::getInsertManager()
{
    return *insertManager;
}

void MainWindow::clearHydrationState()
{
    statePushes->forgetSentState();
    lastInsertListText.clear();
    lastSendListText.clear();
    regionManager->resyncRegionList();
}

PluginScanner::ProgressCallback MainWindow::backgroundScanProgressReporter()
{
    return [weak = juce::WeakReference<MainWindow> (this)] (const juce::String& name, int current, int total)
    {
        if (weak == nullptr)
            return;

        auto* data = new juce::DynamicObject();
        data->setProperty ("pluginName", name);
        data->setProperty ("current", current);
        data->setProperty ("total", total);
        weak->emitEvent ("pluginScanProgress", juce::var (data));
    };
}

PluginScanner::DoneCallback MainWindow::backgroundScanCompletionReporter()
{
    return [weak = juce::WeakReference<MainWindow> (this)]
    {
        if (weak == nullptr)
            return;

        consoleLine ("[Ostrevane][lifecycle] background plugin scan complete");
        weak->resetPluginCatalogueKey();
        weak->emitEvent ("pluginScanComplete", juce::var());
        weak->pushInsertList();
        weak->activateUnavailableInserts (juce::StringArray());
    };
}

void MainWindow::resetPluginCatalogueKey()
{
    catalogSeenKnownCount = -1;
    catalogSeenBlockGeneration = 0;
}

std::vector<juce::StringArray> MainWindow::measurementBlockedPlugins()
{
    std::vector<juce::StringArray> entries;
    for (auto& entry : measurementPluginGuard->getBlocklist())
        entries.push_back ({ entry.identifier, entry.name, entry.format });
    return entries;
}

void MainWindow::unblockMeasurement (const juce::String& identifier)
{
    measurementPluginGuard->unblock (identifier);
}

juce::String MainWindow::lifecycleDiagnosticsText()
{
    return diagnostics::DiagnosticManager::getInstance().describeState();
}

void MainWindow::pushFullSessionState()
{
    pushTrackList();
    pushRegionList (false);
    pushSendList();
    pushInsertList();
    pushMarkerList();
    pushTransportState();
}

bool MainWindow::uncloakMainWindow (const juce::String& reason)
{
    if (! cloakedForBoot || quitConfirmed || isWindowFinalized())
        return false;

    cloakedForBoot = false;

    // The first frame the user sees is cleared in the page's colour, not in the toolkit's.
    applyWebViewBackgroundFix (0);
    const bool uncloaked = setBootCloak (false);
    lifecycleLine ("[Ostrevane][startup] main window uncloaked (" + reason + ")" + (uncloaked ? "" : " FAILED"));
    return true;
}

void MainWindow::loadFrontend()
{
    // The old page's requests will never be answered to it: forget them.
    bridgeEntry->beginNewPage();

    if (webView != nullptr)
        webView->loadPage ({});

    if (! updaterScheduled)
    {
        updaterScheduled = true;
        juce::Timer::callAfterDelay (1500, [weak = juce::WeakReference<MainWindow> (this)]
        {
            if (weak != nullptr && ! weak->teardownStarted.load())
                weak->startUpdater();
        });
    }
}

std::unique_ptr<FileService> MainWindow::makeFileService() const
{
    FileService::Hooks hooks;

    // Without a display a test may serve https downloads from its own folder or server.
    if (const auto map = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_HTTPS_MAP", {}); readsTestSeams (headless, webViewFactory) && map.isNotEmpty())
        hooks.http = std::make_shared<platform::MappedHttpClient> (platform::CurlHttpClient::shared(), platform::MappedHttpClient::parse (map));

    return std::make_unique<FileService> (KnownFolders::fromProcessEnvironment(), PrivateTemp::folder(), std::move (hooks));
}

void MainWindow::startUpdater()
{
    auto* library = updatePlatform.library;
    if (library == nullptr)
        return;

    const auto version = applicationVersionText();
    const auto appcastUrl = appcastAddress();

    registerUpdateBackend (&updateManager->backend);
    library->setAppDetails ("Ostrevane", "Ostrevane Pro", version);
    library->setAppcastUrl (appcastUrl);
    library->setEdDsaPublicKey (updatePlatform.publicKey);
    library->setAutomaticCheckForUpdates (false);
    library->setCallbacks (makeUpdateLibraryCallbacks());
    library->init();

    // The run's first check, without a "checking" state first.
    updateManager->backend.checkNow();
}

juce::String MainWindow::appcastAddress()
{
    // Without a display a test may point the check at its own feed.
    auto feedAddress = updatePlatform.feedAddress;
    const auto testFeed = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_APPCAST_URL", {});

    if (readsTestSeams (headless, webViewFactory) && testFeed.isNotEmpty())
        feedAddress = testFeed;

    // The install id is only made (and kept) for a build that has a feed to ask.
    return buildAppcastUrl (feedAddress, applicationVersionText(), feedAddress.isNotEmpty() ? updateInstallId() : juce::String());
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
        if (weak != nullptr && ! weak->teardownStarted.load())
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
                                             if (weak != nullptr && ! weak->teardownStarted.load())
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
    emitEvent ("windowChromeState", state);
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

    if (sessionHydration == nullptr)
        return;

    if (auto& wait = sessionHydration->getHydrationPaintWait(); wait.isWaiting() && (! showing || minimised))
        wait.release (HydrationPaintWait::Release::windowHidden);
}

void MainWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();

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
        if (weak == nullptr || weak->teardownStarted.load() || ! weak->isActiveWindow())
            return;

        weak->focusWebView();
    });
}

void MainWindow::focusWebView()
{
    if (webView == nullptr)
        return;

    if (auto* component = webView->getComponent())
    {
        component->setWantsKeyboardFocus (true);
        if (component->hasKeyboardFocus (true))
            component->giveAwayKeyboardFocus();
    }

    webView->grabWebKeyboardFocus();
}

void MainWindow::prewarmPluginWindowWebContent()
{
    // A hidden plug-in window page, loaded once so that later editor windows open on a
    // warm web process. Without a display there is nothing to warm.
    if (prewarmView != nullptr || teardownStarted.load() || headless || webViewFactory == nullptr
        || dynamic_cast<platform::HeadlessPage*> (webViewFactory) != nullptr)
        return;

    prewarmView = webViewFactory->create ({});
    if (prewarmView == nullptr)
        return;

    connectPage (*prewarmView, SenderPointer (this));

    if (auto* component = prewarmView->getComponent())
    {
        component->setInterceptsMouseClicks (false, false);
        webViewHost.addChildComponent (component);
        component->setBounds (0, 0, 1, 1);
    }

    prewarmView->loadPage (pluginWindowPageAddress ("prewarm", "__plugin-window-prewarm__"));
}

void MainWindow::timerCallback()
{
    heartbeat->tick();
}

} // namespace ostrevane
