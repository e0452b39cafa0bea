#pragma once

#include "app/EngineNotices.h"
#include "app/Heartbeat.h"
#include "app/ResourceProvider.h"
#include "app/SessionReset.h"
#include "app/SessionHydrationController.h"
#include "app/StartupPathRecord.h"
#include "app/TeardownSequence.h"
#include "bridge/BridgeEntry.h"
#include "bridge/BridgeSnapshotStore.h"
#include "bridge/BridgeWorkerLanes.h"
#include "bridge/CommandServices.h"
#include "bridge/InsertCreationStatus.h"
#include "bridge/commands/AppCommands.h"
#include "bridge/commands/InsertCommands.h"
#include "bridge/commands/ChooserCommands.h"
#include "bridge/commands/LocalStorageMirror.h"
#include "bridge/commands/PluginCommands.h"
#include "bridge/commands/RecordingCommands.h"
#include "bridge/commands/RegionCommands.h"
#include "bridge/commands/RegionJobCommands.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "bridge/commands/SessionCommands.h"
#include "base/MonotonicClock.h"
#include "base/SerialWorker.h"
#include "platform/launch/Launcher.h"
#include "platform/update/UpdateLibrary.h"
#include "services/AuthManager.h"
#include "services/FileService.h"
#include "inserts/InsertTelemetryHub.h"
#include "inserts/SendManager.h"
#include "services/UpdateManager.h"
#include "engine/EngineManager.h"
#include "engine/MarkerList.h"
#include "bridge/StatePushes.h"
#include "regions/EngineRegionHost.h"
#include "regions/RegionListPush.h"
#include "jobs/InFlightRegistry.h"
#include "jobs/MeterFramePublisher.h"
#include "jobs/TrackMeterService.h"
#include "recording/RecordingManager.h"
#include "devices/DeviceManager.h"
#include "devices/LatencyCalibrator.h"
#include "devices/MidiDeviceChangeNotifier.h"
#include "diagnostics/MeasurementPluginGuard.h"
#include "render/AudioFilePreviewPlayer.h"
#include "render/BounceManager.h"
#include "render/BoundedPlayback.h"
#include "render/LiveStreamManager.h"
#include "render/LoudnessRenderer.h"
#include "render/PreviewState.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"
#include "automationwindow/AutomationWindowBridge.h"
#include "platform/webview/WebView.h"
#include "platform/window/WindowChrome.h"
#include "pluginscan/PluginScanner.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>
#include <deque>
#include <functional>

