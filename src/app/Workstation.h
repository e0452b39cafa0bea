#pragma once

#include "app/EngineNotices.h"
#include "app/Heartbeat.h"
#include "app/ResourceProvider.h"
#include "app/SessionReset.h"
#include "app/SessionHydrationController.h"
#include "app/StartupPathRecord.h"
#include "app/InsertRequests.h"
#include "app/PluginScanHost.h"
#include "app/RegionJobLanes.h"
#include "app/TakeFinalization.h"
#include "app/TeardownSequence.h"
#include "bridge/BridgeEntry.h"
#include "bridge/BridgeSnapshotStore.h"
#include "bridge/BridgeWorkerLanes.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/LocalStorageMirror.h"
#include "bridge/commands/RegionCommands.h"
#include "platform/launch/Launcher.h"
#include "base/MonotonicClock.h"
#include "base/SerialWorker.h"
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
#include "platform/webview/WebView.h"
#include "pluginscan/PluginScanner.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

namespace ostrevane
{
namespace inserts { class InsertManager; }
}

/** The application's own layer: what runs a session, with or without a window. */
namespace ostrevane::app
{

/** The workstation without its window: the owner of every long-lived service, the main
    page, the bridge entry and its worker lanes, the heartbeat and the staged teardown.

    Members are built in the order they are declared and released in reverse. The
    command services bundle is built once, when the command hosts are connected, and
    handed to every request as it is.

    Whatever shows the workstation (the main window) is its Front: what the services
    ask of the screen goes there. Without a front (a windowless run) those asks do
    nothing.

    It is the composition root, so it has more members than a class of one job would:
    about half are one-line accessors of the services it owns, and the rest are the
    wiring between them (the pushes, the heartbeat's and the teardown's steps), kept
    here so that no service has to know another's owner.
*/
class Workstation final : private juce::Timer,
                          private bridge::BridgeEntry::Host,
                          private SessionHydrationController::Host
{
public:
    /** What the services ask of the window in front of them. */
    class Front
    {
    public:
        virtual ~Front() = default;

        /** The MIDI editor windows mirror the region list while one is open. */
        virtual bool isMidiEditorOpen() const = 0;
        virtual void pushToMidiEditorWindows (const juce::String& event, const juce::var& data) = 0;
        virtual juce::StringArray midiEditorWindowTrackIds() const = 0;
        virtual void closeMidiEditorWindow() = 0;
        virtual void closeAutomationWindow() = 0;

        /** The page can paint now: the window is showing and not minimised. */
        virtual bool isPageOnScreen() = 0;

        virtual void refreshWindowChromeState() = 0;

        /** The window's parts of the teardown, each at its stage. */
        virtual void hideWindow() = 0;
        virtual void cancelWindowWork() = 0;
        virtual void closeWindows() = 0;
    };

    /** What the platform gives the workstation. */
    struct Options
    {
        bool headless = true;
        platform::WebViewFactory* webViews = nullptr;
        platform::UpdateLibrary* updateLibrary = nullptr;
        platform::UpdateFeed* updateFeed = nullptr;
        juce::String feedAddress;
        juce::String publicKey;
    };

    explicit Workstation (Options options);
    ~Workstation() override;

    /** The window in front of the services (null: none). It must outlive its use: a
        window detaches itself before it goes. */
    void setFront (Front* newFront) noexcept                   { front = newFront; }

    /** The command families' host sides that are not services; completes the bundle
        that every request gets. Once, before the first request. */
    struct CommandHosts
    {
        bridge::AppCommandHost* app = nullptr;
        bridge::ChooserCommandHost* choosers = nullptr;
        bridge::MidiEditorCommandTarget* midiEditor = nullptr;
        bridge::AutomationCommandTarget* automationWindows = nullptr;
    };
    void connectCommandHosts (CommandHosts hosts);

    //==============================================================================
    // Start-up
    void startHeartbeat()                         { startTimer (16); }
    void stopHeartbeat()                          { stopTimer(); }
    void tickHeartbeat()                          { heartbeat->tick(); }
    bool resetSession() override;
    void loadFrontend();

    /** The session named at start-up, which "app.getStartupProjectPath" hands to the
        page; the record outlives the workstation (null: none). */
    void setStartupProjectPath (StartupPathRecord* record) noexcept   { startupProjectPath = record; }
    StartupPathRecord* getStartupProjectPath() const noexcept          { return startupProjectPath; }

    /** The page reported ready ("app.frontendReady"); any thread. */
    std::atomic<bool> frontendReady { false };
    void noteFrontendReady();

    /** The session named at start-up, once ("app.getStartupProjectPath"). */
    juce::String takeStartupProjectPath();

    /** The measurement guard's notices, then the scanner's crash notices. */
    juce::var takeStartupNotices();
    juce::var mirrorLocalStorage (const juce::var& params, const juce::String& origin);

    /** Opens addresses and folders: shown on the headless page when it drives the
        process, else started on the desktop. */
    platform::Launcher& launcher();

    /** Replaces the launcher (a test's recording double). */
    void setLauncherForTest (std::unique_ptr<platform::Launcher> replacement)   { launcherInUse = std::move (replacement); }

    /** What a start-up scan that runs on in the background tells the page. */
    pluginscan::PluginScanner::ProgressCallback backgroundScanProgressReporter();
    pluginscan::PluginScanner::DoneCallback backgroundScanCompletionReporter();

    //==============================================================================
    // The main page and its bridge
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** The main page's view (null without one). */
    platform::WebView* getPage() const noexcept   { return webView.get(); }

    /** A page view of its own origin bound to the bridge (null: none can be made, or the
        teardown began). sender is the window that shows it. */
    std::unique_ptr<platform::WebView> makePageView (const juce::String& originTag, SenderPointer sender);

    /** Binds a page's ostrevaneBridge calls to the bridge entry, as sent by sender, and
        its resource reads to the resource provider. */
    void connectPage (platform::WebView& view, SenderPointer sender);

    void handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                              const juce::String& origin, SenderPointer sender);
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin);
    juce::var snapshotBridgeResult (const juce::var& result);
    juce::var storeBridgeSnapshot (std::string jsonText);

    /** Sends one event to the main page. */
    void emitEvent (const juce::String& event, const juce::var& data) override;
    bool deferWhileExternalEditorCall (std::function<void()> task) override;
    void pushToPluginWindows (const juce::String& event, const juce::var& data);
    void forwardLiveStreamEvent (const juce::String& event, const juce::var& data);
    void runOnLocalIoLane (std::function<void()> job) override;

    /** The bundle every command gets, built once: each request takes a copy of it, to
        which the entry adds its own body mechanism. */
    bridge::CommandServices commandServices() override           { return services; }

    ResourceProvider& getResourceProvider() noexcept            { return resourceProvider; }
    bridge::BridgeSnapshotStore& getSnapshotStore() noexcept    { return snapshotStore; }
    jobs::MeterFramePublisher& getMeterFramePublisher() noexcept      { return meterFramePublisher; }
    bridge::BridgeEntry& getBridgeEntry() noexcept              { return *bridgeEntry; }
    bridge::BridgeWorkerLanes& getBridgeLanes() noexcept        { return *lanes; }
    SerialWorker& getHydrateReadPool() noexcept                 { return *hydrateReadPool; }
    SerialWorker& getAnalysisPool() noexcept                    { return *analysisPool; }
    SerialWorker& getTempoPool() noexcept                       { return *tempoPool; }

    //==============================================================================
    // Session state pushes
    void pushTrackList() override                   { statePushes->pushTrackList(); }
    void pushRegionList (bool withLiveRows)          { regionListPusher->pushRegionList (withLiveRows); }
    void pushMarkerList()                            { statePushes->pushMarkerList(); }
    void pushTransportState() override               { statePushes->pushTransportState(); }
    juce::var getTransportState()                    { return statePushes->getTransportState(); }
    void pushInsertList();
    void pushSendList();
    void pushFullSessionState() override;
    void clearHydrationState() override;
    void pushPreviewState (bool force);
    bool isPreviewActive() const;
    render::PreviewStatePush previewStatePush;
    void checkSelectionEnd();
    void checkWakeRecovery();

    /** The published plug-in catalogue, rebuilt only when the known list's size or the
        crash block list changed (a completed scan forgets both). */
    juce::var publishPluginCatalog();
    void resetPluginCatalogueKey();

    //==============================================================================
    // Quit and teardown
    bool isTearingDown() const override              { return teardownStarted.load(); }
    std::atomic<bool> teardownStarted { false };
    void beginTeardown();
    void finalizeTeardown();
    TeardownSequence& getTeardown() noexcept         { return *teardown; }
    TeardownStage getTeardownStage() const noexcept  { return teardown != nullptr ? teardown->getStage() : TeardownStage::running; }
    bool isHeartbeatRunning() const noexcept         { return isTimerRunning(); }

    //==============================================================================
    // The services
    bool isHeadless() const noexcept                           { return options.headless; }
    platform::WebViewFactory* getWebViewFactory() const noexcept { return options.webViews; }

    /** The test seams are read only in a process driven by the headless page. */
    bool readsTestSeams() const;

    engine::EngineManager& getEngineManager() noexcept         { return *engineManager; }
    pluginscan::PluginScanner& getPluginScanner() noexcept     { return *pluginScanner; }
    regions::RegionManager& getRegionManager() noexcept        { return *regionManager; }
    engine::MarkerList& getMarkerList() noexcept                       { return *markerList; }
    recording::RecordingManager& getRecordingManager() noexcept           { return *recordingManager; }
    inserts::SendManager& getSendManager() noexcept            { return *sendManager; }
    inserts::InsertManager& getInsertManager() override        { return *insertManager; }
    std::shared_ptr<inserts::InsertManager> sharedInsertManager()       { return insertManager; }
    inserts::InsertTelemetryHub& getInsertTelemetryHub() noexcept       { return *insertTelemetryHub; }
    render::BounceManager& getBounceManager() noexcept         { return *bounceManager; }
    diagnostics::MeasurementPluginGuard& getMeasurementGuard() noexcept     { return *measurementPluginGuard; }
    render::LoudnessRenderer& getLoudnessRenderer() noexcept   { return *loudnessRenderer; }
    render::BoundedPlayback& getBoundedPlayback() noexcept     { return *boundedPlayback; }
    services::FileService& getFileService() noexcept                     { return *fileService; }
    services::AuthManager& getAuthManager() noexcept                     { return *authManager; }
    devices::LatencyCalibrator& getLatencyCalibrator() noexcept         { return *latencyCalibrator; }
    render::AudioFilePreviewPlayer& getFilePreviewPlayer() noexcept    { return *filePreviewPlayer; }
    render::LiveStreamManager& getLiveStreams() noexcept       { return *liveStreamManager; }
    services::UpdateManager& getUpdateManager() noexcept                 { return *updateManager; }
    bridge::StatePushes& getStatePushes() noexcept             { return *statePushes; }
    regions::RegionListPusher& getRegionListPusher() noexcept  { return *regionListPusher; }
    SessionHydrationController& getSessionHydration() noexcept { return *sessionHydration; }
    TakeFinalization& getTakes() noexcept                      { return *takes; }
    RegionJobLanes& getRegionJobs() noexcept                   { return *regionJobs; }
    InsertRequests& getInsertRequests() noexcept               { return insertRequests; }
    bool isSessionHydrating() const noexcept    { return sessionHydration != nullptr && sessionHydration->isSessionHydrating(); }

    /** The plug-in editors' change watch, for the host-change wrapper. */
    enginenotices::EditorChangeWatch editorChangeWatch { nullptr, nullptr, nullptr, nullptr, [] { return clock::nowMs(); } };

    /** Where the input-health monitor's notices go ({id, title, message}). */
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> onInputHealthNotice;

