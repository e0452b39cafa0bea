/*
 * Builds the services in the order they depend on each other, wires their callbacks to one another
 * and to the page, and takes them down in stages. Page calls enter through handleBridgeMessage and
 * go on to the bridge entry; news for the main page leaves through emitEvent, which falls silent
 * once teardownStarted is set. Insert and send lists are compared as text with what was last sent,
 * and held back while a session hydrates. beginTeardown starts the staged end, whose steps are
 * polled on the heartbeat, and finalizeTeardown closes it.
 */
#include "app/Workstation.h"
#include "engine/InputHealthWatch.h"
#include "engine/AutomationState.h"
#include "engine/SessionAudio.h"
#include "base/ValueReading.h"

#include "base/PrivateTemp.h"
#include "platform/http/MappedHttpClient.h"
#include "platform/webview/HeadlessPage.h"

#include "app/ExitDeadline.h"
#include "app/LifecycleLog.h"
#include "app/StartupSweeps.h"
#include "render/TempRenders.h"
#include "render/StreamingPreviewPlayer.h"
#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"
#include "bridge/ResultRouting.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultCapture.h"
#include "instruments/SampleInstrumentStore.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/Edit.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/playback/TransportControl.h"
#include "te/Engine.h"
#include "te/plugins/PluginManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/HeldNoteRelease.h"
#include "profiling/PerformanceProfiler.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginCatalog.h"
#include "inserts/PluginEditorWindow.h"
#include "processors/OstrevanePlugin.h"

namespace ostrevane::app
{
using engine::EngineManager, engine::MarkerList, engine::releaseHeldNotes;

using inserts::InsertManager;
using inserts::InsertTelemetryHub;
using inserts::SendManager;
using inserts::pluginCatalogPath;

using processors::OstrevanePlugin;

using render::AudioFilePreviewPlayer;
using render::BounceManager;
using render::BoundedPlayback;
using render::LiveStreamManager;
using render::LoudnessRenderer;
using render::PreviewSnapshot;
using render::StreamingPreviewPlayer;
namespace temprender = render::temprender;

using pluginscan::PluginScanner;

using devices::DeviceManager;
using devices::LatencyCalibrator;
using devices::MidiDeviceChangeNotifier;
using services::AuthManager;
using services::FileService;
using services::UpdateManager;
using services::applicationVersionText;
using services::buildAppcastUrl;
using services::makeMachineProtector;
using services::makeUpdateLibraryCallbacks;
using services::registerUpdateBackend;
using services::updateInstallId;

// Services take references to ones made above them, so moving a line up can hand out a null
// pointer. The callbacks passed along the way capture this and read members when they run; they
// may therefore name a member that is made further down, as long as they do not fire before it
// exists.
Workstation::Workstation (Options opts)
    : options (std::move (opts))
{
    engineManager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (settings::developmentBuildFlag));
    pluginScanner = std::make_unique<PluginScanner> (engineManager->getEngine(), pluginscan::ScanSettings::fromEnvironment (readsTestSeams()));
    regionHost = std::make_unique<regions::EngineRegionHost> (*engineManager);
    regionManager = std::make_unique<regions::RegionManager> (*regionHost);
    markerList = std::make_unique<MarkerList> (*engineManager);
    recordingManager = std::make_unique<recording::RecordingManager> (*engineManager);
    deviceManager = std::make_unique<DeviceManager> (*engineManager);
    sendManager = std::make_unique<SendManager> (*engineManager);

    makeInsertServices();

