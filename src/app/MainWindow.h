#pragma once

#include "app/StartupPathRecord.h"
#include "bridge/BridgeSnapshotStore.h"
#include "bridge/BridgeWorkerLanes.h"
#include "bridge/commands/LocalStorageMirror.h"
#include "services/FileService.h"
#include "engine/EngineManager.h"
#include "jobs/InFlightRegistry.h"
#include "platform/webview/WebView.h"
#include "pluginscan/PluginScanner.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>
#include <deque>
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
    bool reloadAfterRendererDeath = false;

    /** The page's renderer died (reason "render_process_exited" or
        "render_process_unresponsive"): reload, confirm a pending quit, or ask the user. */
    void handleFrontendRendererDeath (const juce::String& reason);
    void askAfterRepeatedRendererDeaths();
    void showFrontendRestartedNotice();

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
        void paint (juce::Graphics&) override;
        void resized() override;

        bool layoutDeferred = false;

    private:
        juce::Component* content = nullptr;
        juce::Colour backgroundColour { 0xff1a1a1a };
    };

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

    /** The resource provider of every page: embedded front end, snapshots, meter frame,
        plug-in catalogue, schema pages, peaks and local files within their roots. */
    std::optional<platform::WebView::Resource> getResource (const juce::String& path);

    /** Files and folders the user handed over in this run (never removed during it). */
    void grantLocalPath (const juce::String& path);

    /** MIDI files the user handed over in this run. */
    void addSelectedMidiFile (const juce::String& path);

    /** The latest meter frame, served as "ostrevane/bridge-snapshots/meter-frame-latest.json". */
    void setLatestMeterFrame (std::string json);

    /** The current plug-in catalogue page and its path. */
    void setPluginCatalog (const juce::String& path, std::string json);

    /** A one-shot parameter-schema page (at most 24 pages and 8 MiB are held). */
    void addParameterSchemaPage (const juce::String& path, std::string json);

    void withInFlightRegistry (std::function<void (bridge::InFlightRegistry&)> update);

    juce::String currentBridgeRequestId;

    bridge::BridgeWorkerLanes& getBridgeLanes() noexcept { return *lanes; }

private:
    struct ResourceStores
    {
        std::mutex grantedLock, midiLock, meterLock, catalogLock, schemaLock;
        juce::StringArray grantedLocalPaths, selectedMidiFiles;
        std::string latestMeterFrameJson;
        bool hasMeterFrame = false;
        juce::String pluginCatalogPath;
        std::string pluginCatalogJson;
        std::map<juce::String, std::string> schemaPages;
        juce::StringArray schemaOrder;
        size_t schemaBytes = 0;
    };

    ResourceStores resources;

public:

private:
    juce::StringArray midiEditorWindowTrackIds() const;
    void createMainWebView();

    /** Binds a page's ostrevaneBridge calls to the bridge entry and its resource reads
        to getResource. */
    void connectPage (platform::WebView& view);
    bool pageLoadHadNetworkError (const juce::String& errorText);
    void pageFinishedLoading (const juce::String& address);
    void webProcessTerminated (const juce::String& reason);
    void showMessageBox (const juce::String& title, const juce::String& message,
                         const juce::StringArray& buttons, std::function<void (int)> onResult);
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
    std::unique_ptr<FileService> fileService;
    bridge::LocalStorageMirror localStorageMirror;

    // Bridge bookkeeping, the page and the workers.
    bridge::BridgeSnapshotStore snapshotStore;
    platform::WebViewFactory* webViewFactory = nullptr;
    std::unique_ptr<platform::WebView> webView;
    std::unique_ptr<platform::WebView> prewarmView;
    WebViewHost webViewHost;
    int failedLoadAttempts = 0;
    bool updaterScheduled = false;
    std::deque<juce::int64> rendererDeathTimesMs;
    std::unique_ptr<juce::AlertWindow> activeMessageBox;
    bridge::InFlightRegistry inFlightRegistry;
    PendingReportTimer pendingReportTimer;
    std::unique_ptr<bridge::BridgeWorkerLanes> lanes;

    double teardownStartMs = 0, stageStartMs = 0, nextProgressLogMs = 0;
    bool remainingTeardownDone = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainWindow)
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace ostrevane
