#include "app/OstrevaneProApplication.h"

#include "app/CommandLine.h"
#include "app/ExitDeadline.h"
#include "engine/PrewarmDeviceTypes.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "te/devices/SimulatedAudioDescription.h"
#include "app/LifecycleLog.h"
#include "app/QuitSignals.h"
#include "base/KnownFolders.h"
#include "base/PrefixingStreamBuf.h"
#include "base/PrivateTemp.h"
#include "base/SessionLog.h"
#include "base/ThreadNames.h"
#include "devices/DropoutReporting.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/IncidentReport.h"
#include "platform/process/ProcessExit.h"
#include "profiling/PerformanceProfiler.h"
#include "te/JackMessages.h"
#include "te/PluginScanChildProcess.h"
#include "te/devices/DeviceTypesInAdvance.h"
#include "te/plugins/FormatsInAdvance.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <iostream>
#include <system_error>
#include <thread>

/** A stall a headless test can ask for, so that a real start has an overrun for the
    stack sampler to see. Exported and never inlined, so samples can name it. */
extern "C" __attribute__ ((visibility ("default"), noinline)) void ostrevaneTestStartupStall (int milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);

    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until (until);

    asm volatile ("" ::: "memory");   // keeps the call a real frame
}

// JUCE's own step of its message loop (juce_events, Linux): it dispatches one pending
// message, or returns false at once when there is none. Declared in JUCE's sources only.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace ostrevane
{
using engine::PrewarmAudioDeviceType, engine::installPrewarmDeviceTypes;
namespace
{
    /** "OSTREVANE_TEST_STARTUP_STALL_MS": a positive whole number of milliseconds. */
    void stallForTests()
    {
        const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_STARTUP_STALL_MS", {}).trim();

        if (text.isNotEmpty() && text.containsOnly ("0123456789") && text.getIntValue() > 0)
            ostrevaneTestStartupStall (text.getIntValue());
    }

    using profiling::PerformanceProfiler;

    void constructionPhaseHook (const char* name, bool begin)
    {
        if (begin)
            PerformanceProfiler::getInstance().beginPhase (name, "main window construction");
        else
            PerformanceProfiler::getInstance().endPhase (name, {});
    }

    juce::var details (std::initializer_list<std::pair<const char*, juce::var>> values)
    {
        auto* object = new juce::DynamicObject();
        for (auto& [key, value] : values)
            object->setProperty (key, value);
        return juce::var (object);
    }

    constexpr const char* bootProfile = "app_boot";

    /** The message loop's slice while start-up waits for a device scan worker. */
    constexpr int preScanWaitSliceMs = 1;

    /** Opens a phase of "app_boot" and closes it when the scope ends. A profile the page
        began meanwhile superseded the start-up's: its phases stay out of the page's. */
    struct Phase
    {
        explicit Phase (const char* phaseName) : name (phaseName)
        {
            if (profiler().isActiveProfile (bootProfile))
                profiler().beginPhase (name, {});
        }

        ~Phase() { if (! ended) end ({}); }

        void end (const juce::var& phaseDetails)
        {
            ended = true;

            if (profiler().isActiveProfile (bootProfile))
                profiler().endPhase (name, phaseDetails);
        }

        static PerformanceProfiler& profiler()   { return PerformanceProfiler::getInstance(); }

        const char* name;
        bool ended = false;
    };
}

bool shouldRunHeadless (const juce::StringArray& arguments)
{
    return arguments.contains ("--headless") || arguments.contains ("--headless-windows")
        || juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty();
}

bool showsWindowsWhileHeadless (const juce::StringArray& arguments)
{
    return arguments.contains ("--headless-windows") || arguments.contains ("--show-window");
}

OstrevaneProApplication::OstrevaneProApplication (platform::PlatformServices services)
    : platform (std::move (services))
{
}

OstrevaneProApplication::~OstrevaneProApplication()
{
    mainWindow.reset();
    windowless.reset();
    splash.reset();
}

bool OstrevaneProApplication::isSingleInstanceCommandLine (const juce::String& commandLine)
{
    return ! commandline::isScanWorkerCommandLine (commandLine);
}

bool OstrevaneProApplication::initialiseApp()
{
    // Prefixing comes before anything else, so that even a scan worker's lines and the
    // gate's own notices carry it.
    PrefixingStreamBuf::installOnStandardStreams();

    const auto commandLine = getCommandLineParameters();
    const bool gated = isSingleInstanceCommandLine (commandLine) && platform.singleInstance != nullptr;

    if (gated)
    {
        const auto forwarded = commandline::joinForForwarding (commandline::processArguments(),
                                                               juce::File::getCurrentWorkingDirectory());

        switch (platform.singleInstance->claimOrForward (forwarded))
        {
            case platform::SingleInstanceGate::Role::forwarded:
                // Another instance runs and has our command line; JUCE now runs shutdown().
                return false;

            case platform::SingleInstanceGate::Role::primary:
                break;

            case platform::SingleInstanceGate::Role::unavailable:
                consoleLine ("[Ostrevane][lifecycle] single-instance gate unavailable ("
                             + platform.singleInstance->getUnavailableReason() + "); running independently");
                break;
        }
    }

    // Slow reads run on workers while start-up goes on: the audio device types' first
    // scans (JACK's client library takes milliseconds to find no server), the plug-in
    // formats (LV2's reads the installed bundles; the engine takes them when the main
    // window makes it) and the machine facts the diagnostics' reports carry. A scan
    // worker makes its own. They begin before the gate's listener: the JACK scan is the
    // longest wait of start-up, and another start's command line waits in the socket's
    // queue meanwhile.
    if (! commandline::isScanWorkerCommandLine (commandLine))
    {
        startDeviceTypesInAdvance();
        te::formatsinadvance::start();
        diagnostics::prefetchMachineFacts();
    }

    // Only the instance that holds the gate listens on it (startListening does nothing otherwise).
    if (gated)
        platform.singleInstance->startListening ([this] (const juce::String& text) { anotherInstanceStarted (text); });

    // On Linux JUCEApplication adds nothing to its base here.
    return juce::JUCEApplicationBase::initialiseApp();
}

//==============================================================================
bool OstrevaneProApplication::pump (int ms)
{
    return juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

void OstrevaneProApplication::dispatchPendingMessages()
{
    // What is pending, and no more: the loop's own slice sleeps a whole millisecond when
    // nothing is, and a wait for a scan worker wakes on the scan's end instead. A bounded
    // run, so that a flood of messages cannot hold the wait.
    auto* messages = juce::MessageManager::getInstance();

    for (int i = 0; i < 64 && ! messages->hasStopMessageBeenSent() && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

void OstrevaneProApplication::waitOneScanSlice()
{
    // The dispatch loop returns at once while it is stopping: the wait then sleeps its
    // slice instead of spinning.
    if (! pump (preScanWaitSliceMs))
        juce::Thread::sleep (preScanWaitSliceMs);
}

bool OstrevaneProApplication::isQuitRequestedDuringStartup() const
{
    return juce::MessageManager::getInstance()->hasStopMessageBeenSent()
        || (mainWindow != nullptr && mainWindow->getQuitFlow().isConfirmed())
        || (windowless != nullptr && windowless->getQuitFlow().isConfirmed());
}

app::Workstation& OstrevaneProApplication::workstation()
{
    return mainWindow != nullptr ? mainWindow->getWorkstation() : windowless->getWorkstation();
}

void OstrevaneProApplication::setSplashStatusCallback (std::function<void (const juce::String&)> callback)
{
    if (mainWindow != nullptr)
        mainWindow->getAppCommands().setSplashStatusCallback (std::move (callback));
    else if (windowless != nullptr)
        windowless->getAppCommands().setSplashStatusCallback (std::move (callback));
}

void OstrevaneProApplication::abandonStartup (const char* phase)
{
    consoleLine (juce::String ("[Ostrevane][lifecycle] quit requested during startup (") + phase + "); not opening the window");
    PerformanceProfiler::getInstance().setContext ("quitDuringStartup", juce::String (phase));

    setSplashStatusCallback (nullptr);
    splash.reset();
}

profiling::launchprobe::FolderList OstrevaneProApplication::launchProbeFolders()
{
    const auto folders = KnownFolders::fromProcessEnvironment();

    profiling::launchprobe::FolderList list {
        { "app data", folders.appDataFolder() },
        { "app install", KnownFolders::moduleFile() },
        { "sessions", folders.documentsFolder().getChildFile ("Sessions") },
        { "temp", PrivateTemp::folder() },
    };

    for (auto& path : juce::StringArray::fromTokens (juce::VST3PluginFormat().getDefaultLocationsToSearch().toString(), ";", {}))
        list.emplace_back ("plug-ins (VST3)", juce::File (path));

    return list;
}

//==============================================================================
void OstrevaneProApplication::initialise (const juce::String& commandLine)
{
    // Console prefixing (once per process).
    PrefixingStreamBuf::installOnStandardStreams();

    if (becomeScanWorkerWhenAsked (commandLine))
        return;

    startProcessServices();
    startBootProfile();

    showSplash();
    if (isQuitRequestedDuringStartup()) { abandonStartup ("splash window"); return; }

    constructMainWindow();

    // Audio devices are scanned on a worker thread while the message loop keeps running.
    if (splash != nullptr) splash->setStatus ("Scanning audio devices...");
    {
        Phase phase ("audio device pre-scan");
        phase.end (details ({ { "waitedMs", runDevicePreScan() } }));
    }
    if (isQuitRequestedDuringStartup()) { abandonStartup ("audio device pre-scan"); return; }

    // The splash paints its new status; without a display there is nothing to paint.
    {
        Phase phase ("splash repaint");
        if (splash != nullptr)
            pump (30);
    }

    startEngine();
    if (isQuitRequestedDuringStartup()) { abandonStartup ("audio engine initialisation"); return; }

    startFrontendLoad();
    if (isQuitRequestedDuringStartup()) { abandonStartup ("plug-in window prewarm"); return; }

    // The plug-ins that need scanning.
    auto& scanner = workstation().getPluginScanner();
    const bool firstScan = ! scanner.hasCompletedFirstScan();
    const int count = runPluginRescanCheck (firstScan);

    // A first scan, or a few plug-ins, run on the splash; many run in the background
    // once the window is shown.
    const bool deferToBackground = count > 8 && ! firstScan;
    if (! deferToBackground && count > 0)
    {
        runSplashPluginScan (count, firstScan);
        if (isQuitRequestedDuringStartup()) return;
    }
    PerformanceProfiler::getInstance().setContext ("pluginScanDeferredToBackground", deferToBackground);

    const bool timedOut = waitForFrontendReady();
    if (isQuitRequestedDuringStartup()) { abandonStartup ("frontend boot"); return; }

    if (! revealMainWindow (timedOut))
        return;

    endBootProfile (timedOut);

    if (deferToBackground)
    {
        consoleLine ("[Ostrevane][lifecycle] large plugin scan running in background");
        scanner.runPreparedScan (workstation().backgroundScanProgressReporter(),
                                 workstation().backgroundScanCompletionReporter(), nullptr);
    }
}

bool OstrevaneProApplication::becomeScanWorkerWhenAsked (const juce::String& commandLine)
{
    // A process started as a plug-in scan worker connects back to its scanner and stays a worker.
    auto worker = std::make_unique<te::PluginScanChildProcess>();

    if (worker->initialiseFromCommandLine (commandLine, te::PluginScanChildProcess::commandLineUid))
    {
        scanWorker = std::move (worker);
        return true;
    }

    if (commandline::isScanWorkerCommandLine (commandLine))
    {
        consoleLine ("[Ostrevane][lifecycle] plug-in scan worker could not connect; exiting");
        setApplicationReturnValue (1);
        quit();
        return true;
    }

    return false;
}

void OstrevaneProApplication::startDeviceTypesInAdvance()
{
    if (std::exchange (deviceTypesStarted, true))
        return;

    const auto arguments = commandline::processArguments();
    headless = shouldRunHeadless (arguments);
    showsNativeWindows = ! headless || (showsWindowsWhileHeadless (arguments)
                                        && juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty());

    if (headless)
        readSimulatedAudioDescription();

    installPrewarmDeviceTypes();

    // The device types are made and scanned on workers while start-up goes on; the
    // pre-scan phase waits only for what is left of that.
    te::DeviceTypesInAdvance::startForProcess();
}

void OstrevaneProApplication::startProcessServices()
{
    // Started already with the application unless something called initialise() alone.
    startDeviceTypesInAdvance();
    installQuitSignalHandlers ([this] { quitWithoutConfirmation(); });

    // The session log, in the application data folder.
    sessionlog::start (KnownFolders::fromProcessEnvironment().appDataFolder());

    // A session named on the command line waits for the page to ask for it.
    const auto arguments = commandline::processArguments();
    if (auto path = commandline::sessionPathFromArguments (arguments, juce::File::getCurrentWorkingDirectory()); path.isNotEmpty())
        startupPath.path = path;
}

void OstrevaneProApplication::startBootProfile()
{
    // Diagnostics and dropout reporting, timed for the start-up profile.
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    diagnostics::DiagnosticManager::getInstance().initialise ({});
    devices::installAudioDropoutReporting();
    const auto diagnosticsMs = juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - t0);

    // The start-up profile: each step from here on is one of its phases.
    auto& profiler = PerformanceProfiler::getInstance();
    profiler.begin (bootProfile, {});
    profiler.setContext ("diagnosticsInitialiseMs", diagnosticsMs);

    // The launch probe collects beside the profile, bounded by its thresholds.
    double totalThresholdMs = 8000, phaseThresholdMs = 3000;
    if (double overrideMs = 0; profiling::readProfileUploadThresholdOverride (overrideMs))
        totalThresholdMs = phaseThresholdMs = overrideMs;

    launchProbe = profiling::launchprobe::LaunchCollection::start (profiling::launchprobe::realProbes (&launchProbeFolders, 15000),
                                                        juce::jmax (0.0, juce::jmin (totalThresholdMs, phaseThresholdMs)));
    profiler.attachBackgroundCollection (launchProbe, "launchProbe");

    // The message thread's stack is sampled beside the profile.
    stackSampler = profiling::stacksampler::StackSampler::startForCurrentThread ({ profiling::stacksampler::readStackSampleThresholdMs(), 1000, 15, 40 });
    profiler.attachBackgroundCollection (stackSampler, "stackSamples");

    // The main window's construction steps become phases of the profile.
    profiling::setMainWindowConstructionPhaseHook (&constructionPhaseHook);

    // The web-view environment variables are set in main(), before any thread
    // exists; setting them here would race the threads started above.
    {
        Phase phase ("pre-splash setup");
    }
}

void OstrevaneProApplication::showSplash()
{
    // The splash, given up to 1.5 s to fade in.
    Phase phase ("splash window");
    consoleLine ("[Ostrevane][lifecycle] splash window shown");

    // Without native windows nobody sees a splash: none is made (its layout alone
    // would read every installed font), and each status below goes nowhere.
    if (showsNativeWindows)
    {
        splash = std::make_unique<SplashWindow> (true);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (! splash->hasFinishedFadeIn() && ! isQuitRequestedDuringStartup()
               && juce::Time::getMillisecondCounterHiRes() - start < 1500.0)
            pump (16);
    }
}

void OstrevaneProApplication::constructMainWindow()
{
    // The main window and its services; its page is not loaded yet.
    Phase phase ("main window construction");
    consoleLine ("[Ostrevane][lifecycle] constructing MainWindow (engine object + webview)");
    mainWindow.reset();
    windowless.reset();
    const MainWindow::UpdatePlatform updates { platform.updateLibrary.get(), platform.updateFeed.get() };

    // Nothing is shown without native windows: no window, and so no desktop, is made.
    if (showsNativeWindows)
        mainWindow = std::make_unique<MainWindow> (getApplicationName(), false, platform.webViews.get(), updates);
    else
        windowless = std::make_unique<app::WindowlessFront> (app::Workstation::Options { true, platform.webViews.get(), updates.library, updates.feed,
                                                                                         updates.feedAddress, updates.publicKey });
    workstation().setStartupProjectPath (&startupPath);
    profiling::setMainWindowConstructionPhaseHook (nullptr);
}

void OstrevaneProApplication::startEngine()
{
    // The engine starts on an empty session, and the heartbeat runs.
    Phase phase ("audio engine initialisation");
    workstation().resetSession();
    workstation().getEngineManager().replaceWithEmptyEdit();
    workstation().startHeartbeat();
    workstation().getEngineManager().prebuildSessionDeviceAtLaunch();
}

void OstrevaneProApplication::startFrontendLoad()
{
    // Until the reveal, the page's splash texts go to the splash.
    setSplashStatusCallback ([this] (const juce::String& text)
    {
        if (splash != nullptr && text.isNotEmpty())
            splash->setStatus (text);
    });

    // The page starts loading.
    {
        Phase phase ("frontend load request");
        workstation().loadFrontend();

        if (headless)
            stallForTests();
    }

    // A hidden plug-in window page warms the web process for later editor windows.
    {
        Phase phase ("plug-in window prewarm");
        if (splash != nullptr) splash->setStatus ("Preparing plugin windows...");
        if (mainWindow != nullptr)
            mainWindow->prewarmPluginWindowWebContent();

        // Only a native window has a web process to warm.
        if (showsNativeWindows)
            pump (50);
    }
}

bool OstrevaneProApplication::waitForFrontendReady()
{
    // The page has 15 s to report ready.
    Phase phase ("frontend boot");
    if (splash != nullptr) splash->setStatus ("Opening Ostrevane Pro...");
    consoleLine ("[Ostrevane][lifecycle] waiting for frontend ready");

    bool timedOut = false;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        if (workstation().frontendReady.load() || isQuitRequestedDuringStartup())
            break;

        pump (16);

        if (juce::Time::getMillisecondCounterHiRes() - start >= 15000.0)
        {
            consoleErrorLine ("[Ostrevane][lifecycle] WARNING: frontend did not report ready within 15s; showing the window anyway");
            timedOut = true;
            break;
        }
    }

    const auto waitedMs = (juce::int64) (juce::Time::getMillisecondCounterHiRes() - start);
    consoleLine ("[Ostrevane][lifecycle] frontend wait finished after " + juce::String (waitedMs) + "ms");
    phase.end (details ({ { "waitedMs", waitedMs }, { "timedOut", timedOut } }));
    return timedOut;
}

bool OstrevaneProApplication::revealMainWindow (bool timedOut)
{
    // The window is revealed and the splash closes.
    Phase phase ("window reveal");
    setSplashStatusCallback (nullptr);

    // The splash stays above the window while it appears, without taking the focus.
    if (splash != nullptr && splash->isOnDesktop())
        splash->toFront (false);

    if (mainWindow != nullptr && mainWindow->uncloakMainWindow (timedOut ? "frontend ready timed out" : "frontend ready"))
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (juce::Time::getMillisecondCounterHiRes() - start < 100.0 && ! isQuitRequestedDuringStartup())
            pump (16);

        if (isQuitRequestedDuringStartup()) { abandonStartup ("window reveal"); return false; }
    }

    if (showsNativeWindows && mainWindow != nullptr)
    {
        mainWindow->setVisible (true);
        mainWindow->toFront (true);
    }

    consoleLine ("[Ostrevane][lifecycle] start window shown; splash closed");
    splash.reset();
    return true;
}

void OstrevaneProApplication::endBootProfile (bool timedOut)
{
    // The start-up profile ends, saying whether the page was late; a profile the page
    // began after it superseded it, and is the page's to end.
    auto& profiler = PerformanceProfiler::getInstance();

    if (profiler.isActiveProfile (bootProfile))
    {
        if (timedOut)
            profiler.end ("timeout", "frontend did not report ready within 15s");
        else
            profiler.end ("completed", {});
    }
}

void OstrevaneProApplication::readSimulatedAudioDescription()
{
    // Scripted checks describe the audio devices they want; a windowed start never
    // reads the description, so a user's machine always gets its real drivers.
    const auto text = juce::SystemStats::getEnvironmentVariable (te::testAudioVariable, {});

    if (text.isEmpty())
        return;

    auto description = te::parseSimulatedAudioDescription (text);

    if (description.error.isNotEmpty())
        consoleLine ("[Ostrevane][startup] " + juce::String (te::testAudioVariable) + " ignored: " + description.error);

    te::setDescribedAudioTypes (std::move (description.types));
    te::HeadlessAudioIODeviceType::setCaptureFile (juce::SystemStats::getEnvironmentVariable (te::testAudioCaptureVariable, {}));
}

juce::int64 OstrevaneProApplication::runDevicePreScan()
{
    consoleLine ("[Ostrevane][lifecycle] audio device scan starting (worker thread)");

    // Listing the types scans none of them: each wrapper leaves its first scan to this.
    auto& devices = workstation().getEngineManager().getEngine().getDeviceManager().deviceManager;
    juce::Array<juce::AudioIODeviceType*> types;

    for (auto* type : devices.getAvailableDeviceTypes())
        types.add (type);

    PrewarmAudioDeviceType::setStartupScanPending (false);
    const auto start = juce::Time::getMillisecondCounterHiRes();

    // A type made in advance has had (or is having) its first scan on the worker: the
    // wrapper takes that scan, or gives the type up when it runs past the bound.
    auto* advance = te::DeviceTypesInAdvance::forProcess();

    const auto takeScanMadeInAdvance = [this, advance] (PrewarmAudioDeviceType& wrapper)
    {
        using Outcome = te::DeviceTypesInAdvance::Outcome;

        if (advance == nullptr)
            return false;

        const auto name = wrapper.getTypeName();
        const auto scan = advance->waitForFirstScan (&wrapper.getWrappedType(), deviceScanBoundMs,
                                                     dispatchPendingMessages,
                                                     [this] { return isQuitRequestedDuringStartup(); });
        switch (scan.outcome)
        {
            case Outcome::notAhead:
                return false;

            case Outcome::scanned:
                wrapper.runStartupScan();
                consoleLine ("[Ostrevane][startup] scanned '" + name + "' devices in " + juce::String (juce::roundToInt (scan.scanMs)) + "ms");
                return true;

            case Outcome::givenUp:
                wrapper.giveUp();
                consoleErrorLine ("[Ostrevane][lifecycle] WARNING: scanning '" + name + "' devices did not finish within "
                                  + juce::String (deviceScanBoundMs) + " ms; '" + name + "' is left out for this run");
                return true;

            case Outcome::stopped:
                wrapper.giveUp();
                return true;
        }

        return false;
    };

    for (auto* type : types)
    {
        auto* wrapper = dynamic_cast<PrewarmAudioDeviceType*> (type);

        if (wrapper == nullptr)
            continue;

        // A quit gives up what is left, so nothing waits for a driver any more.
        if (isQuitRequestedDuringStartup())
        {
            if (advance != nullptr)
                advance->stopScanning();
            wrapper->giveUp();
            continue;
        }

        if (! takeScanMadeInAdvance (*wrapper))
            scanDeviceTypeWithinBound (*wrapper);
    }

    return (juce::int64) (juce::Time::getMillisecondCounterHiRes() - start);
}

void OstrevaneProApplication::scanDeviceTypeWithinBound (PrewarmAudioDeviceType& wrapper)
{
    const auto name = wrapper.getTypeName();
    auto done = std::make_shared<std::atomic<bool>> (false);
    const auto start = juce::Time::getMillisecondCounterHiRes();

    // Detached: a driver stuck in enumeration keeps its worker, never this thread. The
    // worker owns copies of all it uses; the wrapper is never destroyed once given up.
    auto scan = [&wrapper, name, done, start]
    {
        threads::setCurrentThreadName ("DevicePreScan");
        [[maybe_unused]] platform::process::ScopedComApartment com;
        wrapper.runStartupScan();

        if (! wrapper.isGivenUp())
            consoleLine ("[Ostrevane][startup] scanned '" + name + "' devices in "
                         + juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - start)) + "ms");

        done->store (true);
    };

    try
    {
        std::thread (std::move (scan)).detach();
    }
    catch (const std::system_error& e)
    {
        // Without a worker the scan could block start-up: the type sits this run out.
        wrapper.giveUp();
        consoleErrorLine ("[session-audio] Could not start a device worker: " + juce::String (e.what()));
        return;
    }

    // Short slices: a type's scan takes a few milliseconds, and the next type (or the
    // rest of start-up) begins as soon as it ends. The splash's timer runs all the same.
    while (! done->load() && ! isQuitRequestedDuringStartup()
           && juce::Time::getMillisecondCounterHiRes() - start < deviceScanBoundMs)
        waitOneScanSlice();

    if (done->load())
        return;

    wrapper.giveUp();

    if (! isQuitRequestedDuringStartup())
        consoleErrorLine ("[Ostrevane][lifecycle] WARNING: scanning '" + name + "' devices did not finish within "
                          + juce::String (deviceScanBoundMs) + " ms; '" + name + "' is left out for this run");
}