    trackMeterService = std::make_unique<jobs::TrackMeterService> (*engineManager);
    bounceManager = std::make_unique<BounceManager> (*engineManager);
    measurementPluginGuard = std::make_unique<diagnostics::MeasurementPluginGuard> (pluginscan::instantiatePedalFile().getParentDirectory());
    loudnessRenderer = std::make_unique<LoudnessRenderer> (*engineManager);
    boundedPlayback = std::make_unique<BoundedPlayback> (*engineManager);
    fileService = makeFileService();
    // Without a display a test may name a folder to keep the sign-in key in.
    authManager = std::make_unique<AuthManager> (KnownFolders::fromProcessEnvironment(), makeMachineProtector (readsTestSeams()));
    // The launcher is looked up when an address is opened, not here, so it is not made before
    // something first needs it.
    authManager->setBrowserOpener ([this] (const juce::String& address) { launcher().openAddress (address); });
    latencyCalibrator = std::make_unique<LatencyCalibrator> (*engineManager);
    filePreviewPlayer = std::make_unique<AudioFilePreviewPlayer> (*engineManager);
    streamingPreviewPlayer = std::make_unique<StreamingPreviewPlayer> (engineManager->getEngine().getDeviceManager().deviceManager, 44100.0);
    liveStreamManager = std::make_unique<LiveStreamManager> (*streamingPreviewPlayer, [this] (const juce::String& event, const juce::var& data)
    {
        forwardLiveStreamEvent (event, data);
    });
    // Here the back end only gets its library and feed. The library is initialised, and the run's
    // first check asked for, later in startUpdater.
    updateManager = std::make_unique<UpdateManager> ([this] (const juce::var& state) { emitEvent ("updateState", state); });
    updateManager->backend.setLibrary (options.updateLibrary);
    updateManager->backend.setFeed (options.updateFeed, appcastAddress(), applicationVersionText());
    // The outlets are callbacks rather than values: whether a session hydrates or a recording runs
    // is asked anew at the moment of a push. storeBridgeSnapshot and snapshotStore.store end in
    // the same store, one for plain text and one for joined text.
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
        [this] { return front != nullptr && front->isMidiEditorOpen(); },
        [this] (const juce::var& reference)
        {
            if (front != nullptr)
                front->pushToMidiEditorWindows ("regionList", reference);
        } });
    regionListPusher->setRecordingSource (recordingManager.get());
    regionCommandContext = std::make_unique<bridge::RegionCommandContext> (bridge::RegionCommandContext {
        *regionManager, *regionListPusher,
        [this] (std::string text) { return storeBridgeSnapshot (std::move (text)); },
        [this] { return isSessionHydrating(); } });

    {
        // The page and everything after it up to the worker pools count as the web view's creation.
        const profiling::ScopedConstructionStep step ("WebView creation");
        // The page's call handler is installed here while bridgeEntry is still null, and looks it
        // up when a call arrives. That holds because the page is loaded later, by loadFrontend,
        // when the constructor has finished.
        createMainPage();

        lanes = std::make_unique<bridge::BridgeWorkerLanes>();
        lanes->setTransfers (&fileService->getTransfers());
        bridge::BridgeEntry::Host& entryHost = *this;
        bridgeEntry = std::make_unique<bridge::BridgeEntry> (entryHost, *lanes, snapshotStore);
        teardown = std::make_unique<TeardownSequence> (*lanes, teardownSteps(), [] { return clock::nowMs(); });
        hydrateReadPool = std::make_unique<SerialWorker> ("OV Hydrate Read");
        analysisPool = std::make_unique<SerialWorker> ("OV Analysis");
        tempoPool = std::make_unique<SerialWorker> ("Ostrevane Tempo");
        // Two of the three pools are registered with the bridge entry under a name.
        // hydrateReadPool is not; it is handed to the session hydration below instead.
        bridgeEntry->registerPool ("analysis", *analysisPool);
        bridgeEntry->registerPool ("tempo", *tempoPool);
    }

    regionJobs = std::make_unique<RegionJobLanes> (RegionJobLanes::Lanes { *analysisPool, *tempoPool, *lanes, *bridgeEntry },
        RegionJobLanes::Outlets {
            [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); },
            [this] { pushRegionList (false); },
            [this] (const juce::var& result) { return snapshotBridgeResult (result); } },
        teardownStarted);
    takes = std::make_unique<TakeFinalization> (TakeFinalization::Services { *engineManager, *recordingManager, *regionManager,
                                                                             *regionListPusher, *latencyCalibrator },
        TakeFinalization::Outlets {
            [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); },
            [this] { pushTransportState(); },
            [this] (const juce::String& lane, std::function<void()> job) { regionJobs->queueRegionJob (lane, std::move (job), true); } },
        teardownStarted);

    heartbeat = makeHeartbeat();

    SessionHydrationController::Host& hydrationHost = *this;
    sessionHydration = std::make_unique<SessionHydrationController> (hydrationHost, SessionHydrationController::Services {
        *engineManager, *regionManager, *bounceManager, *markerList, *fileService, *hydrateReadPool });

    // Recovery comes before the loudness renderer gets the guard, so no measurement of this run is
    // under the guard while the remains of an earlier one are dealt with.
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

    // The services' part of the bundle; the hosts join it when they are connected.
    services = bridge::CommandServices { .engine = engineManager.get(), .pushes = statePushes.get(), .markers = markerList.get(),
             .regions = regionCommandContext.get(), .files = fileService.get(), .auth = authManager.get(),
             .inserts = insertManager.get(), .sends = sendManager.get(), .meters = trackMeterService.get(),
             .devices = deviceManager.get(), .latency = latencyCalibrator.get(),
             .bounces = bounceManager.get(), .liveStreams = liveStreamManager.get(), .filePreview = filePreviewPlayer.get(),
             .session = sessionHydration.get(), .requestFiles = bridgeEntry.get(), .regionJobs = regionJobs.get(),
             .insertHost = &insertRequests, .recordingCommands = takes.get(), .plugins = &pluginScanHost };
    connectInsertAndSendHooks (services);
    services.recording = recordingManager.get();
    services.audition = boundedPlayback.get();
    services.loudness = loudnessRenderer.get();
    services.hooks.cancelAudition = [this] { boundedPlayback->cancel(); };
    services.hooks.finishAudition = [this] { boundedPlayback->finish ("interrupted", "Transport command replaced audition", false); };
    services.hooks.isRecording = [this] { return recordingManager->isRecording(); };
    services.hooks.finalizeRecordingStop = [this] { finalizeRecordingStop(); };
    // The result is held while the region list is pushed, so the push is asked for before the
    // command's answer goes back.
    services.applyRetrospectiveMidi = [this] (const juce::String& trackId)
    {
        auto result = recordingManager->applyRetrospective (trackId);
        pushRegionList (false);
        return result;
    };
    // Whoever keeps a copy of this function may call it late, so it drops the event when the
    // workstation has gone or is being taken down. A juce::WeakReference is no lock: the test and
    // the call after it hold only on the thread that also destroys the workstation.
    services.emitEvent = [weak = juce::WeakReference<Workstation> (this)] (const juce::String& event, const juce::var& data)
    {
        if (weak != nullptr && ! weak->isTearingDown())
            weak->emitEvent (event, data);
    };
    services.pushPreviewState = [weak = juce::WeakReference<Workstation> (this)] (bool force)
    {
        if (weak != nullptr && ! weak->isTearingDown())
            weak->pushPreviewState (force);
    };

    lifecycleLine ("[Ostrevane][startup] webview constructed; MainWindow ctor body");

    sweepLeftoverFiles();
}

// Undoes by hand what could still call into a half-destroyed object: the timer, the front, the
// plug-in windows and the callbacks of a store that is shared by the whole process. The members go
// after this body, in the reverse of their declaration order.
Workstation::~Workstation()
{
    stopTimer();
    // Methods that ask the front test it for null, so a call that comes in while the windows close
    // below gets the answer for no window.
    front = nullptr;

    // The plug-in windows' pages call through the bridge: they go first.
    insertManager->closeAllEditorWindows();

    // The store outlives the workstation; its callbacks must not call into this one.
    auto& store = instruments::SampleInstrumentStore::getInstance();
    store.setDownloader (nullptr);
    store.setStatusCallback (nullptr);
    instruments::contentStatusBroadcaster = nullptr;
}

// Called by the front after construction, because its hosts are themselves built on the finished
// workstation. The pointers are borrowed: the front keeps the hosts alive for as long as commands
// can reach them.
void Workstation::connectCommandHosts (CommandHosts hosts)
{
    services.app = hosts.app;
    services.choosers = hosts.choosers;
    services.midiEditor = hosts.midiEditor;
    services.automationWindows = hosts.automationWindows;
}

