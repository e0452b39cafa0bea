#include "app/MainWindow.h"

#include "app/LifecycleLog.h"
#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandChain.h"
#include "bridge/ResultRouting.h"
#include "bridge/WindowGates.h"
#include "bridge/commands/AutomationCommands.h"
#include "bridge/commands/BusCommands.h"
#include "bridge/commands/FileServiceCommands.h"
#include "bridge/commands/MarkerCommands.h"
#include "bridge/commands/RegionCommands.h"
#include "bridge/commands/RoutingCommands.h"
#include "bridge/commands/TrackCommands.h"
#include "bridge/commands/TransportCommands.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeBookkeeping.h"
#include "bridge/WorkerLaneTable.h"
#include "diagnostics/DiagnosticManager.h"
#include "jobs/PendingReport.h"
#include "profiling/PerformanceProfiler.h"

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

    // 1. A secondary window that has gone is not answered at all.
    if (secondary && sender == nullptr)
        return;

    // 2.
    if (args.isEmpty() || ! args.getReference (0).isString())
    {
        completion (juce::var ("error: no message"));
        return;
    }

    // 3. Size, counted in UTF-8 bytes before anything is parsed.
    const auto text = args.getReference (0).toString();

    if (! bridge::isAcceptableRequestSize (text))
    {
        completion (juce::var (bridge::makeBridgeReply ({}, bridge::makeRequestTooLargeError())));
        return;
    }

    // 4.
    const auto request = bridge::parseBridgeRequest (text);
    const auto& method = request.method;
    const auto& id = request.id;
    const auto& params = request.params;

    if (! request.error.isVoid())
    {
        completion (juce::var (bridge::makeBridgeReply (id, request.error)));
        return;
    }

    // 5. The sending window's gate.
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

    // 6.
    const ScopedRequestId requestId (currentBridgeRequestId, secondary ? juce::String() : id);

    // 7. Deferral while a native plug-in editor call is on the stack: no editor calls exist
    // yet, so the deferred methods run at once.

    // 8.
    if (teardownStarted.load())
        return refuse (bridge::makeShuttingDownError());

    // 9. Worker lane.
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

    // 10. Long commands.
    auto reply = [weak = juce::WeakReference<MainWindow> (this), id, method, completion, sender, secondary] (const juce::var& result)
    {
        if (weak == nullptr || weak->teardownStarted.load() || ! isSenderAlive (secondary, sender))
            return;

        completion (juce::var (bridge::makeBridgeReply (id, weak->routeBridgeResult (method, result))));
    };

    if (tryDispatchAsync (method, params, reply, origin))
        return;

    // 11.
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

    if (tryDispatchSessionAsync (method, params, reply))
        return true;

    if (method != "bridge.dispatchResource")
    {
        // A long command whose service this build lacks is answered so at once.
        if (bridge::findAsyncCommand (method, params).has_value())
        {
            reply (bridge::makeUnavailableServiceError (method));
            return true;
        }

        return false;
    }

    // A request too large for the bridge arrives as a request file: it is read on the
    // "localIo" lane, then run on the message thread through the sending window's gates.
    if (auto error = bridge::checkDispatchResourcePath (params); ! error.isVoid())
    {
        reply (error);
        return true;
    }

    const auto resourceFile = params["resourceFile"].toString();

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

    return true;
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
juce::var MainWindow::dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    using F = bridge::CommandFamily;

    diagnostics::DiagnosticManager::getInstance().noteBridgeCommand (method);
    noteBridgeActivity (method);

    auto family = bridge::classifyCommand (method);

    switch (family)
    {
        case F::bulkEditBegin:
            engineManager->beginBulkEdit (juce::Time::currentTimeMillis());
            return true;

        case F::bulkEditEnd:
            engineManager->endBulkEdit();
            return true;

        case F::recoveryUiReady:
            return true;

        case F::pluginWindowForwardKey:
        {
            const auto insertId = params["insertId"].toString();
            if (origin.isEmpty() || origin != insertId)
                return bridge::makeBridgeError ("VALIDATION", "insertId must name the plug-in window's own insert");

            const auto key = params["key"];
            if (! key.isObject() || ! key["key"].isString())
                return bridge::makeBridgeError ("VALIDATION", "key must be an object with a key");

            emitEvent ("pluginWindowKey", key);
            return true;
        }

        case F::pluginWindow:
            return bridge::makeBridgeError ("NOT_FOUND", "Plugin window not found");

        case F::midiToolWindow:
            return bridge::makeBridgeError ("UNSUPPORTED", "This command is only available from a MIDI tool window.");

        case F::automationWindow:
            return bridge::makeBridgeError ("UNSUPPORTED", "The Automation window is not available.");

        case F::midiEditorWindow:
            return bridge::makeBridgeError ("UNSUPPORTED", "The MIDI editor window is not available.");

        case F::application:
            return dispatchApplicationCommand (method, params, origin);

        case F::requestResources:
            return bridge::dispatchRequestResourceCommand (*fileService, method, params);

        case F::fileService:
            // The file dialogs and "fs.revealInFinder" need a desktop chooser, which does not exist yet.
            if (! bridge::isFileServiceWindowMethod (method))
                return bridge::dispatchFileServiceCommand (*fileService, method, params);
            break;

        case F::transport:
            return bridge::dispatchTransportCommand (method, params, *engineManager, *statePushes, {});

        case F::tracks:
            if (auto routed = bridge::dispatchRoutingCommand (method, params, *engineManager, *statePushes))
                return *routed;

            return bridge::dispatchTrackCommand (method, params, *engineManager, *statePushes, {});

        case F::automation:
            return bridge::dispatchAutomationCommand (method, params, *engineManager, *statePushes, {});

        case F::regionsAndClips:
        {
            bridge::RegionCommandContext context { *regionManager, *regionListPusher,
                                                   [this] (std::string text) { return storeBridgeSnapshot (std::move (text)); },
                                                   [this] { return sessionHydrating; } };
            return bridge::dispatchRegionCommand (context, method, params);
        }

        case F::markers:
            return bridge::dispatchMarkerCommand (method, params, *markerList, *engineManager, *statePushes);

        case F::buses:
            return bridge::dispatchBusCommand (method, params, *engineManager, *statePushes, {});

        case F::panDepth:
            return bridge::dispatchPanDepthCommand (params, *engineManager);

        case F::engineQueries:
            if (method == "getCapabilities")
                return EngineManager::getCapabilities();

            if (method == "engine.getEditGeneration")
            {
                auto* result = new juce::DynamicObject();
                result->setProperty ("generation", engineManager->getEditGeneration());
                return juce::var (result);
            }
            break;

        case F::session:
            // Hydration, its page answers and the session reset (MainWindowHydration.cpp).
            if (auto result = dispatchSessionCommand (method, params))
                return *result;
            break;

        case F::signIn:
            if (method == "auth.getStoredState")    return authManager->getStoredState();
            if (method == "auth.saveState")         return authManager->saveState (params);
            if (method == "auth.clearState")        return authManager->clearState (params);

            if (method == "auth.startGoogleOAuth")
            {
                authManager->startGoogleOAuth (bridge::readTextParam (params, "clientId"),
                                               [weak = juce::WeakReference<MainWindow> (this)] (const juce::var& outcome)
                                               {
                                                   // A window being torn down no longer has a page to tell.
                                                   if (weak != nullptr && ! weak->teardownStarted.load())
                                                       weak->emitEvent ("authCallback", outcome);
                                               });

                auto* result = new juce::DynamicObject();
                result->setProperty ("started", true);
                return juce::var (result);
            }
            break;

        case F::externalUrl:
        {
            const auto url = bridge::readTextParam (params, "url");

            if (url.isNotEmpty())
                juce::URL (url).launchInDefaultBrowser();

            return {};
        }

        case F::instruments:
            // The instruments module answers nothing yet: the chain goes on after it.
            family = bridge::classifyCommand (method, true);
            break;

        default:
            break;
    }

    return bridge::unknownMethodText (family, method);
}

