#pragma once

#include "app/StartupPathRecord.h"
#include "bridge/BridgeSnapshotStore.h"
#include "bridge/BridgeWorkerLanes.h"
#include "engine/EngineManager.h"
#include "jobs/InFlightRegistry.h"
#include "platform/webview/WebView.h"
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
    /** webViews makes the page views; without one the window has no page. */
    MainWindow (const juce::String& title, bool headless, platform::WebViewFactory* webViews);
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

    //==============================================================================
    // Bridge
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** The one native entry of the bridge: every page's call of ostrevaneBridge. */
    void handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                              const juce::String& origin, SenderPointer sender);

    /** Runs one command to completion and returns its result (message thread, or a
        lane's thread for the lane methods). */
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin);

    /** Takes a long command and answers it later through reply; false when the method
        is not one. */
    bool tryDispatchAsync (const juce::String& method, const juce::var& params,
                           std::function<void (const juce::var&)> reply, const juce::String& origin);

    juce::var routeBridgeResult (const juce::String& method, const juce::var& result);
    juce::var snapshotBridgeResult (const juce::var& result);
    juce::var storeBridgeSnapshot (std::string jsonText);

    /** Sends one event to the main page. */
    void emitEvent (const juce::String& event, const juce::var& data);

    /** Keeps or ends a running bulk edit; any thread. */
    void noteBridgeActivity (const juce::String& method);

    /** Serves the page's resource paths. */
    std::optional<platform::WebView::Resource> provideResource (const juce::String& path);

    void withInFlightRegistry (std::function<void (bridge::InFlightRegistry&)> update);

    juce::String currentBridgeRequestId;

    bridge::BridgeWorkerLanes& getBridgeLanes() noexcept { return *lanes; }

private:
    juce::StringArray midiEditorWindowTrackIds() const;
    juce::var dispatchApplicationCommand (const juce::String& method, const juce::var& params, const juce::String& origin);
    bool reportPendingRequests();

    struct PendingReportTimer final : public juce::Timer
    {
        std::function<bool()> tick;
        void timerCallback() override { if (tick == nullptr || ! tick()) stopTimer(); }
    };

    void timerCallback() override;

    void beginTeardown();
    void setTeardownStage (int stage, const char* name);
    void advanceTeardown();
    void performRemainingTeardownSynchronously();
    juce::String workersStillBusyLine (double busyForMs) const;

    const bool headless;

    // Owned services, in construction order.
    std::unique_ptr<EngineManager> engineManager;
    std::unique_ptr<PluginScanner> pluginScanner;

    // Bridge bookkeeping, the page and the workers.
    bridge::BridgeSnapshotStore snapshotStore;
    std::unique_ptr<platform::WebView> webView;
    bridge::InFlightRegistry inFlightRegistry;
    PendingReportTimer pendingReportTimer;
    std::unique_ptr<bridge::BridgeWorkerLanes> lanes;

    double teardownStartMs = 0, stageStartMs = 0, nextProgressLogMs = 0;
    bool remainingTeardownDone = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