// A dynamic_cast of a null factory gives null, so a run without any factory counts here only when
// options.headless is set. The test environment variables for the download map and the update feed
// have an effect only when this is true.
bool Workstation::readsTestSeams() const
{
    // A process without a display, or one started with "--headless-windows", whose
    // native windows exist but whose pages are still the headless page.
    return options.headless || dynamic_cast<platform::HeadlessPage*> (options.webViews) != nullptr;
}

// JUCE calls this on the message thread, so a slow tick holds up the interface for as long as it
// runs.
void Workstation::timerCallback()
{
    tickHeartbeat();
}

juce::StringArray Workstation::midiEditorWindowTrackIds() const
{
    return front != nullptr ? front->midiEditorWindowTrackIds() : juce::StringArray();
}

bool Workstation::isPageOnScreen()
{
    return front != nullptr && front->isPageOnScreen();
}

void Workstation::finalizeRecordingStop()
{
    takes->finalizeRecordingStop();
}

//==============================================================================
MidiDeviceChangeNotifier::TransportActivity Workstation::currentTransportActivity() const
{
    using Activity = MidiDeviceChangeNotifier::TransportActivity;

    // With no edit open there is no transport to ask, and the answer is idle.
    auto* edit = engineManager->getEdit();
    if (edit == nullptr)
        return Activity::idle;

    auto& transport = edit->getTransport();
    // Recording is asked first, so a transport that reports both recording and playing counts as
    // recording.
    if (transport.isRecording())
        return Activity::recording;
    return transport.isPlaying() ? Activity::playing : Activity::idle;
}