namespace ostrevane
{

class InsertManager;

/** The workstation's one top-level window and the owner of its long-lived services.

    Members are built in the order they are declared and released in reverse. The
    window is created hidden and cloaked for boot; start-up reveals it once the page
    reports ready. Without a display it is never put on the desktop, and everything
    else (services, heartbeat, quit and teardown) runs as usual.

    The 16 ms timer is the heartbeat. Once a quit is confirmed, the window tears itself
    down in stages, one per tick, so the message loop keeps running while work drains.
*/
class MainWindow final : public juce::DocumentWindow,
                         private juce::Timer,
                         private bridge::AppCommandHost,
                         private bridge::InsertCommandHost,
                         private bridge::ChooserCommandHost,
                         private bridge::PluginCommandHost,
                         private bridge::BridgeEntry::Host,
                         private bridge::RegionJobHost,
                         private bridge::RecordingCommandHost,
                         private SessionHydrationController::Host
{
public:
    /** What the platform gives the window beside its page views: the update library
        and the update feed (either may be null: no update start, no feed check). */
    struct UpdatePlatform
    {
        platform::UpdateLibrary* library = nullptr;
        platform::UpdateFeed* feed = nullptr;
        juce::String feedAddress = buildUpdateFeedAddress();
        juce::String publicKey = buildUpdatePublicKey();
    };

    /** webViews makes the page views; without one the window has no page. */
    MainWindow (const juce::String& title, bool headless, platform::WebViewFactory* webViews,
                UpdatePlatform updatePlatform);
    MainWindow (const juce::String& title, bool headless, platform::WebViewFactory* webViews);
    ~MainWindow() override;

    //==============================================================================
    // Start-up
    void startHeartbeat()                         { startTimer (16); }

    /** Drops what the old session handed out (its snapshots); false while it cannot be
        replaced. */
    bool resetSession() override;
    bool uncloakMainWindow (const juce::String& reason);
    void loadFrontend();
    void prewarmPluginWindowWebContent();

    /** Where the page's splash texts ("app.setSplashStatus") go until the reveal; null
        drops them. */
    void setSplashStatusCallback (std::function<void (const juce::String&)> callback)   { splashStatusCallback = std::move (callback); }

    /** The session named at start-up, which "app.getStartupProjectPath" hands to the
        page; the record outlives the window (null: none). */
    void setStartupProjectPath (StartupPathRecord* record) noexcept   { startupProjectPath = record; }

    /** Where the input-health monitor's notices go ({id, title, message}): the page's
        "recordingWarning". Installed with the engine's callbacks. */
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> onInputHealthNotice;

    /** The plug-in editors' change watch, for the host-change wrapper; each member is
        filled in by the insert manager once it watches editors (empty: none watched). */
    enginenotices::EditorChangeWatch editorChangeWatch { nullptr, nullptr, nullptr, nullptr, [] { return clock::nowMs(); } };

    /** The page reported ready ("app.frontendReady"); any thread. */
    bool isFrontendReady() const noexcept             { return frontendReady.load(); }

    /** Unmapped until the reveal (uncloakMainWindow). */
    bool isCloakedForBoot() const noexcept            { return cloakedForBoot; }
    void setCloakedForBootForTest (bool cloaked)      { cloakedForBoot = cloaked; }

    /** Fills the user area of the window's display. On this desktop a window is shown
        maximised by filling that area; while cloaked for boot it is only placed. */
    void applyInitialPlacement();

    /** Keeps the native window's background in the host's colour, so that a resize or a
        late paint never flashes another colour; retried every 100 ms while the window has
        no native window yet. */
    void applyWebViewBackgroundFix (int attemptsLeft);

    /** Registers the chrome's interactive size/move notifications: while the user drags
        an edge or the caption the page keeps its layout, and takes the final size when
        the drag ends. False while the window has no native window (retried when it is
        next shown). */
    bool installPlatformResizeHooks();
    void finishDeferredHostLayout();
    bool isHostLayoutDeferred() const noexcept        { return webViewHost.layoutDeferred; }

    /** Sends "windowChromeState" {"fullscreen", "maximized"}; unchanged states are sent
        only when forced. */
    void pushWindowChromeState (bool force = false);

    /** The page's own full-screen toggle; without a display only this state changes. */
    bool isFullscreenToggled() const noexcept         { return fullScreen; }

    /** The page's modal is open ("app.setInAppOverlays"). */
    bool isInAppModalActive() const noexcept          { return inAppModalActive; }

    bool hasLoggedBackgroundFix() const noexcept      { return backgroundFixLogged; }

    void visibilityChanged() override;
    void activeWindowStatusChanged() override;

    bool isHeadless() const noexcept              { return headless; }
    platform::WindowChrome& getWindowChrome() noexcept   { return *chrome; }
    EngineManager& getEngineManager() noexcept    { return *engineManager; }
    RecordingManager& getRecordingManager() noexcept { return *recordingManager; }
    BounceManager& getBounceManager() noexcept    { return *bounceManager; }
    AudioFilePreviewPlayer& getFilePreviewPlayer() noexcept { return *filePreviewPlayer; }
    BoundedPlayback& getBoundedPlayback() noexcept { return *boundedPlayback; }
    LoudnessRenderer& getLoudnessRenderer() noexcept { return *loudnessRenderer; }
    PluginScanner& getPluginScanner() noexcept    { return *pluginScanner; }

    /** What a start-up scan that runs on in the background tells the page: its progress
        ({"pluginName", "current", "total"}) and its end. */
    PluginScanner::ProgressCallback backgroundScanProgressReporter();
    PluginScanner::DoneCallback backgroundScanCompletionReporter();

    UpdateManager& getUpdateManager() noexcept    { return *updateManager; }

    AuthManager& getAuthManager() noexcept        { return *authManager; }

    /** The secondary pages' addresses under the provider root: "plugin-window.html" with
        the surface first, then the page's own parameters, escaped. */
    static juce::String pluginWindowPageAddress (const juce::String& surface, const juce::String& insertId);
    static juce::String midiEditorPageAddress (const juce::String& trackId);
    static juce::String midiToolPageAddress (const juce::String& tool, const juce::String& trackId);
    static juce::String automationPageAddress();

    /** The pools of region jobs, analysis and tempo work, and hydration reads. */
    SerialWorker& getHydrateReadPool() noexcept   { return *hydrateReadPool; }
    SerialWorker& getAnalysisPool() noexcept      { return *analysisPool; }
    SerialWorker& getTempoPool() noexcept         { return *tempoPool; }

    /** The page's renderer died (reason "render_process_exited" or
        "render_process_unresponsive"): reload, confirm a pending quit, or ask the user. */
    void handleFrontendRendererDeath (const juce::String& reason);
    void askAfterRepeatedRendererDeaths();
    void showFrontendRestartedNotice();

    /** The page's renderer has died and no page has loaded since. */
    bool isFrontendDead() const noexcept                       { return frontendDead; }

    /** The page is being reloaded after a renderer death; the next load tells the user. */
    bool isReloadPendingAfterRendererDeath() const noexcept    { return reloadAfterRendererDeath; }

    /** A native file drag over the main page: drag phases and dropped audio and MIDI
        files become the page's events. */
    void reportNativeFileDrag (const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY);

    /** The window's content: the page's view on the window background colour. */
    class WebViewHost final : public juce::Component
    {
    public:
        WebViewHost();
        void setContent (juce::Component* content);
        void setBackgroundColour (juce::Colour);
        juce::Colour getBackgroundColour() const noexcept { return backgroundColour; }
        juce::Component* getContent() const noexcept     { return content; }
        void paint (juce::Graphics&) override;
        void resized() override;

        bool layoutDeferred = false;

    private:
        juce::Component* content = nullptr;
        juce::Colour backgroundColour { 0xff1a1a1a };
    };

    //==============================================================================
    // Window commands of the page's own caption and views
    bool toggleFullscreen() override;
    void toggleMaximised() override;
    void beginWindowDrag() override;
    void beginWindowResize (const juce::String& direction) override;
    void enterPicker() override;
    void enterDaw() override;

    /** What the page shows: the session picker or the workstation. */
    enum class ViewMode { picker, workstation };
    ViewMode getViewMode() const noexcept             { return viewMode; }
    void setViewModeForTest (ViewMode mode) noexcept  { viewMode = mode; }

    /** The page's floating panels (scaled from page to view pixels, then to the screen)
        and whether a modal is open; the secondary windows keep clear of the panels. */
    void setInAppOverlays (const juce::var& params) override;

    //==============================================================================
    // Quit and teardown
    void closeButtonPressed() override;
    void requestQuit();
    void confirmQuit() override;

    /** Asks to quit and confirms it at once: for a quit nobody can be asked about (a
        signal, a page that is gone). */
    void quitWithoutConfirmation();
    void cancelQuit() override;
    void noteShutdownUiReady() override;
    void finalizeTeardown();

    /** A quit waits for the page's answer (app.confirmQuit or app.cancelQuit). */
    bool isQuitPending() const noexcept               { return quitPending; }
    bool isQuitConfirmed() const noexcept             { return quitConfirmed; }
    void setQuitConfirmedForTest (bool confirmed)     { quitConfirmed = confirmed; }

    /** From the start of the teardown on, no callback starts new work; any thread. */
    bool isTearingDown() const override               { return teardownStarted.load(); }

    /** Marks the teardown as begun without running it. */
    void setTeardownStartedForTest()                  { teardownStarted = true; }

    TeardownStage getTeardownStage() const noexcept   { return teardown != nullptr ? teardown->getStage() : TeardownStage::running; }
    bool endedWithBusyWorkers() const noexcept        { return teardown != nullptr && teardown->endedWithBusyWorkers(); }
    bool isWindowFinalized() const noexcept           { return teardown != nullptr && teardown->isWindowFinalized(); }
    void setWindowFinalizedForTest (bool finalized)   { teardown->setWindowFinalizedForTest (finalized); }

    //==============================================================================
    // Bridge
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** The one native entry of the bridge: every page's call of ostrevaneBridge (see
        bridge::BridgeEntry). */
    void handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                              const juce::String& origin, SenderPointer sender);

    /** Runs one command to completion and returns its result (message thread, or a
        lane's thread for the lane methods). */
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin);

    juce::var snapshotBridgeResult (const juce::var& result);
    juce::var storeBridgeSnapshot (std::string jsonText);

    /** Sends one event to the main page. */
    void emitEvent (const juce::String& event, const juce::var& data) override;
    bool deferWhileExternalEditorCall (std::function<void()> task) override;

    /** Pushes an event to the page of every open plug-in window. */
    void pushToPluginWindows (const juce::String& event, const juce::var& data);

    /** A live stream's event, as the stream service reports it: a finished stream's body
        can be large, so "liveStreamDone" carries it as "bodyResource", the snapshot of
        {"body": ...}, instead; every other event goes out unchanged. */
    void forwardLiveStreamEvent (const juce::String& event, const juce::var& data);

    /** Pushes "previewState" from the player the page hears (the live stream player while
        it holds a buffer or waits for one, else the file preview) when forced or changed,
        and stops that player once after its playback ended. */
    void pushPreviewState (bool force);

    /** A preview plays, has just ended or is still to be reported ended. */
    bool isPreviewActive() const;
    PreviewStatePush previewStatePush;

    /** The session's state events: each sends only what changed since its last send. */
    void pushTrackList() override                 { statePushes->pushTrackList(); }
    void pushRegionList (bool withLiveRows) override { regionListPusher->pushRegionList (withLiveRows); }
    regions::RegionManager& getRegionManager() noexcept { return *regionManager; }
    void pushMarkerList()                         { statePushes->pushMarkerList(); }
    void pushTransportState() override            { statePushes->pushTransportState(); }
    juce::var getTransportState()                 { return statePushes->getTransportState(); }
    MarkerList& getMarkerList() noexcept          { return *markerList; }

    /** The resource provider of every page (see ResourceProvider). */
    std::optional<platform::WebView::Resource> getResource (const juce::String& path)    { return resourceProvider.getResource (path); }

    /** Files and folders the user handed over in this run (never removed during it). */
    void grantLocalPath (const juce::String& path) override                              { resourceProvider.grantLocalPath (path); }

    /** The MIDI files "fs.chooseMidiFiles" handed over last (for tests). */
    juce::StringArray getSelectedMidiFiles()                                             { return resourceProvider.getSelectedMidiFiles(); }

    /** Replaces the file dialogs (a test's scripted double); before any dialog opens. */
    void setFileDialogsForTest (std::unique_ptr<platform::FileDialogs> replacement)      { dialogs = std::move (replacement); }

    /** Replaces the launcher (a test's recording double). */
    void setLauncherForTest (std::unique_ptr<platform::Launcher> replacement)            { launcherInUse = std::move (replacement); }

    /** MIDI files the user handed over in this run. */
    void addSelectedMidiFile (const juce::String& path)                                  { resourceProvider.addSelectedMidiFile (path); }

    /** The current plug-in catalogue page and its path. */
    void setPluginCatalog (const juce::String& path, std::string json)                   { resourceProvider.setPluginCatalog (path, std::move (json)); }

    /** A one-shot parameter-schema page (at most 24 pages and 8 MiB are held). */
    void addParameterSchemaPage (const juce::String& path, std::string json)             { resourceProvider.addParameterSchemaPage (path, std::move (json)); }
    bool tryAddParameterSchemaPage (const juce::String& path, std::string json) override { return resourceProvider.tryAddParameterSchemaPage (path, std::move (json)); }

    bridge::BridgeWorkerLanes& getBridgeLanes() noexcept { return *lanes; }

    /** Sends "regionJobProgress" (nothing for an empty job id; "fraction" only when it
        is 0 or more, clamped to 0..1). Message thread. */
    void pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction);

    /** The same from any thread: only posts; on arrival it sends while the window exists
        and its teardown has not begun. */
    static void postRegionJobProgress (juce::WeakReference<MainWindow>, const juce::String& jobId,
                                       const juce::String& state, double fraction);

