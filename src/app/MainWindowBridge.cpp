#include "app/MainWindow.h"
#include "base/ValueReading.h"

#include "app/LifecycleLog.h"
#include "app/PluginSearchFolders.h"
#include "render/TempRenders.h"
#include "base/JsonWriter.h"
#include "bridge/ResultRouting.h"
#include "platform/webview/HeadlessPage.h"

namespace ostrevane
{

//==============================================================================
void MainWindow::handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                                      const juce::String& origin, SenderPointer sender)
{
    bridgeEntry->handleMessage (args, std::move (completion), origin, sender);
}

void MainWindow::runOnLocalIoLane (std::function<void()> job)
{
    bridgeEntry->runOnLocalIoLane (std::move (job));
}

juce::StringArray MainWindow::midiEditorWindowTrackIds() const
{
    if (midiEditorBridge == nullptr)
        return {};
    return midiEditorBridge->getWindowTrackIds();
}

//==============================================================================
juce::var MainWindow::snapshotBridgeResult (const juce::var& result)
{
    return bridge::snapshotBridgeResult (result, snapshotStore);
}

juce::var MainWindow::storeBridgeSnapshot (std::string jsonText)
{
    return snapshotStore.store (std::move (jsonText));
}

void MainWindow::emitEvent (const juce::String& event, const juce::var& data)
{
    if (teardownStarted.load() || webView == nullptr)
        return;

    // List events travel as snapshot references: the page fetches the text itself.
    static const juce::StringArray snapshotEvents { "trackList", "regionList", "regionListV2", "markerList", "sendList",
                                                    "insertList", "recordingComplete", "ostrevaneFxChain",
                                                    "ostrevaneFxChat", "midiEditorWindowEvent" };

    auto payload = data;
    if (snapshotEvents.contains (event) && ! (json::isObject (data) && data.hasProperty ("resourcePath")))
        payload = snapshotBridgeResult (data);

    auto* envelope = new juce::DynamicObject();
    envelope->setProperty ("event", event);
    envelope->setProperty ("data", payload);
    const auto text = json::toString (juce::var (envelope), json::Layout::singleLine);

    if (text.getNumBytesAsUTF8() > 16384)
        return;

    webView->pushEvent (text);
}

//==============================================================================
bridge::CommandServices MainWindow::commandServices()
{
    bridge::CommandServices services { .engine = engineManager.get(), .pushes = statePushes.get(), .markers = markerList.get(),
             .regions = regionCommandContext.get(), .files = fileService.get(), .auth = authManager.get(),
             .inserts = insertManager.get(), .sends = sendManager.get(), .meters = trackMeterService.get(),
             .devices = deviceManager.get(), .latency = latencyCalibrator.get(),
             .bounces = bounceManager.get(), .liveStreams = liveStreamManager.get(), .filePreview = filePreviewPlayer.get(),
             .app = this, .session = sessionHydration.get(), .requestFiles = bridgeEntry.get(), .regionJobs = this,
             .insertHost = this, .choosers = this, .recordingCommands = this, .plugins = this };
    connectInsertAndSendHooks (services);
    services.recording = recordingManager.get();
    services.audition = boundedPlayback.get();
    services.loudness = loudnessRenderer.get();
    services.hooks.cancelAudition = [this] { boundedPlayback->cancel(); };
    services.hooks.finishAudition = [this] { boundedPlayback->finish ("interrupted", "Transport command replaced audition", false); };
    services.hooks.isRecording = [this] { return recordingManager->isRecording(); };
    services.hooks.finalizeRecordingStop = [this] { finalizeRecordingStop(); };
    services.midiEditor = midiEditorBridge.get();
    services.automationWindows = automationBridge.get();
    services.applyRetrospectiveMidi = [this] (const juce::String& trackId)
    {
        auto result = recordingManager->applyRetrospective (trackId);
        pushRegionList (false);
        return result;
    };
    services.emitEvent = [weak = juce::Component::SafePointer<MainWindow> (this)] (const juce::String& event, const juce::var& data)
    {
        if (weak != nullptr && ! weak->isTearingDown())
            weak->emitEvent (event, data);
    };
    services.pushPreviewState = [weak = juce::Component::SafePointer<MainWindow> (this)] (bool force)
    {
        if (weak != nullptr && ! weak->isTearingDown())
            weak->pushPreviewState (force);
    };
    return services;
}

juce::var MainWindow::dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    return bridgeEntry->dispatchCommand (method, params, origin);
}

//==============================================================================
void MainWindow::noteFrontendReady()
{
    // A reloaded page has no meter frame yet: the next one goes out in full.
    meterFramePublisher.reset();
    engineManager->releaseBulkEditHold ("page reload");

    if (! frontendReady.exchange (true))
        consoleLine ("[Ostrevane][lifecycle] frontend reported ready");

    engineManager->reportTrackInputChanges();
}