// The store is one object for the whole process, yet the callbacks given to it here hold a plain
// pointer to this workstation. Both the destructor and finalizeTeardown take them back; a callback
// added here needs the same treatment.
void Workstation::configureSampleInstrumentStore()
{
    auto& store = instruments::SampleInstrumentStore::getInstance();
    {
        // The lock covers the change of root only and is released at the closing brace, before the
        // callbacks are installed.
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

    // Unlike the status callback above, this one leaves the main page out: only the plug-in
    // windows get the data.
    instruments::contentStatusBroadcaster = [this] (const juce::var& data) { pushToPluginWindows ("sampleContentStatus", data); };
}

void Workstation::sweepLeftoverFiles()
{
    const auto now = juce::Time::getCurrentTime();
    const auto requests = fileService->getAppDataRoot().getChildFile ("BridgeRequests");

    // File times come from the kernel's coarse clock, which runs a few milliseconds
    // behind this one: a request file this run writes right away could look older than
    // the start. Only files a second older than the start belong to an earlier run.
    const auto requestCutoff = now - juce::RelativeTime::seconds (1.0);
    // Folder and cutoff are captured by value, so the limit stays tied to the start however late
    // the job gets its turn. For a start at 12:00:10.000 it is 12:00:09.000, and a file of this
    // run stamped 12:00:09.996 lies on the newer side.
    lanes->localIo.addJob ([requests, requestCutoff] { sweepBridgeRequestFiles (requests, requestCutoff); });

    // Temporary files of writes that an earlier run was killed in the middle of: in the
    // roots, and in the folders outside them (a project folder the page chose) that
    // earlier runs wrote down before writing there.
    lanes->localIo.addJob ([files = fileService.get()] { sweepLeftoverTemporaries (*files, processStartTime()); });

    // 3600000 ms is one hour: a start at 15:00 gives a cutoff of 14:00. It is worked out here
    // rather than in the job, so waiting in the lane does not move it.
    const auto cutoffMs = now.toMilliseconds() - 3600000;
    lanes->localIo.addJob ([cutoffMs]
    {
        sweepOldRenders (temprender::rendersFolder(), juce::File::getSpecialLocation (juce::File::tempDirectory), cutoffMs);
    });
}

std::unique_ptr<FileService> Workstation::makeFileService() const
{
    // The hooks keep their default HTTP client unless two things hold together: readsTestSeams is
    // true and the map is not empty. The mapped client is then laid over the shared curl client
    // instead of replacing it.
    FileService::Hooks hooks;

    // Without a display a test may serve https downloads from its own folder or server.
    if (const auto map = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_HTTPS_MAP", {}); readsTestSeams() && map.isNotEmpty())
        hooks.http = std::make_shared<platform::MappedHttpClient> (platform::CurlHttpClient::shared(), platform::MappedHttpClient::parse (map));

    return std::make_unique<FileService> (KnownFolders::fromProcessEnvironment(), PrivateTemp::folder(), std::move (hooks));
}

// Does nothing for a run that was given no update library. Otherwise details, address, key and
// callbacks are all in place before init, and the check follows it. The library's own automatic
// checks are switched off, which leaves the asking to the back end.
void Workstation::startUpdater()
{
    auto* library = options.updateLibrary;
    if (library == nullptr)
        return;

    const auto version = applicationVersionText();
    const auto appcastUrl = appcastAddress();

    // makeUpdateLibraryCallbacks takes no argument and so is told of no particular back end; the
    // one to use is registered before the callbacks go in.
    registerUpdateBackend (&updateManager->backend);
    library->setAppDetails ("Ostrevane", "Ostrevane Pro", version);
    library->setAppcastUrl (appcastUrl);
    library->setEdDsaPublicKey (options.publicKey);
    library->setAutomaticCheckForUpdates (false);
    library->setCallbacks (makeUpdateLibraryCallbacks());
    library->init();

    // The run's first check, without a "checking" state first.
    updateManager->backend.checkNow();
}

// Worked out twice in a run: in the constructor for the back end's feed and in startUpdater for
// the library. Both read the same options and environment, so the two addresses agree as long as
// neither changes in between.
juce::String Workstation::appcastAddress()
{
    // Without a display a test may point the check at its own feed.
    auto feedAddress = options.feedAddress;
    const auto testFeed = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_APPCAST_URL", {});

    if (readsTestSeams() && testFeed.isNotEmpty())
        feedAddress = testFeed;

    // The install id is only made (and kept) for a build that has a feed to ask.
    return buildAppcastUrl (feedAddress, applicationVersionText(), feedAddress.isNotEmpty() ? updateInstallId() : juce::String());
}

void Workstation::loadFrontend()
{
    // The old page's requests will never be answered to it: forget them.
    bridgeEntry->beginNewPage();

    // Without a web view there is nothing to load, but the updater below is still scheduled.
    if (webView != nullptr)
        webView->loadPage ({});

    // The flag is set when the timer is armed, not when it fires, so a page reloaded within the
    // 1.5 seconds does not arm a second one. Later reloads find it set too, which keeps
    // startUpdater to one run. The callback checks both the weak reference and the teardown flag,
    // since either can change during the wait.
    if (! updaterScheduled)
    {
        updaterScheduled = true;
        juce::Timer::callAfterDelay (1500, [weak = juce::WeakReference<Workstation> (this)]
        {
            if (weak != nullptr && ! weak->teardownStarted.load())
                weak->startUpdater();
        });
    }
}

//==============================================================================
// The page's own requests
void Workstation::noteFrontendReady()
{
    // A reloaded page has no meter frame yet: the next one goes out in full.
    meterFramePublisher.reset();
    // A hold taken by the page before the reload would have nobody left to release it, so a page
    // that reports ready releases it.
    engineManager->releaseBulkEditHold ("page reload");

    // exchange returns the old value: the first report finds false and writes the line, a reload
    // finds true and stays quiet. The steps around it run for every report, because a reloaded
    // page starts with nothing.
    if (! frontendReady.exchange (true))
        consoleLine ("[Ostrevane][lifecycle] frontend reported ready");

    engineManager->reportTrackInputChanges();
}

juce::String Workstation::takeStartupProjectPath()
{
    if (startupProjectPath == nullptr)
        return {};

    // The mark tells whoever shares this object that the path was asked for. It does not empty the
    // path.
    startupProjectPath->taken = true;
    return startupProjectPath->path;
}

juce::var Workstation::takeStartupNotices()
{
    // The measurement guard's notices come first, the scanner's crash notices after.
    auto notices = measurementPluginGuard->takeStartupNotices();
    for (auto& notice : pluginScanner->takeStartupNotices())
        notices.add (notice);
    return notices;
}

// The choice is made at the first use and kept for the rest of the run. The headless launcher
// holds a plain pointer to the page factory from the options, which this class does not own, so
// the factory has to outlive the workstation.
platform::Launcher& Workstation::launcher()
{
    if (launcherInUse == nullptr)
    {
        // A process driven by the headless page (with or without native windows) shows
        // what would open there; a test may name a program that receives the exact
        // arguments the desktop's launcher passes.
        if (auto* page = dynamic_cast<platform::HeadlessPage*> (options.webViews); page != nullptr)
            launcherInUse = std::make_unique<platform::HeadlessLauncher> ([page] (const juce::var& line) { page->writeProtocolLine (line); },
                                                                          juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_LAUNCHER", {}));
        else
            launcherInUse = std::make_unique<platform::SpawnLauncher>();
    }

    return *launcherInUse;
}

juce::var Workstation::mirrorLocalStorage (const juce::var& params, const juce::String& origin)
{
    return localStorageMirror.handleCommand (params, origin);
}

//==============================================================================
bool Workstation::resetSession()
{
    // The answer matters to the teardown: its releaseEngine step shuts the engine down only after
    // this has returned true.
    return resetSessionServices (sessionResetSteps());
}

// Names what can be done and leaves the order to resetSessionServices, which gets the filled
// structure. The steps read their members when they run, and the two window steps test the front
// then, because it may have been cleared since.
SessionResetSteps Workstation::sessionResetSteps()
{
    SessionResetSteps steps;
    steps.reapCancelledBounceWorker = [this] { return bounceManager->reapCancelledWorker(); };
    steps.liftBounceRefusal = [this] { bounceManager->liftSessionReplacementRefusal(); };
    steps.cancelAudition = [this] { boundedPlayback->cancel(); };
    steps.cancelLoudness = [this] { loudnessRenderer->cancel (true); };
    steps.clearInsertTelemetry = [this] { insertTelemetryHub->clearAll(); };
    steps.closeInsertEditors = [this] { insertManager->closeAllEditorWindows(); };
    steps.clearInsertSessionRecords = [this] { insertManager->resetSessionRecords(); };
    steps.closeMidiEditorWindow = [this] { if (front != nullptr) front->closeMidiEditorWindow(); };
    steps.closeAutomationWindow = [this] { if (front != nullptr) front->closeAutomationWindow(); };
    steps.resetRegions = [this] { regionManager->reset(); };
    steps.detachMeters = [this] { trackMeterService->detachAll(); };
    steps.clearSchemaPages = [this] { resourceProvider.clearParameterSchemaPages(); };
    steps.clearSnapshots = [this] { snapshotStore.clear(); };
    steps.resetMeterFrames = [this] { meterFramePublisher.reset(); };
    return steps;
}

// Makes the next pushes go out even when the new session's lists look like the old ones. If two
// sessions both have an insert list that reads "[]", the second would count as unchanged and never
// reach the page; a cleared text equals no serialised list.
void Workstation::clearHydrationState()
{
    statePushes->forgetSentState();
    lastInsertListText.clear();
    lastSendListText.clear();
    regionManager->resyncRegionList();
}

// Tracks go out ahead of the regions, sends and inserts that sit on them. The send and insert
// pushes still drop out during hydration or when their text is unchanged, so a complete resend
// needs clearHydrationState first and the hydration to be over.
void Workstation::pushFullSessionState()
{
    pushTrackList();
    pushRegionList (false);
    pushSendList();
    pushInsertList();
    pushMarkerList();
    pushTransportState();
}

// The scan runs in the background and may report after the workstation has gone, so the reporter
// holds it weakly and then does nothing.
PluginScanner::ProgressCallback Workstation::backgroundScanProgressReporter()
{
    return [weak = juce::WeakReference<Workstation> (this)] (const juce::String& name, int current, int total)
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

PluginScanner::DoneCallback Workstation::backgroundScanCompletionReporter()
{
    return [weak = juce::WeakReference<Workstation> (this)]
    {
        if (weak == nullptr)
            return;

        consoleLine ("[Ostrevane][lifecycle] background plugin scan complete");
        // The key is reset before the page hears that the scan is complete: a page that answers
        // the event by asking for the catalogue must get a rebuilt one. Inserts that were
        // unavailable are activated last, after the insert list has been pushed.
        weak->resetPluginCatalogueKey();
        weak->emitEvent ("pluginScanComplete", juce::var());
        weak->pushInsertList();
        weak->sessionHydration->activateUnavailableInserts (juce::StringArray());
    };
}

// No list has -1 entries, so the next publishPluginCatalog is sure to rebuild. The count alone
// would miss a scan that drops one plug-in and finds another: 40 before and 40 after look the
// same.
void Workstation::resetPluginCatalogueKey()
{
    catalogSeenKnownCount = -1;
    catalogSeenBlockGeneration = 0;
}

juce::var Workstation::publishPluginCatalog()
{
    const auto known = engineManager->getEngine().getPluginManager().knownPluginList.getNumTypes();
    const auto blocks = pluginScanner->getCrashBlockSaveCount();

    // Building the catalogue is skipped while the number of known plug-ins and the count of
    // crash-block saves are both as last seen. With 40 plug-ins, 2 saves and revision 3, a
    // repeated call answers revision 3 again; a third save makes revision 4. The void test covers
    // the first call.
    if (known != catalogSeenKnownCount || blocks != catalogSeenBlockGeneration || pluginCatalog.isVoid())
    {
        pluginCatalog = insertManager->getAvailablePlugins();
        catalogSeenKnownCount = known;
        catalogSeenBlockGeneration = blocks;
        // The revision goes up before the path is made, and the answer below reads it afterwards,
        // so both name the same resource. A new revision means a new path, so a page cannot take
        // an earlier catalogue for the current one.
        resourceProvider.setPluginCatalog (pluginCatalogPath (++pluginCatalogRevision), json::toStdString (pluginCatalog));
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("revision", pluginCatalogRevision);
    answer->setProperty ("resourcePath", pluginCatalogPath (pluginCatalogRevision));
    answer->setProperty ("total", pluginCatalog.size());
    return juce::var (answer);
}

//==============================================================================
// The main page and the bridge
void Workstation::createMainPage()
{
    // webView stays null here; loadFrontend and emitEvent test for that, so the rest of the
    // services work without a page.
    if (options.webViews == nullptr)
        return;

    lifecycleLine ("[Ostrevane][startup] managers constructed; building webview options (WebView ctor next)");

    webView = options.webViews->create ({});

    if (webView == nullptr)
    {
        // The page cannot be shown here; the reason is already on the console. Start-up
        // goes on and reveals the window when the wait for the page runs out.
        lifecycleLine ("[Ostrevane][webview] no web view could be created");
        return;
    }

    // Connected with an empty sender for now. A front may call connectPage again for the same view
    // with a component of its own, as the windowless front does, and its handlers then take the
    // place of these.
    connectPage (*webView, {});
}

// The caller owns the view it gets. Null comes back when there is no factory, when the teardown
// has begun or when the factory could not create one, so callers must test the result.
std::unique_ptr<platform::WebView> Workstation::makePageView (const juce::String& originTag, SenderPointer sender)
{
    // Without a display the factory is the headless page: the window still gets a view,
    // whose page is simulated there.
    if (options.webViews == nullptr || teardownStarted.load())
        return nullptr;

    auto view = options.webViews->create (originTag);

    // The page's calls come from the window that shows it: once that window has gone,
    // they are not answered.
    if (view != nullptr)
        connectPage (*view, sender);
    return view;
}

// Joins a view to the two things a page needs, command calls and resources, in the same way for
// the main page and for other windows. Both handlers hold this as a plain pointer, so a view must
// have stopped calling before the workstation goes.
void Workstation::connectPage (platform::WebView& view, SenderPointer sender)
{
    view.setNativeFunction ([this, sender] (const juce::Array<juce::var>& args, Completion completion, const juce::String& origin)
    {
        handleBridgeMessage (args, std::move (completion), origin, sender);
    });

    // "mixer/page.js" becomes "/mixer/page.js", while a path that already begins with "/" or
    // carries a scheme with "://" passes unchanged.
    view.setResourceProvider ([this] (const juce::String& path)
    {
        // Pages ask by path under the provider root; the provider's rules read paths the
        // way the page's origin presents them, with a leading "/".
        return resourceProvider.getResource (path.startsWithChar ('/') || path.contains ("://") ? path : "/" + path);
    });
}

void Workstation::handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                                       const juce::String& origin, SenderPointer sender)
{
    bridgeEntry->handleMessage (args, std::move (completion), origin, sender);
}

juce::var Workstation::dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    return bridgeEntry->dispatchCommand (method, params, origin);
}

void Workstation::runOnLocalIoLane (std::function<void()> job)
{
    bridgeEntry->runOnLocalIoLane (std::move (job));
}

juce::var Workstation::snapshotBridgeResult (const juce::var& result)
{
    return bridge::snapshotBridgeResult (result, snapshotStore);
}

juce::var Workstation::storeBridgeSnapshot (std::string jsonText)
{
    return snapshotStore.store (std::move (jsonText));
}

// The one way out to the main page. The event is wrapped as an envelope with "event" and "data"
// and sent as a single line of JSON. Without a web view, or once the teardown has begun, it is
// dropped without a word, so callers need no test of their own.
void Workstation::emitEvent (const juce::String& event, const juce::var& data)
{
    if (teardownStarted.load() || webView == nullptr)
        return;

    // List events travel as snapshot references: the page fetches the text itself.
    static const juce::StringArray snapshotEvents { "trackList", "regionList", "regionListV2", "markerList", "sendList",
                                                    "insertList", "recordingComplete", "ostrevaneFxChain",
                                                    "ostrevaneFxChat", "midiEditorWindowEvent" };

    auto payload = data;
    // Data that already has a resourcePath is a reference made by the caller, as the region pusher
    // does; storing it again would give the page a reference to a reference.
    if (snapshotEvents.contains (event) && ! (json::isObject (data) && data.hasProperty ("resourcePath")))
        payload = snapshotBridgeResult (data);

    auto* envelope = new juce::DynamicObject();
    envelope->setProperty ("event", event);
    envelope->setProperty ("data", payload);
    const auto text = json::toString (juce::var (envelope), json::Layout::singleLine);

    // The limit is on the whole envelope, in UTF-8 bytes: 16384 still goes out, 16385 is dropped
    // and nobody is told. An event whose data can grow must be listed in snapshotEvents or put its
    // bulk in the snapshot store before it comes here.
    if (text.getNumBytesAsUTF8() > 16384)
        return;

    webView->pushEvent (text);
}

// Passes live stream events on, and for liveStreamDone takes the body out first.
void Workstation::forwardLiveStreamEvent (const juce::String& event, const juce::var& data)
{
    auto payload = data;

    if (event == "liveStreamDone" && json::isObject (data))
    {
        // A copy, so that the reporter's own object keeps its body.
        payload = juce::var (data.getDynamicObject()->clone().get());

        // The body is read into its own object before it is removed from the copy, then stored as
        // text, and the event carries only bodyResource. A body of 50000 bytes left in place would
        // take the envelope over emitEvent's limit, and the page would never learn that the stream
        // was done.
        auto* body = new juce::DynamicObject();
        body->setProperty ("body", payload["body"]);
        payload.getDynamicObject()->removeProperty ("body");

        payload.getDynamicObject()->setProperty ("bodyResource", storeBridgeSnapshot (json::toStdString (juce::var (body))));
    }

    emitEvent (event, payload);
}

//==============================================================================
// Inserts and sends
void Workstation::makeInsertServices()
{
    insertManager = std::make_shared<InsertManager> (*engineManager);
    insertManager->setPluginScanner (pluginScanner.get());
    insertManager->automationRequestSink = [this] (const juce::var& data) { emitEvent ("insertAutomationRequest", data); };
    insertManager->pluginWindowKeySink = [this] (const juce::var& data) { emitEvent ("pluginWindowKey", data); };
    // A pending insert settles at a time of its own, so nothing else would prompt the push.
    // pushInsertList leaves it out again if a session is hydrating or the list reads as before.
    insertManager->pendingInsertSettled = [this] { pushInsertList(); };

    // Frames go to the main page, or to the plug-in window whose page subscribed; a
    // window's subscription ends at the next tick after it closed.
    insertTelemetryHub = std::make_unique<InsertTelemetryHub> (
        [this] (const juce::String& insertId) { return dynamic_cast<OstrevanePlugin*> (insertManager->findInsert (insertId)); },
        [this] (const juce::String& target, const juce::var& frame)
        {
            // An empty target stands for the main page, any other is the id of a plug-in window.
            // The window is looked up for each frame, and a frame for one that is no longer found
            // is dropped.
            if (target.isEmpty())
                emitEvent ("insertTelemetry", frame);
            else if (auto* window = insertManager->findEditorWindow (target))
                window->pushEvent ("insertTelemetry", frame);
        },
        [this] (const juce::String& target) { return target.isEmpty() || insertManager->findEditorWindow (target) != nullptr; });

    // Only a te::ExternalPlugin has this counter. For an insert of another kind, or a null one,
    // the cast gives null and the answer is 0.
    insertTelemetryHub->silencedBlocksOf = [this] (const juce::String& insertId) -> juce::int64
    {
        auto* hosted = dynamic_cast<te::ExternalPlugin*> (insertManager->findInsert (insertId));
        return hosted != nullptr ? hosted->getNumSilencedBlocks() : 0;
    };
}

void Workstation::pushToPluginWindows (const juce::String& event, const juce::var& data)
{
    // Reached through callbacks as well as directly, so the insert manager is not taken for
    // granted.
    if (insertManager == nullptr)
        return;

    for (const auto& id : insertManager->getEditorWindowIds())
        if (auto* window = insertManager->findEditorWindow (id))
            window->pushEvent (event, data);
}

// True means the insert manager took the task; on false the caller goes on by itself. Without an
// insert manager the && stops before the move, so the task is not consumed.
bool Workstation::deferWhileExternalEditorCall (std::function<void()> task)
{
    return insertManager != nullptr && insertManager->deferWhileExternalEditorCall (std::move (task));
}

// During hydration the push is dropped, not queued, and the last text stays as it was. The next
// push after it is thus compared with what was sent before.
void Workstation::pushInsertList()
{
    if (! isSessionHydrating())
        pushListWhenChanged ("insertList", insertManager->getAllInserts(), lastInsertListText);
}

void Workstation::pushSendList()
{
    if (! isSessionHydrating())
        pushListWhenChanged ("sendList", sendManager->getAllSends(), lastSendListText);
}

// lastText belongs to one event and is kept by the caller. Sending A, then A again, then A and B
// gives two events, the first and the third. The text is only the key for the comparison; the
// event carries the list itself.
void Workstation::pushListWhenChanged (const juce::String& event, const juce::var& list, std::string& lastText)
{
    auto text = json::toStdString (list);

    if (text == lastText)
        return;

    lastText = std::move (text);
    emitEvent (event, list);
}

void Workstation::connectInsertAndSendHooks (bridge::CommandServices& bundle)
{
    bundle.hooks.pushSendList = [this] { pushSendList(); };
    bundle.hooks.deleteSendsToTrack = [this] (const juce::String& trackId) { sendManager->deleteSendsToTrack (trackId); };
    bundle.hooks.syncFollowMainPan = [this] (const juce::String& trackId) { sendManager->syncFollowMainPan (trackId); };
    bundle.hooks.closeEditorsForTrack = [this] (const juce::String& trackId) { insertManager->closeEditorsForTrack (trackId); };

    // Copies of the functions set above, so these lines must come after them: copied earlier, they
    // would be empty, and calling an empty std::function throws.
    bundle.automationHooks.syncFollowMainPan = bundle.hooks.syncFollowMainPan;
    bundle.automationHooks.markInsertStateDirty = [this] (const juce::String& insertId) { insertManager->markInsertStateDirty (insertId); };
    bundle.automationHooks.pushSendList = bundle.hooks.pushSendList;
    bundle.automationHooks.pushInsertList = [this] { pushInsertList(); };
}

//==============================================================================
// Previews
void Workstation::pushPreviewState (bool force)
{
    // Gathers the state of both preview players into one snapshot and lets previewStatePush decide
    // from it whether to send and whether to stop. The deciding part sees plain values only, and
    // the players are touched again only after the event has gone out.
    auto& live = *liveStreamManager;
    auto& streamPlayer = live.getPlayer();
    const auto& buffer = streamPlayer.getBuffer();
    auto& file = *filePreviewPlayer;

    PreviewSnapshot s;
    // Streaming wins over the file player: an open stream or a playing id is enough, even before a
    // buffer exists.
    s.streaming = live.hasActiveStreams() || live.getPlayingId().isNotEmpty();
    s.streamRequested = streamPlayer.isPlaying();
    s.streamEnded = streamPlayer.hasReachedEnd();
    s.hasStreamBuffer = buffer != nullptr;

    // Without a buffer the stream's rate, counts and flags keep the snapshot's defaults, and
    // hasStreamBuffer tells the two cases apart.
    if (buffer != nullptr)
    {
        s.streamRate = buffer->getSampleRate();
        // Seconds are turned into samples so that they can be compared with samplesAvailable: 2.5
        // s at 48000 Hz is 120000 samples.
        s.samplesPlayed = streamPlayer.getPositionSeconds() * s.streamRate;
        s.samplesAvailable = (double) buffer->readable();
        s.downloadComplete = buffer->isFinished();
        s.durationKnown = live.playingStreamHasDuration();
    }

    s.fileLoaded = file.isLoaded();
    s.fileFinished = file.hasFinished();
    s.filePlaying = file.isPlaying();
    s.fileReadPosition = file.getReadPosition();
    s.fileRate = file.getSourceRate();
    s.fileDurationSec = file.getDurationSeconds();

    const auto outcome = previewStatePush.update (s, force);

    if (outcome.send.has_value())
        emitEvent ("previewState", *outcome.send);

    // Stops the player the snapshot was taken for, chosen by the same streaming flag as above, so
    // a stream that ends does not stop a file or the other way round.
    if (outcome.stopPlayer)
    {
        if (s.streaming)
            live.stopPlayback();
        else
            file.stop();
    }
}

// A finished file and a last state of playing count as active too. That leaves room for one more
// push, the one that tells the page the preview is over.
bool Workstation::isPreviewActive() const
{
    const auto& file = *filePreviewPlayer;
    return file.isPlaying() || file.hasFinished() || liveStreamManager->hasActiveStreams()
        || liveStreamManager->getPlayingId().isNotEmpty() || previewStatePush.wasPlaying();
}

//==============================================================================
// Engine and input-health notices, installed in this order.
void Workstation::installEngineCallbacks()
{
    // The workstation outlives its engine manager, so these hold it by a plain pointer.
    engineManager->getAutomationState().setParameterChangeWrapper ([this] (std::function<void()> change)
    {
        enginenotices::runHostChange (editorChangeWatch, change);
    });

    recordingManager->regionManager = regionManager.get();
    recordingManager->onLiveMidiChanged = [this] { pushRegionList (true); };
    recordingManager->onTakeWriteFailed = [this] (const juce::File& file)
    {
        juce::Logger::writeToLog ("[recording] writing the take " + file.getFullPathName() + " failed; recording stopped");
        // The recording is finalised and the transport pushed before the warning, so the page does
        // not read "recording stopped" while it still shows a recording. If a second file fails
        // after that, isRecording is false and only another warning goes out.
        finalizeRecordingAndPushTransport();
        emitEvent ("recordingWarning", enginenotices::sessionWarning ("recording-stopped-disk-write-failed", "Recording stopped",
                   "The take could not be written to " + file.getParentDirectory().getFullPathName()
                   + " (the disk may be full), so recording stopped. What was recorded until then is kept. "
                     "Free some space, then press Record again."));
    };

    engineManager->onSampleRateStop = [this] { finalizeRecordingAndPushTransport(); };
    onInputHealthNotice = [this] (const juce::String& id, const juce::String& title, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::sessionWarning (id, title, message));
    };
    // The notice goes through the onInputHealthNotice member, read at the time of the call, so a
    // function put there later receives these notices as well.
    engineManager->getInputHealthWatch().getInputHealth().onNotice = [this] (const inputhealth::AudioInputHealth::Notice& notice)
    {
        onInputHealthNotice (notice.id, notice.title, notice.message);
    };
    engineManager->onInputStallStop = [this] { finalizeRecordingAndPushTransport(); };
    // A seek finalises a running recording but pushes no transport state from here, unlike the
    // stops for a sample rate change and a stalled input above.
    engineManager->onSeekStop = [this]
    {
        if (recordingManager->isRecording())
            finalizeRecordingStop();
    };
    engineManager->onTrackListChanged = [this] { postTrackListPush(); };
    engineManager->onTracksDisarmed = [this] { postTrackListPush(); };
    engineManager->onNotice = [this] (const juce::String& code, const juce::String& title, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::sessionWarning (code, title, message));
    };
    engineManager->getSessionAudio().setRecordingServiceQuery ([this] { return recordingManager->isRecording(); });
    engineManager->onTrackNotice = [this] (const juce::String& trackId, const juce::String& code, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::trackWarning (trackId, code, message));
    };
}

