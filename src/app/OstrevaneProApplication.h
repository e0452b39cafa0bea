#pragma once

#include "app/MainWindow.h"
#include "app/SplashWindow.h"
#include "app/WindowlessFront.h"
#include "app/StartupPathRecord.h"
#include "platform/PlatformServices.h"
#include "profiling/LaunchProbe.h"
#include "profiling/StackSampler.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane
{

/** The process's application object. initialise() runs the whole start-up on the
    message thread: it lets the process become a plug-in scan worker when it was
    started as one, otherwise it starts logging, diagnostics and profiling, builds the
    main window and its services, starts the engine and waits for the page. Every
    start-up step is a phase of the "app_boot" profile. Nothing here blocks the message
    thread without pumping it.

    Once a main window has existed, shutdown() ends the process itself (with an exit
    deadline 3000 ms later in case anything hangs); static destructors are never relied on.
*/
class OstrevaneProApplication final : public juce::JUCEApplication
{
public:
    explicit OstrevaneProApplication (platform::PlatformServices services);
    ~OstrevaneProApplication() override;

    const juce::String getApplicationName() override    { return "Ostrevane Pro"; }
    const juce::String getApplicationVersion() override { return "1.1.3"; }

    /** Every start but a scan worker's is single-instance; our own gate enforces that
        (see initialiseApp), so JUCE's mechanism is never asked. */
    bool moreThanOneInstanceAllowed() override          { return true; }
    static bool isSingleInstanceCommandLine (const juce::String& commandLine);

    bool initialiseApp() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The user closed the main window (its close button, or the page side of it). */
    void userClosedMainWindow();

    /** A quit that does not come from the page (a signal, or a headless page whose input
        ended): there is nobody to ask, so it is confirmed at once and the staged
        teardown runs. */
    void quitWithoutConfirmation();

    /** Folders the launch probe's disk probe looks at, labelled. */
    static profiling::launchprobe::FolderList launchProbeFolders();

    /** The main window; null in a start without native windows, which shows the
        workstation through a windowless front. */
    MainWindow* getMainWindow() const noexcept          { return mainWindow.get(); }
    StartupPathRecord& getStartupPath() noexcept        { return startupPath; }

private:
    // The start-up's steps, in the order initialise() runs them.
    bool becomeScanWorkerWhenAsked (const juce::String& commandLine);
    void startDeviceTypesInAdvance();
    void startProcessServices();
    void startBootProfile();
    void showSplash();
    void constructMainWindow();
    void startEngine();
    void startFrontendLoad();
    bool waitForFrontendReady();
    bool revealMainWindow (bool timedOut);
    void endBootProfile (bool timedOut);

    bool isQuitRequestedDuringStartup() const;
    void abandonStartup (const char* phase);
    juce::int64 runDevicePreScan();
    void scanDeviceTypeWithinBound (engine::PrewarmAudioDeviceType&);

    /** How long start-up waits for one driver type's first device scan. */
    int deviceScanBoundMs = 5000;
    void readSimulatedAudioDescription();
    int runPluginRescanCheck (bool firstScan);
    void runSplashPluginScan (int count, bool firstScan);
    static bool pump (int ms);
    static void waitOneScanSlice();
    static void dispatchPendingMessages();

    platform::PlatformServices platform;

    std::shared_ptr<profiling::launchprobe::LaunchCollection> launchProbe;
    std::shared_ptr<profiling::stacksampler::StackSampler> stackSampler;
    StartupPathRecord startupPath;
    std::unique_ptr<SplashWindow> splash;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<app::WindowlessFront> windowless;

    /** The services of whichever front start-up made. */
    app::Workstation& workstation();
    bool hasFront() const noexcept                      { return mainWindow != nullptr || windowless != nullptr; }
    void setSplashStatusCallback (std::function<void (const juce::String&)>);
    std::unique_ptr<juce::ChildProcessWorker> scanWorker;
    bool headless = false;

    /** Native windows are shown: on a desktop, or with "--headless --show-window" where a
        display exists (the pages stay JSON-lines pages). */
    bool showsNativeWindows = false;
    bool processToBeEnded = false;
    bool deviceTypesStarted = false;
};

/** True when the process should run without a window: "--headless" or
    "--headless-windows" was given, or there is no X display to open. */
bool shouldRunHeadless (const juce::StringArray& arguments);

/** True when a headless process still makes its native windows where a display exists:
    "--headless-windows" (or the older "--headless --show-window"). The pages stay
    JSON-lines pages; floating windows are real windows and native editors attach. */
bool showsWindowsWhileHeadless (const juce::StringArray& arguments);

} // namespace ostrevane