int OstrevaneProApplication::runPluginRescanCheck (bool firstScan)
{
    Phase phase ("plug-in rescan check");
    auto& scanner = workstation().getPluginScanner();

    // The splash keeps painting while the plug-in folders are read.
    const int count = scanner.prepareIncrementalScanOffMessageThread (false, [this] { pump (5); });

    consoleLine ("[Ostrevane][lifecycle] " + juce::String (count) + " plugin(s) need scanning"
                 + (firstScan ? " (first launch: scanning on splash)" : ""));

    auto& profiler = PerformanceProfiler::getInstance();
    profiler.setContext ("pluginsToScan", count);
    profiler.setContext ("firstPluginScan", firstScan);

    const auto [files, names] = scanner.getSkippedKnownBad();
    for (int i = 0; i < files.size(); ++i)
        profiler.addItem ("plug-in scan", names[i].isNotEmpty() ? names[i] : files[i], 0, "skipped_known_bad");

    phase.end (details ({ { "pluginsToScan", count }, { "firstPluginScan", firstScan } }));
    return count;
}

void OstrevaneProApplication::runSplashPluginScan (int count, bool firstScan)
{
    Phase phase ("plug-in scan (splash)");
    auto& scanner = workstation().getPluginScanner();

    if (splash != nullptr)
    {
        splash->setDeferredStatusMode (true);
        splash->clearPendingStatus();
        splash->showStatusDirectly ("Scanning plugins...");
    }
    consoleLine ("[Ostrevane][lifecycle] blocking incremental plugin scan starting");

    scanner.runPreparedScan (
        [this] (const juce::String& name, int current, int total)
        {
            if (splash != nullptr)
                splash->showStatusDirectly ("Scanning plugins (" + juce::String (current) + "/" + juce::String (total) + "): " + name);
        },
        nullptr,
        [] (const juce::String& name, const juce::String&, double elapsedMs, const juce::String& outcome)
        {
            PerformanceProfiler::getInstance().addItem ("plug-in scan", name, elapsedMs, outcome);
        });

    bool continuePressed = false;
    if (splash != nullptr)
        splash->onContinueInBackground = [&continuePressed] { continuePressed = true; };

    const auto start = juce::Time::getMillisecondCounterHiRes();
    bool offered = false;
    enum class Outcome { finished, quit, continued } outcome;

    for (;;)
    {
        if (! scanner.isScanning()) { outcome = Outcome::finished; break; }
        if (isQuitRequestedDuringStartup()) { outcome = Outcome::quit; break; }
        if (offered && continuePressed) { outcome = Outcome::continued; break; }

        if (! offered && juce::Time::getMillisecondCounterHiRes() - start >= 5000.0)
        {
            consoleLine ("[Ostrevane][lifecycle] splash offers to continue the plugin scan in the background");
            if (splash != nullptr)
                splash->offerContinueInBackground();
            offered = true;
        }

        pump (30);
    }

    if (splash != nullptr)
    {
        splash->onContinueInBackground = nullptr;
        splash->setDeferredStatusMode (false);
    }

    if (outcome == Outcome::quit)
    {
        abandonStartup ("plug-in scan (splash)");
        return;
    }

    if (outcome == Outcome::continued)
    {
        consoleLine ("[Ostrevane][lifecycle] splash plugin scan continues in background");

        if (scanner.continueInBackground (workstation().backgroundScanProgressReporter(),
                                          workstation().backgroundScanCompletionReporter()))
        {
            const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
            consoleLine ("[Ostrevane][lifecycle] plugin scan continued in background after "
                         + juce::String (juce::roundToInt (ms)) + "ms on the splash");

            auto& profiler = PerformanceProfiler::getInstance();
            profiler.setContext ("pluginScanContinuedInBackground", true);
            profiler.setContext ("splashPluginScanMsBeforeContinue", ms);
            phase.end (details ({ { "pluginsToScan", count }, { "firstLaunch", firstScan }, { "continuedInBackground", true } }));
            if (splash != nullptr) splash->setStatus ("Opening Ostrevane Pro...");
            return;
        }
    }

    consoleLine ("[Ostrevane][lifecycle] plugin scan complete");
    phase.end (details ({ { "pluginsScanned", count }, { "firstLaunch", firstScan } }));
    if (splash != nullptr) splash->setStatus ("Opening Ostrevane Pro...");
}

