#include "app/MainWindow.h"

#include "app/LifecycleLog.h"
#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/ResultRouting.h"
#include "bridge/WindowGates.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeBookkeeping.h"
#include "bridge/WorkerLaneTable.h"
#include "diagnostics/DiagnosticManager.h"
#include "jobs/PendingReport.h"
#include "platform/process/DetachedLaunch.h"

#include <iostream>

namespace ostrevane
{
namespace
{
    /** Restores a value on every way out of a scope. */
    struct ScopedRequestId
    {
        ScopedRequestId (juce::String& slot, const juce::String& value) : target (slot), saved (slot) { target = value; }
        ~ScopedRequestId() { target = saved; }
        juce::String& target;
        juce::String saved;
    };

    bool isSenderAlive (bool secondary, const juce::Component::SafePointer<juce::Component>& sender)
    {
        return ! secondary || sender != nullptr;
    }
}

//==============================================================================
void MainWindow::handleBridgeMessage (const juce::Array<juce::var>& args, Completion completion,
                                      const juce::String& origin, SenderPointer sender)
{
    const bool secondary = origin.isNotEmpty();

    // A secondary window that has gone is not answered at all.
    if (secondary && sender == nullptr)
        return;

    // The request text is the call's first argument.
    if (args.isEmpty() || ! args.getReference (0).isString())
    {
        completion (juce::var ("error: no message"));
        return;
    }

    // The size is counted in UTF-8 bytes before anything is parsed.
    const auto text = args.getReference (0).toString();

    if (! bridge::isAcceptableRequestSize (text))
    {
        completion (juce::var (bridge::makeBridgeReply ({}, bridge::makeRequestTooLargeError())));
        return;
    }

    // A request that cannot be read is answered with the reason.
    const auto request = bridge::parseBridgeRequest (text);
    const auto& method = request.method;
    const auto& id = request.id;
    const auto& params = request.params;

    if (! request.error.isVoid())
    {
        completion (juce::var (bridge::makeBridgeReply (id, request.error)));
        return;
    }

    // Each window calls only the methods it may; the main page's calls are tracked until
    // they are answered.
    const auto refuse = [&] (const juce::var& error)
    {
        if (isSenderAlive (secondary, sender))
            completion (juce::var (bridge::makeBridgeReply (id, error)));
    };

    if (bridge::isMidiEditorWindowOrigin (origin))
    {
        if (auto error = bridge::checkMidiEditorWindowCommand (method, params, midiEditorWindowTrackIds()); ! error.isVoid())
            return refuse (error);
    }
    else if (bridge::isMidiToolWindowOrigin (origin))
    {
        if (auto error = bridge::checkMidiToolWindowCommand (method, params, midiEditorWindowTrackIds()); ! error.isVoid())
            return refuse (error);
    }
    else if (bridge::isAutomationWindowOrigin (origin))
    {
        if (! bridge::isAutomationWindowCommand (method))
            return refuse (bridge::makeBridgeError ("UNSUPPORTED", "This command is not available from the Automation window."));
    }
    else if (secondary)
    {
        if (! bridge::isPluginWindowCommand (method))
            return refuse (bridge::makeBridgeError ("UNSUPPORTED", "This command is not available from a plugin window."));
    }
    else if (id.isNotEmpty())
    {
        completion = inFlightRegistry.track (id, method, juce::Time::getMillisecondCounterHiRes(), std::move (completion),
            [weak = juce::WeakReference<MainWindow> (this)] (std::function<void (bridge::InFlightRegistry&)> update)
            {
                // The registry hop: updates run on the message thread, on this window's registry.
                if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                {
                    if (weak != nullptr)
                        weak->withInFlightRegistry (std::move (update));
                    return;
                }

                juce::MessageManager::callAsync ([weak, u = std::move (update)]() mutable
                {
                    if (weak != nullptr)
                        weak->withInFlightRegistry (std::move (u));
                });
            });

        if (! pendingReportTimer.isTimerRunning())
            pendingReportTimer.startTimer (1000);
    }

    // Lane jobs this request starts are filed under its id.
    const ScopedRequestId requestId (currentBridgeRequestId, secondary ? juce::String() : id);

    // Methods deferred while a native plug-in editor call is on the stack run at once: no
    // editor calls exist yet.

    if (teardownStarted.load())
        return refuse (bridge::makeShuttingDownError());

    // A worker lane's method runs there and is answered on the message thread.
    if (bridge::isWorkerLaneMethod (method))
    {
        auto job = [this, weak = juce::WeakReference<MainWindow> (this), method, params, id, completion, origin, sender, secondary]
        {
            if (teardownStarted.load())
                return;

            const auto routed = routeBridgeResult (method, dispatchCommand (method, params, origin));
            const auto reply = bridge::makeBridgeReply (id, routed);

            juce::MessageManager::callAsync ([weak, completion, reply, sender, secondary]
            {
                if (weak != nullptr && isSenderAlive (secondary, sender))
                    completion (juce::var (reply));
            });
        };

        lanes->poolFor (method).addJob (inFlightRegistry.laneJob (currentBridgeRequestId, bridge::laneNameForMethod (method), std::move (job)));
        return;
    }

    // A long command answers later, through reply.
    auto reply = [weak = juce::WeakReference<MainWindow> (this), id, method, completion, sender, secondary] (const juce::var& result)
    {
        if (weak == nullptr || weak->teardownStarted.load() || ! isSenderAlive (secondary, sender))
            return;

        completion (juce::var (bridge::makeBridgeReply (id, weak->routeBridgeResult (method, result))));
    };

    if (tryDispatchAsync (method, params, reply, origin))
        return;

    // Everything else runs here and now.
    const auto result = dispatchCommand (method, params, origin);

    if (isSenderAlive (secondary, sender))
    {
        const auto replyText = bridge::makeBridgeReply (id, routeBridgeResult (method, result));

        if (isSenderAlive (secondary, sender))
            completion (juce::var (replyText));
    }
}

void MainWindow::withInFlightRegistry (std::function<void (bridge::InFlightRegistry&)> update)
{
    update (inFlightRegistry);
}

void MainWindow::runOnLocalIoLane (std::function<void()> job)
{
    lanes->localIo.addJob (inFlightRegistry.laneJob (currentBridgeRequestId, "localIo", std::move (job)));
}

bool MainWindow::reportPendingRequests()
{
    return bridge::pendingReportTick (inFlightRegistry, juce::Time::getMillisecondCounterHiRes(), teardownStarted.load(),
                                      [this] (const juce::var& chunk) { emitEvent ("bridgePending", chunk); });
}

juce::StringArray MainWindow::midiEditorWindowTrackIds() const
{
    if (midiEditorBridge == nullptr || ! midiEditorBridge->open)
        return {};
    return midiEditorBridge->trackIds;
}

//==============================================================================
bool MainWindow::tryDispatchAsync (const juce::String& method, const juce::var& params,
                                   std::function<void (const juce::var&)> reply, const juce::String& origin)
{
    noteBridgeActivity (method);

    const auto* row = bridge::findLongCommandRow (method, params);

    if (row == nullptr)
        return false;

    // A long command whose service this build lacks is answered so at once.
    if (row->longHandler == nullptr)
    {
        reply (bridge::makeUnavailableServiceError (method));
        return true;
    }

    auto services = commandServices();
    row->longHandler (services, { method, params, origin }, std::move (reply));
    return true;
}

void MainWindow::dispatchRequestFile (const juce::String& resourceFile, const juce::String& origin,
                                      std::function<void (const juce::var&)> reply)
{
    // A request too large for the bridge arrives as a request file: it is read on the
    // "localIo" lane, then run on the message thread through the sending window's gates.
    lanes->localIo.addJob (inFlightRegistry.laneJob (currentBridgeRequestId, "localIo",
                                                     [this, weak = juce::WeakReference<MainWindow> (this), resourceFile, origin, reply]
    {
        if (teardownStarted.load())
            return;

        auto read = bridge::readBridgeRequestResource (paths::toFile (resourceFile));

        juce::MessageManager::callAsync ([weak, read, origin, reply]
        {
            if (weak == nullptr || weak->teardownStarted.load())
                return;

            if (! read.error.isVoid())
            {
                reply (read.error);
                return;
            }

            bridge::runResourceDispatch (read.request, origin, weak->midiEditorWindowTrackIds(),
                [weak] (const juce::String& innerMethod, const juce::var& innerParams, const juce::String& innerOrigin,
                        std::function<void (const juce::var&)> innerReply)
                {
                    if (weak == nullptr)
                        return;

                    if (! weak->tryDispatchAsync (innerMethod, innerParams, innerReply, innerOrigin))
                        innerReply (weak->routeBridgeResult (innerMethod, weak->dispatchCommand (innerMethod, innerParams, innerOrigin)));
                },
                reply);
        });
    }));
}

juce::var MainWindow::routeBridgeResult (const juce::String& method, const juce::var& result)
{
    return bridge::routeBridgeResult (method, result, snapshotStore);
}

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
    if (snapshotEvents.contains (event) && ! (data.isObject() && data.hasProperty ("resourcePath")))
        payload = snapshotBridgeResult (data);