private:
    juce::StringArray midiEditorWindowTrackIds() const override;
    void createMainWebView();

    /** A secondary page's view (MIDI editor, MIDI tool, Automation), bound to the bridge
        under its origin tag; null without a display. */
    std::unique_ptr<platform::WebView> makeSecondaryPageView (const juce::String& originTag, SenderPointer window);
    void createSecondaryWindowHosts();
    void configureSampleInstrumentStore();
    MidiDeviceChangeNotifier::TransportActivity currentTransportActivity() const;
    void releaseHydrationPaintWaitWhenHidden();

    /** Binds a page's ostrevaneBridge calls to the bridge entry and its resource reads
        to getResource. */
    void connectPage (platform::WebView& view, SenderPointer sender);
    bool pageLoadHadNetworkError (const juce::String& errorText);
    void pageFinishedLoading (const juce::String& address);
    void webProcessTerminated (const juce::String& reason);
    void showMessageBox (const juce::String& title, const juce::String& message,
                         const juce::StringArray& buttons, std::function<void (int)> onResult);
    /** What the command families work on: this window's services and host sides. */
    bridge::CommandServices commandServices() override;

    // The application family's host (AppCommands.h)
    void noteFrontendReady() override;
    void setSplashStatus (const juce::String& message) override;
    juce::String takeStartupProjectPath() override;
    juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin) override;
    juce::String resourceProviderRoot() override;
    juce::var takeStartupNotices() override;

    // PluginCommandHost
    PluginScanner& scanner() override                                         { return *pluginScanner; }
    void emitPluginEvent (const juce::String& event, const juce::var& data) override { emitEvent (event, data); }
    void resetPluginCatalogueKey() override;
    void activateUnavailableInserts() override                                 { activateUnavailableInserts (juce::StringArray()); }
    std::vector<juce::StringArray> measurementBlockedPlugins() override;
    void unblockMeasurement (const juce::String& identifier) override;
    juce::String lifecycleDiagnosticsText() override;
    void closeWindow() override;
    void minimiseWindow() override;
    void requestWindowChromeState() override;
    void setNativeBackground (juce::Colour) override;
    UpdateManager& updates() override           { return *updateManager; }
    void copyToClipboard (const juce::String& text) override;
    void openInBrowser (const juce::String& address) override;
    void revealInFileManager (const juce::File& folder) override;
    juce::File homeFolder() override                 { return knownFolders().home(); }
    juce::String clipboardText() override;
    platform::Launcher& launcher();
    std::function<void (const juce::var&)> signInOutcomeTarget() override;

    // The dialog commands' host (ChooserCommands.h)
    platform::FileDialogs& fileDialogs() override;
    void keepFileChooser (std::unique_ptr<platform::ActiveDialog> dialog) override   { fileChooser = std::move (dialog); }
    juce::Component* saveDialogParent() override                                    { return headless ? nullptr : this; }
    KnownFolders knownFolders() override;
    void replaceSelectedMidiFiles (const juce::StringArray& paths) override         { resourceProvider.replaceSelectedMidiFiles (paths); }
    void usePluginSearchFolders (const juce::StringArray& folders) override;
    juce::var describePluginSearchFolders() override;
    std::shared_ptr<void> markRenderInUse (const juce::String& path) override;
    void deletePendingRenders() override;

    void timerCallback() override;

    // What the region jobs ask of this window (bridge::RegionJobHost)
    void queueRegionJob (const juce::String& lane, std::function<void()> job, bool tracked) override;
    const std::atomic<bool>& shuttingDownFlag() const override        { return teardownStarted; }
    void postCompletion (std::function<void()> apply, std::function<void()> otherwise) override;
    void postProgress (const juce::String& jobId, const juce::String& state, double fraction) override;
    void pushProgress (const juce::String& jobId, const juce::String& state, double fraction) override;
    void pushRegionListNow() override                                  { pushRegionList (false); }
    juce::var snapshotAnswer (const juce::var& result) override        { return snapshotBridgeResult (result); }

    //==============================================================================
    // Heartbeat (MainWindowHeartbeat.cpp): the owners of each of its steps.
    std::unique_ptr<Heartbeat> makeHeartbeat();

    // Engine and input-health notices (MainWindowNotices.cpp), installed in this order.
    void installEngineCallbacks();
    void finalizeRecordingAndPushTransport();
    void postTrackListPush();
    SessionResetSteps sessionResetSteps();
    void checkWakeRecovery();
    void checkSelectionEnd();
    bool selectionEndFired = false;

    // Recording (MainWindowRecording.cpp): the take commands' host, the finalisation of a
    // stopped take and the adoption of its final peaks.
    bool isTakeActive() override;
    void finalizeRecordingStop() override;
    std::optional<juce::String> checkInputBeforeRecording() override;
    StartOutcome startRecording (double peakIntervalMs) override;
    void noteRecordingCaptureBegins() override;
    void discardRecording() override;
    bool beginInputCapture (juce::String& errorOut) override;
    juce::var endInputCapture (bool cancel) override;
    void adoptFinalPeakFiles (const std::map<juce::String, juce::File>& peakFiles, int editGeneration);
    struct RecordingFinalization;
    void runFinalizationAttempt (std::shared_ptr<RecordingFinalization>, int retriesLeft);
    void finishFinalization (RecordingFinalization&);
    bool isFinalizingRecording = false;

    // Quit and teardown (MainWindowQuit.cpp)
    static constexpr int shutdownPaintWaitMs = 1500;
    void announceShutdown();
    void beginTeardown();
    TeardownSequence::Steps teardownSteps();
    void shutdownEngine();
    void finishTeardown (bool endedWithBusyWorkers);

    void startUpdater();
    juce::String appcastAddress();
    std::unique_ptr<FileService> makeFileService() const;
    void sweepLeftoverFiles();
    void focusWebView();
    bool isPlacedOnUserArea() const;

    /** Keeps the window invisible until the reveal; false when nothing can be cloaked
        (no native window). */
    bool setBootCloak (bool shouldCloak);

    // What the platform gives this window; set before any member is built.
    const bool headless;
    platform::WebViewFactory* const webViewFactory;
    const UpdatePlatform updatePlatform;

    // The page-drawn chrome: the desktop's, or the recording double without a display.
    const std::unique_ptr<platform::WindowChrome> chrome;
    void applyFullScreen();

    //==============================================================================
    // Members, in construction order; the destructor releases them in reverse. The
    // insert manager and the hydration come last, after the push caches.
    std::function<void (const juce::String&)> splashStatusCallback;
    std::unique_ptr<EngineManager> engineManager;
    std::unique_ptr<PluginScanner> pluginScanner;
    std::unique_ptr<regions::EngineRegionHost> regionHost;
    std::unique_ptr<regions::RegionManager> regionManager;
    std::unique_ptr<MarkerList> markerList;
    std::unique_ptr<RecordingManager> recordingManager;
    std::unique_ptr<DeviceManager> deviceManager;
    std::unique_ptr<SendManager> sendManager;
    std::unique_ptr<InsertTelemetryHub> insertTelemetryHub;
    std::unique_ptr<TrackMeterService> trackMeterService;
    std::unique_ptr<BounceManager> bounceManager;
    std::unique_ptr<MeasurementPluginGuard> measurementPluginGuard;
    std::unique_ptr<LoudnessRenderer> loudnessRenderer;
    std::unique_ptr<BoundedPlayback> boundedPlayback;
    std::unique_ptr<FileService> fileService;
    std::unique_ptr<AuthManager> authManager;
    std::unique_ptr<LatencyCalibrator> latencyCalibrator;
    std::unique_ptr<AudioFilePreviewPlayer> filePreviewPlayer;
    std::unique_ptr<StreamingPreviewPlayer> streamingPreviewPlayer;
    std::unique_ptr<LiveStreamManager> liveStreamManager;
    std::unique_ptr<MidiDeviceChangeNotifier> midiDeviceChangeNotifier;
    std::unique_ptr<UpdateManager> updateManager;
    bool updaterScheduled = false;
    std::atomic<bool> frontendReady { false };
    bool cloakedForBoot = false;
    StartupPathRecord* startupProjectPath = nullptr;
    bridge::BridgeSnapshotStore snapshotStore;
    MeterFramePublisher meterFramePublisher;
    ResourceProvider resourceProvider { snapshotStore, meterFramePublisher, [this]
    {
        return startupProjectPath != nullptr ? std::optional<juce::String> (startupProjectPath->path) : std::nullopt;
    } };
    std::unique_ptr<platform::WebView> webView;
    WebViewHost webViewHost;
    bool inAppModalActive = false;
    std::unique_ptr<platform::WebView> prewarmView;
    bridge::LocalStorageMirror localStorageMirror;
    std::unique_ptr<midieditorwindow::MidiEditorWindowHostImpl> midiEditorHost;
    std::unique_ptr<MidiEditorWindowBridge> midiEditorBridge;
    std::unique_ptr<automationwindow::AutomationWindowHostImpl> automationHost;
    std::unique_ptr<AutomationWindowBridge> automationBridge;
    // The desktop's file dialogs (the headless page's without a display) and the one
    // dialog open now; the teardown abandons it.
    std::unique_ptr<platform::FileDialogs> dialogs;
    std::unique_ptr<platform::ActiveDialog> fileChooser;
    // The browser and file-manager launcher, and the clipboard of a window without a display.
    std::unique_ptr<platform::Launcher> launcherInUse;
    juce::String headlessClipboard;
    std::unique_ptr<bridge::StatePushes> statePushes;
    std::unique_ptr<regions::RegionListPusher> regionListPusher;
    std::unique_ptr<bridge::RegionCommandContext> regionCommandContext;
    juce::String lastWindowChromeText;
    std::atomic<bool> teardownStarted { false };
    bool fullScreen = false;
    bool resizeHooksInstalled = false;
    bool backgroundFixLogged = false;
    bool quitPending = false;
    bool quitConfirmed = false;
    bool frontendDead = false;
    bool reloadAfterRendererDeath = false;
    std::deque<juce::int64> rendererDeathTimesMs;
    int failedLoadAttempts = 0;
    std::unique_ptr<juce::AlertWindow> activeMessageBox;
    ViewMode viewMode = ViewMode::picker;
    // The entry is let go of after the lanes: a lane job still running uses it.
    std::unique_ptr<bridge::BridgeEntry> bridgeEntry;
    std::unique_ptr<bridge::BridgeWorkerLanes> lanes;
    std::unique_ptr<TeardownSequence> teardown;
    std::unique_ptr<Heartbeat> heartbeat;
    std::unique_ptr<SerialWorker> hydrateReadPool, analysisPool, tempoPool;

    //==============================================================================
    // Session hydration: the flow is SessionHydrationController's; these are its entries.