//==============================================================================
void OstrevaneProApplication::systemRequestedQuit()
{
    consoleLine ("[Ostrevane][lifecycle] systemRequestedQuit");

    if (mainWindow != nullptr)
        mainWindow->requestQuit();
    else if (windowless != nullptr)
        windowless->getQuitFlow().requestQuit();
    else
        quit();
}

void OstrevaneProApplication::quitWithoutConfirmation()
{
    consoleLine ("[Ostrevane][lifecycle] systemRequestedQuit");

    if (mainWindow != nullptr)
        mainWindow->getQuitFlow().quitWithoutConfirmation();
    else if (windowless != nullptr)
        windowless->getQuitFlow().quitWithoutConfirmation();
    else
        quit();
}

void OstrevaneProApplication::userClosedMainWindow()
{
    if (mainWindow != nullptr)
        mainWindow->closeButtonPressed();
    else
        systemRequestedQuit();
}

void OstrevaneProApplication::anotherInstanceStarted (const juce::String& commandLine)
{
    if (commandline::isScanWorkerCommandLine (commandLine))
        return;

    const auto path = commandline::sessionPathFromCommandLine (commandLine);
    consoleLine ("[Ostrevane][lifecycle] anotherInstanceStarted path=" + (path.isNotEmpty() ? path : juce::String ("<none>")));

    bool send = false;
    if (path.isNotEmpty())
    {
        startupPath.path = path;
        send = startupPath.taken;
    }

    if (! hasFront() || workstation().isTearingDown() || path.isEmpty())
        return;

    if (mainWindow == nullptr)
    {
        if (send)
        {
            auto* data = new juce::DynamicObject();
            data->setProperty ("path", path);
            workstation().emitEvent ("openProjectRequested", juce::var (data));
        }
        return;
    }

    if (mainWindow->isCloakedForBoot() && mainWindow->getWorkstation().frontendReady.load())
        mainWindow->uncloakMainWindow ("open project request");

    if (mainWindow->isVisible() && ! mainWindow->isCloakedForBoot())
    {
        if (mainWindow->isMinimised())
            mainWindow->setMinimised (false);
        mainWindow->toFront (true);
    }

    if (send)
    {
        auto* data = new juce::DynamicObject();
        data->setProperty ("path", path);
        mainWindow->emitEvent ("openProjectRequested", juce::var (data));
    }
}

