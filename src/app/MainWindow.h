#pragma once

#include "app/Workstation.h"
#include "app/FileChoosers.h"
#include "app/FrontWindow.h"
#include "app/PageRecovery.h"
#include "app/QuitFlow.h"
#include "app/SecondaryWindows.h"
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

/** The workstation's one top-level window, in front of the Workstation it makes.

    The services, the bridge, the heartbeat and the staged teardown are the
    Workstation's; the window shows its page, runs the quit dialogue and answers what
    the services ask of the screen. The window is created hidden and cloaked for boot;
    start-up reveals it once the page reports ready. Without a display it is never put
    on the desktop.
*/
class MainWindow final : public juce::DocumentWindow,
                         private app::Workstation::Front,
                         private app::FrontWindow,
                         private bridge::AppCommandHost
{
public:
    using Workstation = app::Workstation;

    /** What the platform gives the window beside its page views: the update library
        and the update feed (either may be null: no update start, no feed check). */
    struct UpdatePlatform
    {
        platform::UpdateLibrary* library = nullptr;
        platform::UpdateFeed* feed = nullptr;
        juce::String feedAddress = services::buildUpdateFeedAddress();
        juce::String publicKey = services::buildUpdatePublicKey();
    };

    /** webViews makes the page views; without one the window has no page. */
    MainWindow (const juce::String& title, bool headless, platform::WebViewFactory* webViews,
                UpdatePlatform updatePlatform);
    MainWindow (const juce::String& title, bool headless, platform::WebViewFactory* webViews);
    ~MainWindow() override;

    //==============================================================================
    // Start-up
    void startHeartbeat()                         { workstation->startHeartbeat(); }

    /** Drops what the old session handed out (its snapshots); false while it cannot be
        replaced. */
    bool resetSession()                           { return workstation->resetSession(); }
    bool uncloakMainWindow (const juce::String& reason);
    void loadFrontend()                           { workstation->loadFrontend(); }
    void prewarmPluginWindowWebContent();

    /** Where the page's splash texts ("app.setSplashStatus") go until the reveal; null
        drops them. */
    void setSplashStatusCallback (std::function<void (const juce::String&)> callback)   { splashStatusCallback = std::move (callback); }

    /** The session named at start-up, which "app.getStartupProjectPath" hands to the
        page; the record outlives the window (null: none). */
    void setStartupProjectPath (StartupPathRecord* record) noexcept   { workstation->setStartupProjectPath (record); }

    /** The services this window shows. */
    Workstation& getWorkstation() noexcept            { return *workstation; }

    /** The page reported ready ("app.frontendReady"); any thread. */
    bool isFrontendReady() const noexcept             { return workstation->frontendReady.load(); }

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

    /** What a start-up scan that runs on in the background tells the page: its progress
        ({"pluginName", "current", "total"}) and its end. */
    PluginScanner::ProgressCallback backgroundScanProgressReporter()   { return workstation->backgroundScanProgressReporter(); }
    PluginScanner::DoneCallback backgroundScanCompletionReporter()     { return workstation->backgroundScanCompletionReporter(); }

    /** The secondary pages' addresses under the provider root: "plugin-window.html" with
        the surface first, then the page's own parameters, escaped. */
    static juce::String pluginWindowPageAddress (const juce::String& surface, const juce::String& insertId);
    static juce::String midiEditorPageAddress (const juce::String& trackId);
    static juce::String midiToolPageAddress (const juce::String& tool, const juce::String& trackId);
    static juce::String automationPageAddress();

    /** The page's renderer died (reason "render_process_exited" or
        "render_process_unresponsive"): reload, confirm a pending quit, or ask the user. */
    void handleFrontendRendererDeath (const juce::String& reason)  { pageRecovery->handleFrontendRendererDeath (reason); }
    void askAfterRepeatedRendererDeaths()                          { pageRecovery->askAfterRepeatedRendererDeaths(); }
    void showFrontendRestartedNotice()                             { pageRecovery->showFrontendRestartedNotice(); }

    /** The page's renderer has died and no page has loaded since. */
    bool isFrontendDead() const noexcept                       { return pageRecovery->isFrontendDead(); }

    /** The page is being reloaded after a renderer death; the next load tells the user. */
    bool isReloadPendingAfterRendererDeath() const noexcept    { return pageRecovery->isReloadPendingAfterRendererDeath(); }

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
    void requestQuit()                                { quitFlow->requestQuit(); }
    void confirmQuit() override                       { quitFlow->confirmQuit(); }

    /** Asks to quit and confirms it at once: for a quit nobody can be asked about (a
        signal, a page that is gone). */
    void quitWithoutConfirmation()                    { quitFlow->quitWithoutConfirmation(); }
    void cancelQuit() override                        { quitFlow->cancelQuit(); }
    void noteShutdownUiReady() override               { quitFlow->noteShutdownUiReady(); }
    void finalizeTeardown()                           { workstation->finalizeTeardown(); }

    /** A quit waits for the page's answer (app.confirmQuit or app.cancelQuit). */
    bool isQuitPending() const noexcept               { return quitFlow->isPending(); }
    bool isQuitConfirmed() const noexcept             { return quitFlow->isConfirmed(); }
    void setQuitConfirmedForTest (bool confirmed)     { quitFlow->setConfirmedForTest (confirmed); }

    /** From the start of the teardown on, no callback starts new work; any thread. */
    bool isTearingDown() const                        { return workstation->isTearingDown(); }

    /** Marks the teardown as begun without running it. */
    void setTeardownStartedForTest()                  { workstation->teardownStarted = true; }

    TeardownStage getTeardownStage() const noexcept   { return workstation->getTeardownStage(); }
    bool endedWithBusyWorkers() const noexcept        { return workstation->getTeardown().endedWithBusyWorkers(); }
    bool isWindowFinalized() const noexcept           { return workstation->getTeardown().isWindowFinalized(); }
    void setWindowFinalizedForTest (bool finalized)   { workstation->getTeardown().setWindowFinalizedForTest (finalized); }

    //==============================================================================
    // Bridge
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** The one native entry of the bridge: every page's call of ostrevaneBridge (see
        bridge::BridgeEntry). */
    void handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                              const juce::String& origin, SenderPointer sender)
    {
        workstation->handleBridgeMessage (args, std::move (completion), origin, sender);
    }

    /** Runs one command to completion and returns its result (message thread, or a
        lane's thread for the lane methods). */
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
    {
        return workstation->dispatchCommand (method, params, origin);
    }

    juce::var snapshotBridgeResult (const juce::var& result)    { return workstation->snapshotBridgeResult (result); }
    juce::var storeBridgeSnapshot (std::string jsonText)       { return workstation->storeBridgeSnapshot (std::move (jsonText)); }

    /** Sends one event to the main page. */
    void emitEvent (const juce::String& event, const juce::var& data) override   { workstation->emitEvent (event, data); }

    /** Pushes "previewState" from the player the page hears (the live stream player while
        it holds a buffer or waits for one, else the file preview) when forced or changed,
        and stops that player once after its playback ended. */
    void pushPreviewState (bool force)            { workstation->pushPreviewState (force); }

    /** The session's state events: each sends only what changed since its last send. */
    void pushTrackList()                          { workstation->pushTrackList(); }
    void pushRegionList (bool withLiveRows)       { workstation->pushRegionList (withLiveRows); }
    void pushMarkerList()                         { workstation->pushMarkerList(); }
    void pushTransportState()                     { workstation->pushTransportState(); }
    juce::var getTransportState()                 { return workstation->getTransportState(); }

    /** The resource provider of every page (see ResourceProvider). */
    std::optional<platform::WebView::Resource> getResource (const juce::String& path)    { return resourceProvider().getResource (path); }

    /** Files and folders the user handed over in this run (never removed during it). */
    void grantLocalPath (const juce::String& path)                                       { resourceProvider().grantLocalPath (path); }

    /** The MIDI files "fs.chooseMidiFiles" handed over last (for tests). */
    juce::StringArray getSelectedMidiFiles()                                             { return resourceProvider().getSelectedMidiFiles(); }

    /** Replaces the launcher (a test's recording double). */
    void setLauncherForTest (std::unique_ptr<platform::Launcher> replacement)            { workstation->setLauncherForTest (std::move (replacement)); }

    /** MIDI files the user handed over in this run. */
    void addSelectedMidiFile (const juce::String& path)                                  { resourceProvider().addSelectedMidiFile (path); }

    /** The current plug-in catalogue page and its path. */
    void setPluginCatalog (const juce::String& path, std::string json)                   { resourceProvider().setPluginCatalog (path, std::move (json)); }

    /** A one-shot parameter-schema page (at most 24 pages and 8 MiB are held). */
    void addParameterSchemaPage (const juce::String& path, std::string json)             { resourceProvider().addParameterSchemaPage (path, std::move (json)); }
    bool tryAddParameterSchemaPage (const juce::String& path, std::string json)          { return resourceProvider().tryAddParameterSchemaPage (path, std::move (json)); }

    /** Sends "regionJobProgress" (nothing for an empty job id; "fraction" only when it
        is 0 or more, clamped to 0..1). Message thread. */
    void pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction)
    {
        workstation->getRegionJobs().pushRegionJobProgress (jobId, state, fraction);
    }

