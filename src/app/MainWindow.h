#pragma once

#include "app/Workstation.h"
#include "app/AppCommandAdapter.h"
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

namespace inserts { class InsertManager; }

/** The workstation's one top-level window, in front of the Workstation it makes.

    The services, the bridge, the heartbeat and the staged teardown are the
    Workstation's; the window shows its page. Its quit dialogue and its recovery are
    QuitFlow's and PageRecovery's, the page's application commands are the
    AppCommandAdapter's, and what those and the services ask of the screen is answered
    by the window's DesktopFront. The window is created hidden and cloaked for boot;
    start-up reveals it once the page reports ready. Without a display it is never put
    on the desktop.

    Why it still has more members than a window needs: the operations the bridge, the
    flows and the application call on the main window keep their names here, and most
    of them hand on to a collaborator in one line; the window's own work is its
    placement, cloaking, full screen, chrome state and page host.
*/
class MainWindow final : public juce::DocumentWindow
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
    // The collaborators: the services this window shows, the quit dialogue, the page's
    // recovery after a renderer death, and the host of the page's application commands.
    Workstation& getWorkstation() noexcept            { return *workstation; }
    app::QuitFlow& getQuitFlow() noexcept             { return *quitFlow; }
    app::PageRecovery& getPageRecovery() noexcept     { return *pageRecovery; }
    app::AppCommandAdapter& getAppCommands() noexcept { return *appCommands; }

    //==============================================================================
    // Start-up
    /** Drops what the old session handed out (its snapshots); false while it cannot be
        replaced. */
    bool resetSession()                           { return workstation->resetSession(); }
    bool uncloakMainWindow (const juce::String& reason);
    void loadFrontend()                           { workstation->loadFrontend(); }
    void prewarmPluginWindowWebContent();

    /** Unmapped until the reveal (uncloakMainWindow). */
    bool isCloakedForBoot() const noexcept            { return cloakedForBoot; }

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

    /** Sends "windowChromeState" {"fullscreen", "maximized"}; unchanged states are sent
        only when forced. */
    void pushWindowChromeState (bool force = false);

    void visibilityChanged() override;
    void activeWindowStatusChanged() override;

    /** What a start-up scan that runs on in the background tells the page: its progress
        ({"pluginName", "current", "total"}) and its end. */
    pluginscan::PluginScanner::ProgressCallback backgroundScanProgressReporter()   { return workstation->backgroundScanProgressReporter(); }
    pluginscan::PluginScanner::DoneCallback backgroundScanCompletionReporter()     { return workstation->backgroundScanCompletionReporter(); }

    /** The page's renderer died (reason "render_process_exited" or
        "render_process_unresponsive"): reload, confirm a pending quit, or ask the user. */
    void handleFrontendRendererDeath (const juce::String& reason)  { pageRecovery->handleFrontendRendererDeath (reason); }
    void askAfterRepeatedRendererDeaths()                          { pageRecovery->askAfterRepeatedRendererDeaths(); }
    void showFrontendRestartedNotice()                             { pageRecovery->showFrontendRestartedNotice(); }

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
    bool toggleFullscreen();
    void toggleMaximised();
    void beginWindowDrag();
    void beginWindowResize (const juce::String& direction);
    void enterPicker()                                { appCommands->enterPicker(); }
    void enterDaw()                                   { appCommands->enterDaw(); }

    /** What the page shows: the session picker or the workstation. */
    enum class ViewMode { picker, workstation };

    /** What tests read and set of the window's own state. */
    struct TestAccess
    {
        static ViewMode viewMode (const MainWindow& window) noexcept                 { return window.viewMode; }
        static void setViewMode (MainWindow& window, ViewMode mode) noexcept         { window.viewMode = mode; }
        static void setCloakedForBoot (MainWindow& window, bool cloaked) noexcept    { window.cloakedForBoot = cloaked; }
        static bool isFullscreenToggled (const MainWindow& window) noexcept          { return window.fullScreen; }
        static bool isInAppModalActive (const MainWindow& window) noexcept           { return window.inAppModalActive; }
        static bool hasLoggedBackgroundFix (const MainWindow& window) noexcept       { return window.backgroundFixLogged; }
        static bool isHostLayoutDeferred (const MainWindow& window) noexcept         { return window.webViewHost.layoutDeferred; }
        static platform::WindowChrome& chrome (MainWindow& window) noexcept          { return *window.chrome; }
    };

    //==============================================================================
    // Quit and teardown
    void closeButtonPressed() override                { appCommands->closeWindow(); }
    void requestQuit()                                { quitFlow->requestQuit(); }
    void confirmQuit()                                { quitFlow->confirmQuit(); }
    void cancelQuit()                                 { quitFlow->cancelQuit(); }
    void noteShutdownUiReady()                        { quitFlow->noteShutdownUiReady(); }
    void finalizeTeardown()                           { workstation->finalizeTeardown(); }

    //==============================================================================
    // Bridge
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** The one native entry of the bridge: every page's call of ostrevaneBridge (see
        bridge::BridgeEntry). */
    void handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                              const juce::String& origin, SenderPointer sender)   { workstation->handleBridgeMessage (args, std::move (completion), origin, sender); }

    /** Runs one command to completion and returns its result (message thread, or a
        lane's thread for the lane methods). */
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)   { return workstation->dispatchCommand (method, params, origin); }

    juce::var snapshotBridgeResult (const juce::var& result)    { return workstation->snapshotBridgeResult (result); }
    juce::var storeBridgeSnapshot (std::string jsonText)       { return workstation->storeBridgeSnapshot (std::move (jsonText)); }

    /** Sends one event to the main page. */
    void emitEvent (const juce::String& event, const juce::var& data)   { workstation->emitEvent (event, data); }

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
    std::optional<platform::WebView::Resource> getResource (const juce::String& path)    { return workstation->getResourceProvider().getResource (path); }

    /** Sends "regionJobProgress" (nothing for an empty job id; "fraction" only when it
        is 0 or more, clamped to 0..1). Message thread. */
    void pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction)   { workstation->getRegionJobs().pushRegionJobProgress (jobId, state, fraction); }

    /** The heartbeat's tick (the workstation's timer runs it). */
    void timerCallback()                        { workstation->tickHeartbeat(); }
    void checkWakeRecovery()                    { workstation->checkWakeRecovery(); }
    void checkSelectionEnd()                    { workstation->checkSelectionEnd(); }

    // Recording: the take commands and the finalisation of a stopped take are the
    // workstation's TakeFinalization.
    void finalizeRecordingStop()                { workstation->getTakes().finalizeRecordingStop(); }
    bool isFinalizingRecording() const          { return workstation->getTakes().isFinalizingRecording; }
    void adoptFinalPeakFiles (const std::map<juce::String, juce::File>& peakFiles, int editGeneration)   { workstation->getTakes().adoptFinalPeakFiles (peakFiles, editGeneration); }

    //==============================================================================
    // Session hydration: the flow is SessionHydrationController's; these are its entries.
    using SessionHydrationRun = SessionHydrationController::Run;

    void beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion)   { workstation->getSessionHydration().beginSessionHydrate (document, std::move (completion)); }

    void endSessionHydration (const juce::String& reason)                     { workstation->getSessionHydration().endSessionHydration (reason); }
    void replaceHydrationRun (std::shared_ptr<SessionHydrationRun> run)        { workstation->getSessionHydration().replaceHydrationRun (std::move (run)); }
    void activateUnavailableInserts (const juce::StringArray& requestedIds)   { workstation->getSessionHydration().activateUnavailableInserts (requestedIds); }

    /** Forgets the last pushed list texts, so that the next pushes are full. */
    void clearHydrationState()                  { workstation->clearHydrationState(); }

    /** Pushes every session list and the transport state, in the page's order. */
    void pushFullSessionState()                 { workstation->pushFullSessionState(); }

    /** The "insertList" and "sendList" events, each sent only when its text changed
        since the last one. */
    void pushInsertList()                                                   { workstation->pushInsertList(); }
    juce::var publishPluginCatalog()                                        { return workstation->publishPluginCatalog(); }
    void pushSendList()                                                     { workstation->pushSendList(); }

    /** The body of a queued insert creation, and its cancelled form (InsertRequests). */
    void createInsertAndAnnounce (const bridge::InsertCreationRequest& request)   { workstation->getInsertRequests().createInsertAndAnnounce (request); }
    void announceInsertCreationCancelled (const bridge::InsertCreationRequest& request, const juce::String& message)   { workstation->getInsertRequests().announceInsertCreationCancelled (request, message); }
    void postInsertCreation (bridge::InsertCreationRequest request)         { workstation->getInsertRequests().postInsertCreation (std::move (request)); }