void MainWindow::setSplashStatus (const juce::String& message)
{
    if (splashStatusCallback != nullptr)
        splashStatusCallback (message);
}

juce::String MainWindow::takeStartupProjectPath()
{
    if (startupProjectPath == nullptr)
        return {};

    startupProjectPath->taken = true;
    return startupProjectPath->path;
}

juce::var MainWindow::mirrorLocalStorage (const juce::var& params, const juce::String& origin)
{
    return localStorageMirror.handleCommand (params, origin);
}

juce::String MainWindow::resourceProviderRoot()
{
    return webView != nullptr ? webView->resourceProviderRoot() : juce::String ("ostrevane://app/");
}

juce::var MainWindow::takeStartupNotices()
{
    // The measurement guard's notices come first, the scanner's crash notices after.
    auto notices = measurementPluginGuard->takeStartupNotices();
    for (auto& notice : pluginScanner->takeStartupNotices())
        notices.add (notice);
    return notices;
}

void MainWindow::closeWindow()                  { closeButtonPressed(); }
void MainWindow::requestWindowChromeState()     { pushWindowChromeState (true); }

void MainWindow::minimiseWindow()
{
    if (! headless)
        setMinimised (true);
}

void MainWindow::setNativeBackground (juce::Colour colour)
{
    webViewHost.setBackgroundColour (colour);
    if (webView != nullptr)
        webView->setBackgroundColour (colour);
    applyWebViewBackgroundFix (10);
}

void MainWindow::copyToClipboard (const juce::String& text)
{
    // Without a display the clipboard is the window's own, for the page to read back.
    if (headless)
        headlessClipboard = text;
    else
        juce::SystemClipboard::copyTextToClipboard (text);
}

juce::String MainWindow::clipboardText()
{
    return headless ? headlessClipboard : juce::SystemClipboard::getTextFromClipboard();
}

platform::Launcher& MainWindow::launcher()
{
    if (launcherInUse == nullptr)
    {
        // A process driven by the headless page (with or without native windows) shows
        // what would open there; a test may name a program that receives the exact
        // arguments the desktop's launcher passes.
        if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr)
            launcherInUse = std::make_unique<platform::HeadlessLauncher> ([page] (const juce::var& line) { page->writeProtocolLine (line); },
                                                                          juce::SystemStats::getEnvironmentVariable ("OSTREVANE_TEST_LAUNCHER", {}));
        else
            launcherInUse = std::make_unique<platform::SpawnLauncher>();
    }

    return *launcherInUse;
}

void MainWindow::openInBrowser (const juce::String& address)
{
    launcher().openAddress (address);
}

void MainWindow::revealInFileManager (const juce::File& folder)
{
    launcher().revealFolder (folder);
}

std::function<void (const juce::var&)> MainWindow::signInOutcomeTarget()
{
    return [weak = juce::WeakReference<MainWindow> (this)] (const juce::var& outcome)
    {
        // A window being torn down no longer has a page to tell.
        if (weak != nullptr && ! weak->teardownStarted.load())
            weak->emitEvent ("authCallback", outcome);
    };
}

//==============================================================================
platform::FileDialogs& MainWindow::fileDialogs()
{
    if (dialogs == nullptr)
    {
        // The headless page (with or without native windows) shows the dialog as a
        // protocol line and takes the user's answer from its input.
        if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr)
        {
            auto headlessDialogs = std::make_unique<platform::HeadlessFileDialogs> ([page] (const juce::var& line) { page->writeProtocolLine (line); });
            page->setDialogResultHandler ([d = headlessDialogs.get()] (const juce::var& result) { d->answer (result); });
            dialogs = std::move (headlessDialogs);
        }
        else
        {
            dialogs = std::make_unique<platform::JuceFileDialogs>();
        }
    }

    return *dialogs;
}

KnownFolders MainWindow::knownFolders()
{
    return KnownFolders::fromProcessEnvironment();
}

void MainWindow::usePluginSearchFolders (const juce::StringArray& folders)
{
    savePluginSearchFolders (folders);
    pluginScanner->setSearchFolders (folders);
}

std::shared_ptr<void> MainWindow::markRenderInUse (const juce::String& path)
{
    return temprender::makeScopedInUse (path);
}

void MainWindow::deletePendingRenders()
{
    temprender::deletePendingRenders (temprender::pendingDeletions(), temprender::rendersFolder());
}

juce::var MainWindow::describePluginSearchFolders()
{
    return ostrevane::describePluginSearchFolders (*pluginScanner);
}

} // namespace ostrevane