juce::var MainWindow::dispatchApplicationCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    if (method == "app.frontendReady")
    {
        // A reloaded page has no meter frame yet: the next one goes out in full.
        meterFramePublisher.reset();
        engineManager->releaseBulkEditHold ("page reload");

        if (! frontendReady.exchange (true))
            consoleLine ("[Ostrevane][lifecycle] frontend reported ready");

        return true;
    }

    if (method == "app.setSplashStatus")
    {
        const auto message = params["message"].toString();

        if (profiling::PerformanceProfiler::getInstance().isActive())
            profiling::PerformanceProfiler::logLine ("frontend boot status: " + message);

        if (splashStatusCallback != nullptr)
            splashStatusCallback (message);

        return true;
    }

    if (method == "app.getStartupProjectPath")
    {
        juce::String path;

        if (startupProjectPath != nullptr)
        {
            path = startupProjectPath->path;
            startupProjectPath->taken = true;
        }

        auto* result = new juce::DynamicObject();
        result->setProperty ("path", path);
        return juce::var (result);
    }

    if (method == "app.mirrorLocalStorage")
        return localStorageMirror.handleCommand (params, origin);

    if (method == "app.closeWindow")    { closeButtonPressed(); return true; }
    if (method == "app.confirmQuit")    { confirmQuit(); return true; }
    if (method == "app.cancelQuit")     { cancelQuit(); return true; }
    if (method == "app.shutdownUiReady") { noteShutdownUiReady(); return true; }

    if (method == "app.log")
    {
        std::cout << "[Ostrevane][ui] " << params["message"].toString() << std::endl;
        return true;
    }

    if (method == "app.getResourceProviderRoot")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("url", webView != nullptr ? webView->resourceProviderRoot() : juce::String ("ostrevane://app/"));
        return juce::var (result);
    }

    if (method == "app.getPlatformInfo")
    {
        // One id per process, made on first use.
        static const juce::String launchId = juce::Uuid().toString();

        auto* result = new juce::DynamicObject();
        result->setProperty ("os", "linux");
       #if defined (__aarch64__)
        result->setProperty ("arch", "arm64");
       #else
        result->setProperty ("arch", "x86_64");
       #endif
        result->setProperty ("launchId", launchId);
        return juce::var (result);
    }

    if (method == "app.takeStartupNotices")
    {
        // The scanner queues no start-up notices yet; the measurement guard's come first.
        return measurementPluginGuard->takeStartupNotices();
    }

    if (method == "app.toggleFullscreen")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("fullscreen", toggleFullscreen());
        return juce::var (result);
    }

    if (method == "app.maximizeWindow")           { toggleMaximised(); return true; }
    if (method == "app.beginWindowDrag")          { beginWindowDrag(); return true; }
    if (method == "app.beginWindowResize")        { beginWindowResize (params["direction"].toString()); return true; }
    if (method == "app.requestWindowChromeState") { pushWindowChromeState (true); return true; }
    if (method == "app.setInAppOverlays")         { setInAppOverlays (params); return true; }

    // The session device's opening and closing come with the device work.
    if (method == "app.enterDaw")                 { enterDaw(); return true; }
    if (method == "app.enterPicker")              { enterPicker(); return true; }

    if (method == "update.getState")              return updateManager->getState();
    if (method == "update.check")                 { updateManager->check(); return true; }
    if (method == "update.updateNow")             { updateManager->updateNow(); return true; }
    if (method == "update.updateOnNextLaunch")    { updateManager->updateOnNextLaunch(); return true; }
    if (method == "update.dismiss")               { updateManager->dismiss(); return true; }

    if (method == "update.copyDebugData")
    {
        // Without a display there is no clipboard to write to; the answer is the same.
        if (! headless)
            juce::SystemClipboard::copyTextToClipboard (updateManager->getDebugData());
        return true;
    }

    if (method == "app.minimizeWindow")
    {
        if (! headless)
            setMinimised (true);
        return true;
    }

    if (method == "app.setNativeBackground")
    {
        auto colour = params["color"].toString();
        if (colour.startsWithChar ('#'))
            colour = "ff" + colour.substring (1);

        const auto parsed = juce::Colour::fromString (colour);
        if (parsed.getARGB() != 0)
        {
            webViewHost.setBackgroundColour (parsed);
            if (webView != nullptr)
                webView->setBackgroundColour (parsed);
            applyWebViewBackgroundFix (10);
        }
        return true;
    }

    if (method == "app.setMenuModel" || method == "app.setDocumentEdited")
        return true;   // no native menu bar or edited indicator here

    return bridge::unknownMethodText (bridge::CommandFamily::application, method);
}

} // namespace ostrevane