public:
    using SessionHydrationRun = SessionHydrationController::Run;

    void beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion)
    {
        sessionHydration->beginSessionHydrate (document, std::move (completion));
    }

    void endSessionHydration (const juce::String& reason)                     { sessionHydration->endSessionHydration (reason); }
    void replaceHydrationRun (std::shared_ptr<SessionHydrationRun> run)        { sessionHydration->replaceHydrationRun (std::move (run)); }
    void activateUnavailableInserts (const juce::StringArray& requestedIds)   { sessionHydration->activateUnavailableInserts (requestedIds); }

    /** Forgets the last pushed list texts, so that the next pushes are full. */
    void clearHydrationState() override;

    /** Pushes every session list and the transport state, in the page's order. */
    void pushFullSessionState() override;

    /** While a session hydrates, list pushes wait for its end. */
    bool isSessionHydrating() const noexcept    { return sessionHydration != nullptr && sessionHydration->isSessionHydrating(); }

    SessionHydrationController& getSessionHydration() noexcept    { return *sessionHydration; }
    InsertManager& getInsertManager() override;
    InsertTelemetryHub& getInsertTelemetryHub() noexcept           { return *insertTelemetryHub; }

    /** The "insertList" and "sendList" events, each sent only when its text changed
        since the last one. */
    void pushInsertList() override;
    std::shared_ptr<InsertManager> sharedInsertManager() override           { return insertManager; }
    juce::var publishPluginCatalog() override;
    const std::atomic<bool>& probeQuitFlag() const override                 { return teardownStarted; }
    void pushSendList();

    /** The body of a queued insert creation, and its cancelled form. */
    void createInsertAndAnnounce (const bridge::InsertCreationRequest&);
    void announceInsertCreationCancelled (const bridge::InsertCreationRequest&, const juce::String& message);