void OstrevaneProApplication::shutdown()
{
    if (launchProbe != nullptr && ! launchProbe->stop (500))
        consoleLine ("[Ostrevane][shutdown] launch probe still in an OS call; left running");

    if (stackSampler != nullptr && ! stackSampler->stop (500))
        consoleLine ("[Ostrevane][shutdown] stack sampler still in a capture; left running");

    if (hasFront())
        workstation().finalizeTeardown();

    auto& diagnostics = diagnostics::DiagnosticManager::getInstance();

    if (hasFront() && workstation().getTeardown().endedWithBusyWorkers())
    {
        // The user quit and the run ends here on purpose; only work that was not worth
        // waiting for is abandoned. That is no crash, and the next start must not read it
        // as one.
        consoleLine ("[Ostrevane][shutdown] exiting with busy workers");
        diagnostics.recordCleanShutdown();
        sessionlog::release();
        std::cout.flush();
        std::fflush (nullptr);
        platform::process::terminateNow (0);
    }

    if (hasFront())
    {
        diagnostics.recordCleanShutdown();
        if (armExitDeadline (getApplicationReturnValue()))
            consoleLine ("[Ostrevane][shutdown] exit deadline armed (" + juce::String (exitDeadlineDelayMs) + " ms)");
        processToBeEnded = true;
    }

    if (auto window = std::move (mainWindow))
        window.reset();
    if (auto front = std::move (windowless))
        front.reset();
    splash.reset();

    diagnostics.recordCleanShutdown();
    sessionlog::release();

    // Formats no engine took (a quit before the main window) go before the process ends.
    te::formatsinadvance::discard();

    if (processToBeEnded)
    {
        const auto code = getApplicationReturnValue();
        consoleLine ("[Ostrevane][shutdown] ending the process (exit code " + juce::String (code) + ")");
        std::cout.flush();
        std::cerr.flush();
        std::fflush (nullptr);
        platform::process::terminateNow (code);
    }
}

} // namespace ostrevane