private:
    //==============================================================================
    // What the services ask of this window (Workstation::Front)
    bool isMidiEditorOpen() const override      { return secondaryWindows->isMidiEditorOpen(); }
    void pushToMidiEditorWindows (const juce::String& event, const juce::var& data) override   { secondaryWindows->pushToMidiEditorWindows (event, data); }
    juce::StringArray midiEditorWindowTrackIds() const override   { return secondaryWindows->midiEditorWindowTrackIds(); }
    void closeMidiEditorWindow() override       { secondaryWindows->closeMidiEditorWindow(); }
    void closeAutomationWindow() override       { secondaryWindows->closeAutomationWindow(); }
    bool isPageOnScreen() override              { return isShowing() && ! isMinimised(); }
    void refreshWindowChromeState() override    { pushWindowChromeState (false); }
    void hideWindow() override;
    void cancelWindowWork() override;
    void closeWindows() override;

    void connectMainPage();
    ResourceProvider& resourceProvider() noexcept      { return workstation->getResourceProvider(); }

    void createSecondaryWindowHosts();
    void releaseHydrationPaintWaitWhenHidden();

    // What the quit and the page's recovery ask of this window (FrontWindow)
    bool isOnSessionPicker() const override           { return viewMode == ViewMode::picker; }
    bool isShowingUncloaked() const override          { return isVisible() && ! cloakedForBoot; }
    void showMessageBox (const juce::String& title, const juce::String& message,
                         const juce::StringArray& buttons, std::function<void (int)> onResult) override;
    void dismissMessageBox() override;

    // The application family's host (AppCommands.h)
    void noteFrontendReady() override                   { workstation->noteFrontendReady(); }
    void setSplashStatus (const juce::String& message) override;
    juce::String takeStartupProjectPath() override      { return workstation->takeStartupProjectPath(); }
    juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin) override   { return workstation->mirrorLocalStorage (params, origin); }
    juce::String resourceProviderRoot() override;
    juce::var takeStartupNotices() override             { return workstation->takeStartupNotices(); }

    void closeWindow() override;
    void minimiseWindow() override;
    void requestWindowChromeState() override;
    void setNativeBackground (juce::Colour) override;
    services::UpdateManager& updates() override           { return workstation->getUpdateManager(); }
    void copyToClipboard (const juce::String& text) override;
    void openInBrowser (const juce::String& address) override;
    void revealInFileManager (const juce::File& folder) override;
    juce::File homeFolder() override                 { return KnownFolders::fromProcessEnvironment().home(); }
    juce::String clipboardText() override;
    std::function<void (const juce::var&)> signInOutcomeTarget() override;