private:
    // What the hydration asks of this window (SessionHydrationController::Host)
    bool isPageOnScreen() override              { return isShowing() && ! isMinimised(); }
    void runOnLocalIoLane (std::function<void()> job) override;

    std::shared_ptr<InsertManager> insertManager;
    std::unique_ptr<SessionHydrationController> sessionHydration;

    // The "inserts." family's side of this window (MainWindowInserts.cpp).
    bridge::InsertCreationStatus insertCreationStatus;
    std::string lastInsertListText, lastSendListText;

    // The published plug-in catalogue, rebuilt only when the known list's size or the
    // crash block list changed (a completed scan forgets both).
    juce::var pluginCatalog;
    int pluginCatalogRevision = 0, catalogSeenKnownCount = -1, catalogSeenBlockGeneration = 0;
    void makeInsertServices();
    void makeEditorWindowHost();
    void connectInsertAndSendHooks (bridge::CommandServices&);
    void postInsertCreation (bridge::InsertCreationRequest) override;
    void markInsertCreationQueued (const juce::String& insertId) override     { insertCreationStatus.markInsertCreationQueued (insertId); }
    juce::String insertCreationStatusOf (const juce::String& insertId) override { return insertCreationStatus.insertCreationStatusOf (insertId); }
    void emitInsertEvent (const juce::String& event, const juce::var& data) override  { emitEvent (event, data); }
    juce::String subscribeInsertTelemetry (const juce::String& insertId, int kinds, const juce::String& subscriber) override;
    void unsubscribeInsertTelemetry (const juce::String& subscriptionId) override;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