private:
    // What the services, the quit, the page's recovery and the application commands ask
    // of this window (MainWindowFront.cpp).
    class DesktopFront;
    friend class DesktopFront;

    // Quit (the quit flow runs it)
    void announceShutdown()                     { quitFlow->announceShutdown(); }
    void beginTeardown()                        { workstation->beginTeardown(); }

    void connectMainPage();
    void createSecondaryWindowHosts();
    void releaseHydrationPaintWaitWhenHidden();
    void focusWebView();
    bool isPlacedOnUserArea() const;
    void applyFullScreen();

    /** Keeps the window invisible until the reveal; false when nothing can be cloaked
        (no native window). */
    bool setBootCloak (bool shouldCloak);

    // What the platform gives this window; set before any member is built.
    const bool headless;
    platform::WebViewFactory* const webViewFactory;

    // The page-drawn chrome: the desktop's, or the recording double without a display.
    const std::unique_ptr<platform::WindowChrome> chrome;

    //==============================================================================
    // Members, in construction order; the destructor releases them in reverse, the
    // services last.
    const std::unique_ptr<DesktopFront> front;
    std::unique_ptr<Workstation> workstation;
    std::unique_ptr<app::QuitFlow> quitFlow;
    std::unique_ptr<app::PageRecovery> pageRecovery;
    bool cloakedForBoot = false;
    WebViewHost webViewHost;
    bool inAppModalActive = false;
    std::unique_ptr<platform::WebView> prewarmView;
    std::unique_ptr<app::SecondaryWindows> secondaryWindows;
    // The dialog commands' host; the teardown abandons its open dialog.
    std::unique_ptr<app::FileChoosers> fileChoosers;
    std::unique_ptr<app::AppCommandAdapter> appCommands;
    juce::String lastWindowChromeText;
    bool fullScreen = false;
    bool resizeHooksInstalled = false;
    bool backgroundFixLogged = false;
    ViewMode viewMode = ViewMode::picker;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