// The transport is pushed even when nothing was being recorded, because the engine stop that led
// here concerns playback as well.
void Workstation::finalizeRecordingAndPushTransport()
{
    if (recordingManager->isRecording())
        finalizeRecordingStop();

    pushTransportState();
}

void Workstation::postTrackListPush()
{
    // After the engine operation that fired it has returned; nothing once the teardown began.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<Workstation> (this)]
    {
        if (weak != nullptr && ! weak->teardownStarted.load())
            weak->pushTrackList();
    });
}

//==============================================================================
// Teardown
void Workstation::beginTeardown()
{
    // The old value lets only the first call through. The flag is set before the sequence begins,
    // so from its first step on emitEvent sends nothing, makePageView makes no views and a posted
    // track list push does nothing.
    if (teardownStarted.exchange (true))
        return;

    teardown->begin();

    // The stages advance on the heartbeat; make sure it runs even when the quit came
    // before start-up started it.
    if (! isTimerRunning())
        startTimer (Heartbeat::periodMs);
}

// Supplies the actions and questions of the teardown; TeardownSequence decides when to use them.
// The constructor calls this before the three pools are made, so the lambdas must look members up
// when they run and not copy pointers here.
TeardownSequence::Steps Workstation::teardownSteps()
{
    TeardownSequence::Steps steps;

    steps.releaseEngine = [this]
    {
        // The engine stays up while the session cannot be reset, and false reports that. Shutting
        // it down first would pull it from under services that still refer to it.
        if (! resetSession())
            return false;

        shutdownEngine();
        return true;
    };
    steps.stopHeartbeat = [this] { stopTimer(); };
    steps.hideWindow = [this]
    {
        if (front != nullptr)
            front->hideWindow();
    };
    steps.finished = [this] (bool busy) { finishTeardown (busy); };

    steps.cancelAsyncWork = [this]
    {
        // An empty set replaces the page's events, so the page can no longer call into its
        // listeners, such as page recovery, while their work is being cancelled.
        if (webView != nullptr)
            webView->setEvents ({});

        if (front != nullptr)
            front->cancelWindowWork();

        filePreviewPlayer->stop();
        liveStreamManager->closeAll();
        engineManager->virtualAllNotesOff();   // no note of the on-screen keyboard rings on
        boundedPlayback->cancel();
        instruments::SampleInstrumentStore::getInstance().shutdown();
        // Only a request: the thread is collected later by tryReapScanThread, so this step does
        // not wait for a plug-in that is slow to load.
        pluginScanner->requestScanThreadStop();
        engineManager->cancelDeviceWork();

        // A key or preview note still down would hang on while the rest drains.
        if (recordingManager != nullptr)
            recordingManager->virtualAllNotesOff();
        if (insertManager != nullptr)
            insertManager->virtualAllNotesOff();
        releaseHeldNotes (*engineManager);
    };
    // Cancelling does not wait. otherWorkBusy below asks the loudness renderer and the bounce
    // worker afterwards whether they are still at it.
    steps.cancelBounce = [this] { loudnessRenderer->cancel (true); bounceManager->cancel(); };
    steps.closeWindows = [this]
    {
        insertManager->closeAllEditorWindows();

        if (front != nullptr)
            front->closeWindows();
    };
    // Takes away the jobs that have not started. One that is already running goes on, and is seen
    // by poolJobs until it ends.
    steps.dropPoolQueues = [this]
    {
        for (auto* pool : { analysisPool.get(), tempoPool.get(), hydrateReadPool.get() })
            if (pool != nullptr)
                pool->removeQueuedJobs();
    };
    steps.poolJobs = [this]
    {
        // A pool that was never made counts as 0 jobs. The result is filled by position, so
        // analysis, tempo and hydration must stay in this order; one running tempo job reads as 0,
        // 1, 0.
        const auto jobs = [] (const std::unique_ptr<SerialWorker>& pool) { return pool != nullptr ? pool->getNumJobs() : 0; };
        return TeardownSequence::PoolJobs { jobs (analysisPool), jobs (tempoPool), jobs (hydrateReadPool) };
    };
    // A positive grace loses its fraction in the cast, so 12.9 ms becomes 12. The largest int,
    // 2147483647 ms, is almost 25 days.
    steps.tryReapScanThread = [this] (double graceMs)
    {
        // Below zero waits for the thread however long it takes.
        return pluginScanner->tryReapScanThread (graceMs < 0.0 ? std::numeric_limits<int>::max() : (int) graceMs);
    };
    steps.sessionDeviceWorkerRunning = [this] { return engineManager->hasDeviceWorkerRunning(); };
    // Asking also does work: fetchers that have finished are collected by the call, and the step
    // reports busy while the count it returns is above zero.
    steps.liveStreamFetchersRunning = [this] { return liveStreamManager->reapFinishedFetchers() > 0; };
    steps.otherWorkBusy = [this]
    {
        return ! loudnessRenderer->isIdle() || bounceManager->isRenderWorkerRunning()
            || instruments::SampleInstrumentStore::getInstance().isBusy();
    };

    return steps;
}