public:
    /** The heartbeat's tick (the workstation's timer runs it). */
    void timerCallback()                        { workstation->tickHeartbeat(); }
    void checkWakeRecovery()                    { workstation->checkWakeRecovery(); }
    void checkSelectionEnd()                    { workstation->checkSelectionEnd(); }

private:
    // Recording: the take commands and the finalisation of a stopped take are the
    // workstation's TakeFinalization.
public:
    void finalizeRecordingStop()                { workstation->getTakes().finalizeRecordingStop(); }
    bool isFinalizingRecording() const          { return workstation->getTakes().isFinalizingRecording; }
    void adoptFinalPeakFiles (const std::map<juce::String, juce::File>& peakFiles, int editGeneration)
    {
        workstation->getTakes().adoptFinalPeakFiles (peakFiles, editGeneration);
    }

private:
    // Quit (MainWindowQuit.cpp)
    void announceShutdown()                     { quitFlow->announceShutdown(); }
    void beginTeardown()                        { workstation->beginTeardown(); }

    void focusWebView();
    bool isPlacedOnUserArea() const;

    /** Keeps the window invisible until the reveal; false when nothing can be cloaked
        (no native window). */
    bool setBootCloak (bool shouldCloak);

    // What the platform gives this window; set before any member is built.
    const bool headless;
    platform::WebViewFactory* const webViewFactory;

    // The page-drawn chrome: the desktop's, or the recording double without a display.
    const std::unique_ptr<platform::WindowChrome> chrome;
    void applyFullScreen();

    //==============================================================================
    // Members, in construction order; the destructor releases them in reverse, the
    // services last.
    std::unique_ptr<Workstation> workstation;
    std::unique_ptr<app::QuitFlow> quitFlow;
    std::unique_ptr<app::PageRecovery> pageRecovery;
    std::function<void (const juce::String&)> splashStatusCallback;
    bool cloakedForBoot = false;
    WebViewHost webViewHost;
    bool inAppModalActive = false;
    std::unique_ptr<platform::WebView> prewarmView;
    std::unique_ptr<app::SecondaryWindows> secondaryWindows;
    // The dialog commands' host; the teardown abandons its open dialog.
    std::unique_ptr<app::FileChoosers> fileChoosers;
    // The clipboard of a window without a display.
    juce::String headlessClipboard;
    juce::String lastWindowChromeText;
    bool fullScreen = false;
    bool resizeHooksInstalled = false;
    bool backgroundFixLogged = false;
    std::unique_ptr<juce::AlertWindow> activeMessageBox;
    ViewMode viewMode = ViewMode::picker;

    //==============================================================================
    // Session hydration: the flow is SessionHydrationController's; these are its entries.