    auto* envelope = new juce::DynamicObject();
    envelope->setProperty ("event", event);
    envelope->setProperty ("data", payload);
    const auto text = json::toString (juce::var (envelope), json::Layout::singleLine);

    if (text.getNumBytesAsUTF8() > 16384)
        return;

    webView->pushEvent (text);
}

void MainWindow::noteBridgeActivity (const juce::String& method)
{
    // The bulk-edit hold belongs to the message thread: lane threads hand their note over.
    if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        juce::MessageManager::callAsync ([weak = juce::WeakReference<MainWindow> (this), method]
        {
            if (weak != nullptr)
                weak->noteBridgeActivity (method);
        });
        return;
    }

    auto& engine = *engineManager;

    if (! engine.hasBulkEditHold())
        return;

    if (bridge::isPassiveBridgeMethod (method))
        engine.noteBulkEditActivity (juce::Time::currentTimeMillis());
    else
        engine.endBulkEdit();
}

//==============================================================================
bridge::CommandServices MainWindow::commandServices()
{
    return { .engine = engineManager.get(), .pushes = statePushes.get(), .markers = markerList.get(),
             .regions = regionCommandContext.get(), .files = fileService.get(), .auth = authManager.get(),
             .app = this, .session = sessionHydration.get(), .requestFiles = this };
}

juce::var MainWindow::dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    diagnostics::DiagnosticManager::getInstance().noteBridgeCommand (method);
    noteBridgeActivity (method);

    auto services = commandServices();
    return bridge::dispatchThroughChain (services, { method, params, origin });
}

//==============================================================================
void MainWindow::noteFrontendReady()
{
    // A reloaded page has no meter frame yet: the next one goes out in full.
    meterFramePublisher.reset();
    engineManager->releaseBulkEditHold ("page reload");

    if (! frontendReady.exchange (true))
        consoleLine ("[Ostrevane][lifecycle] frontend reported ready");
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
    return measurementPluginGuard->takeStartupNotices();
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
    // Without a display there is no clipboard to write to; the answer is the same.
    if (! headless)
        juce::SystemClipboard::copyTextToClipboard (text);
}

void MainWindow::openInBrowser (const juce::String& address)
{
    platform::process::openInDefaultBrowser (address);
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

} // namespace ostrevane