void Workstation::shutdownEngine()
{
    // The audio device stops calling into the session before anything of it is let go.
    engineManager->shutdown();
    engineManager->getEngine().getDeviceManager().deviceManager.closeAudioDevice();
}

void Workstation::finishTeardown (bool busyWorkersLeft)
{
    // A measurement that ended normally leaves no pedal behind, even inside its grace time.
    measurementPluginGuard->clearPendingGrace();

    // With workers still busy neither the clean shutdown is recorded nor the deadline armed; the
    // application is only asked to quit.
    if (! busyWorkersLeft)
    {
        diagnostics::DiagnosticManager::getInstance().recordCleanShutdown();

        // The deadline ends the whole process: only the application's own run arms it.
        auto* app = juce::JUCEApplicationBase::getInstance();
        // In a process without a JUCE application the instance is null, so the test stops there
        // and nothing is armed. The line is written only if arming succeeded.
        if (app != nullptr && armExitDeadline (app->getApplicationReturnValue()))
            lifecycleLine ("[Ostrevane][shutdown] exit deadline armed (" + juce::String (exitDeadlineDelayMs) + " ms)");
    }

    if (juce::JUCEApplicationBase::getInstance() != nullptr)
        juce::JUCEApplicationBase::quit();
}

void Workstation::finalizeTeardown()
{
    // A second call finds the window finalised and returns, which makes it harmless to call this
    // from more than one way out.
    if (teardown->isWindowFinalized())
        return;

    // From here no callback starts new work.
    teardownStarted = true;
    // teardownStarted is set above without asking for its old value, because an end may come here
    // without beginTeardown; work done while finalising then already finds the page closed to
    // events.
    teardown->finalizeWindow();

    auto& store = instruments::SampleInstrumentStore::getInstance();
    // cancelAsyncWork may have shut the store down already. It is repeated for an end that did not
    // pass through that stage, and the callbacks that point at this workstation are taken back
    // after it.
    store.shutdown();
    store.setStatusCallback (nullptr);
    store.setDownloader (nullptr);
}

} // namespace ostrevane::app