public:
    using SessionHydrationRun = SessionHydrationController::Run;

    void beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion)
    {
        workstation->getSessionHydration().beginSessionHydrate (document, std::move (completion));
    }

    void endSessionHydration (const juce::String& reason)                     { workstation->getSessionHydration().endSessionHydration (reason); }
    void replaceHydrationRun (std::shared_ptr<SessionHydrationRun> run)        { workstation->getSessionHydration().replaceHydrationRun (std::move (run)); }
    void activateUnavailableInserts (const juce::StringArray& requestedIds)   { workstation->getSessionHydration().activateUnavailableInserts (requestedIds); }

    /** Forgets the last pushed list texts, so that the next pushes are full. */
    void clearHydrationState()                  { workstation->clearHydrationState(); }

    /** Pushes every session list and the transport state, in the page's order. */
    void pushFullSessionState()                 { workstation->pushFullSessionState(); }

    /** While a session hydrates, list pushes wait for its end. */
    bool isSessionHydrating() const noexcept    { return workstation->isSessionHydrating(); }


    /** The "insertList" and "sendList" events, each sent only when its text changed
        since the last one. */
    void pushInsertList()                                                   { workstation->pushInsertList(); }
    juce::var publishPluginCatalog()                                        { return workstation->publishPluginCatalog(); }
    void pushSendList()                                                     { workstation->pushSendList(); }

    /** The body of a queued insert creation, and its cancelled form (InsertRequests). */
    void createInsertAndAnnounce (const bridge::InsertCreationRequest& request)   { workstation->getInsertRequests().createInsertAndAnnounce (request); }
    void announceInsertCreationCancelled (const bridge::InsertCreationRequest& request, const juce::String& message)
    {
        workstation->getInsertRequests().announceInsertCreationCancelled (request, message);
    }
    void postInsertCreation (bridge::InsertCreationRequest request)         { workstation->getInsertRequests().postInsertCreation (std::move (request)); }

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
