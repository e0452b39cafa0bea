#pragma once

#include "app/StartupPathRecord.h"
#include "engine/EngineManager.h"
#include "pluginscan/PluginScanner.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>
#include <functional>

namespace ostrevane
{

/** The workstation's one top-level window and the owner of its long-lived services.

    Members are built in the order they are declared and released in reverse. The
    window is created hidden and cloaked for boot; start-up reveals it once the page
    reports ready. Without a display it is never put on the desktop, and everything
    else (services, heartbeat, quit and teardown) runs as usual.

    The 16 ms timer is the heartbeat. Once a quit is confirmed, the window tears itself
    down in stages, one per tick, so the message loop keeps running while work drains.
*/
class MainWindow final : public juce::DocumentWindow,
                         private juce::Timer
{
public:
    MainWindow (const juce::String& title, bool headless);
    ~MainWindow() override;

    //==============================================================================
    // Start-up
    std::function<void (const juce::String&)> splashStatusCallback;
    StartupPathRecord* startupProjectPath = nullptr;

    void startHeartbeat()                         { startTimer (16); }
    bool resetSession();
    bool uncloakMainWindow (const juce::String& reason);
    void loadFrontend();
    void prewarmPluginWindowWebContent();

    bool isHeadless() const noexcept              { return headless; }
    EngineManager& getEngineManager() noexcept    { return *engineManager; }
    PluginScanner& getPluginScanner() noexcept    { return *pluginScanner; }

    std::atomic<bool> frontendReady { false };
    bool cloakedForBoot = true;

    //==============================================================================
    // Quit and teardown
    void closeButtonPressed() override;
    void requestQuit();
    void confirmQuit();
    void cancelQuit();
    void noteShutdownUiReady();
    void finalizeTeardown();

    bool quitPending = false;
    bool quitConfirmed = false;
    std::atomic<bool> teardownStarted { false };
    int teardownStage = 0;
    bool endedWithBusyWorkers = false;
    bool windowFinalized = false;
    int viewMode = 0;           // 0: the page shows the session picker
    bool frontendDead = false;

private:
    void timerCallback() override;

    void beginTeardown();
    void setTeardownStage (int stage, const char* name);
    void advanceTeardown();
    void performRemainingTeardownSynchronously();

    const bool headless;

    // Owned services, in construction order.
    std::unique_ptr<EngineManager> engineManager;
    std::unique_ptr<PluginScanner> pluginScanner;

    double teardownStartMs = 0, stageStartMs = 0, nextProgressLogMs = 0;
    bool remainingTeardownDone = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