private:
    void timerCallback() override;
    juce::StringArray midiEditorWindowTrackIds() const override;
    bool isPageOnScreen() override;
    void grantLocalPath (const juce::String& path) override    { resourceProvider.grantLocalPath (path); }

    void makeInsertServices();
    void createMainPage();
    std::unique_ptr<Heartbeat> makeHeartbeat();
    TeardownSequence::Steps teardownSteps();
    SessionResetSteps sessionResetSteps();
    void installEngineCallbacks();
    void finalizeRecordingStop();
    void finalizeRecordingAndPushTransport();
    void postTrackListPush();
    void configureSampleInstrumentStore();
    devices::MidiDeviceChangeNotifier::TransportActivity currentTransportActivity() const;
    void sweepLeftoverFiles();
    std::unique_ptr<services::FileService> makeFileService() const;
    void startUpdater();
    juce::String appcastAddress();
    void shutdownEngine();
    void finishTeardown (bool endedWithBusyWorkers);
    void connectInsertAndSendHooks (bridge::CommandServices&);

    const Options options;
    Front* front = nullptr;

    //==============================================================================
    // Members, in construction order (the insert services are made right after the
    // sends); the destructor releases them in reverse.
    std::unique_ptr<engine::EngineManager> engineManager;
    std::unique_ptr<pluginscan::PluginScanner> pluginScanner;
    std::unique_ptr<regions::EngineRegionHost> regionHost;
    std::unique_ptr<regions::RegionManager> regionManager;
    std::unique_ptr<engine::MarkerList> markerList;
    std::unique_ptr<recording::RecordingManager> recordingManager;
    std::unique_ptr<devices::DeviceManager> deviceManager;
    std::unique_ptr<inserts::SendManager> sendManager;
    std::unique_ptr<inserts::InsertTelemetryHub> insertTelemetryHub;
    std::unique_ptr<jobs::TrackMeterService> trackMeterService;
    std::unique_ptr<render::BounceManager> bounceManager;
    std::unique_ptr<diagnostics::MeasurementPluginGuard> measurementPluginGuard;
    std::unique_ptr<render::LoudnessRenderer> loudnessRenderer;
    std::unique_ptr<render::BoundedPlayback> boundedPlayback;
    std::unique_ptr<services::FileService> fileService;
    std::unique_ptr<services::AuthManager> authManager;
    std::unique_ptr<devices::LatencyCalibrator> latencyCalibrator;
    std::unique_ptr<render::AudioFilePreviewPlayer> filePreviewPlayer;
    std::unique_ptr<render::StreamingPreviewPlayer> streamingPreviewPlayer;
    std::unique_ptr<render::LiveStreamManager> liveStreamManager;
    std::unique_ptr<devices::MidiDeviceChangeNotifier> midiDeviceChangeNotifier;
    std::unique_ptr<services::UpdateManager> updateManager;
    bool updaterScheduled = false;
    bridge::LocalStorageMirror localStorageMirror;
    std::unique_ptr<platform::Launcher> launcherInUse;
    StartupPathRecord* startupProjectPath = nullptr;
    bridge::BridgeSnapshotStore snapshotStore;
    jobs::MeterFramePublisher meterFramePublisher;
    ResourceProvider resourceProvider { snapshotStore, meterFramePublisher, [this]
    {
        return startupProjectPath != nullptr ? std::optional<juce::String> (startupProjectPath->path) : std::nullopt;
    } };
    std::unique_ptr<platform::WebView> webView;
    std::unique_ptr<bridge::StatePushes> statePushes;
    std::unique_ptr<regions::RegionListPusher> regionListPusher;
    std::unique_ptr<bridge::RegionCommandContext> regionCommandContext;
    // The entry is let go of after the lanes: a lane job still running uses it.
    std::unique_ptr<bridge::BridgeEntry> bridgeEntry;
    std::unique_ptr<bridge::BridgeWorkerLanes> lanes;
    std::unique_ptr<TeardownSequence> teardown;
    std::unique_ptr<Heartbeat> heartbeat;
    std::unique_ptr<SerialWorker> hydrateReadPool, analysisPool, tempoPool;
    std::unique_ptr<RegionJobLanes> regionJobs;
    std::unique_ptr<TakeFinalization> takes;
    InsertRequests insertRequests { *this };
    PluginScanHost pluginScanHost { *this };
    // The insert manager and the hydration come last, after the push caches.
    std::shared_ptr<inserts::InsertManager> insertManager;
    std::unique_ptr<SessionHydrationController> sessionHydration;
    bridge::CommandServices services;
    bool selectionEndFired = false;

    /** Sends the list under that event unless its text is the one sent last. */
    void pushListWhenChanged (const juce::String& event, const juce::var& list, std::string& lastText);
    std::string lastInsertListText, lastSendListText;
    juce::var pluginCatalog;
    int pluginCatalogRevision = 0, catalogSeenKnownCount = -1, catalogSeenBlockGeneration = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Workstation)
    JUCE_DECLARE_NON_COPYABLE (Workstation)
};

} // namespace ostrevane::app
