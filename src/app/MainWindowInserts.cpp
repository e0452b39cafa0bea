#include "app/MainWindow.h"
#include "base/ValueReading.h"

#include "te/hosting/ExternalPlugin.h"

#include "base/JsonWriter.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "platform/webview/HeadlessPage.h"
#include "inserts/PluginCatalog.h"
#include "te/Engine.h"
#include "te/plugins/PluginManager.h"
#include "pluginscan/PluginScanner.h"
#include "inserts/SendManager.h"
#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

void MainWindow::makeInsertServices()
{
    insertManager = std::make_shared<InsertManager> (*engineManager);
    insertManager->setPluginScanner (pluginScanner.get());
    insertManager->automationRequestSink = [this] (const juce::var& data) { emitEvent ("insertAutomationRequest", data); };
    insertManager->pluginWindowKeySink = [this] (const juce::var& data) { emitEvent ("pluginWindowKey", data); };
    insertManager->pendingInsertSettled = [this] { pushInsertList(); };

    // Frames go to the main page, or to the plug-in window whose page subscribed; a
    // window's subscription ends at the next tick after it closed.
    insertTelemetryHub = std::make_unique<InsertTelemetryHub> (
        [this] (const juce::String& insertId) { return dynamic_cast<OstrevanePlugin*> (insertManager->findInsert (insertId)); },
        [this] (const juce::String& target, const juce::var& frame)
        {
            if (target.isEmpty())
                emitEvent ("insertTelemetry", frame);
            else if (auto* window = insertManager->findEditorWindow (target))
                window->pushEvent ("insertTelemetry", frame);
        },
        [this] (const juce::String& target) { return target.isEmpty() || insertManager->findEditorWindow (target) != nullptr; });

    insertTelemetryHub->silencedBlocksOf = [this] (const juce::String& insertId) -> juce::int64
    {
        auto* hosted = dynamic_cast<te::ExternalPlugin*> (insertManager->findInsert (insertId));
        return hosted != nullptr ? hosted->getNumSilencedBlocks() : 0;
    };
}

void MainWindow::makeEditorWindowHost()
{
    using WindowPointer = juce::Component::SafePointer<juce::Component>;

    // Driven by the headless page (without a display, or with native windows), the
    // windows' pages are its secondary pages and it sees each window come and go.
    if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr)
        FloatingPluginWindow::setStateReporter ([weakPage = juce::WeakReference<platform::HeadlessPage> (page)]
                                                (const juce::String& origin, const juce::String& state, juce::Rectangle<int> bounds)
        {
            if (weakPage == nullptr)
                return;

            auto* line = new juce::DynamicObject();
            line->setProperty ("floatingWindow", origin);
            line->setProperty ("state", state);
            line->setProperty ("bounds", juce::Array<juce::var> { bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight() });
            weakPage->writeProtocolLine (juce::var (line));
        });

    InsertManager::EditorWindowHost host;
    auto services = SecondaryWindowServices::forThisProcess (*chrome, ! headless);
    services.statePushes = &statePushes->getSecondaryWindows();

    host.makeWindow = [this, services]
                      (const juce::String& insertId, const juce::String& title, bool isExternal)
                      -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        if (teardownStarted.load())
            return nullptr;

        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (
            insertId, title, isExternal,
            [this, insertId] (WindowPointer window) { return makeSecondaryPageView (insertId, window); },
            pluginWindowPageAddress (isExternal ? "external-plugin-chrome" : "builtin-plugin", insertId),
            WindowPointer (this), services);
    };
    insertManager->setEditorWindowHost (std::move (host));
}

void MainWindow::pushToPluginWindows (const juce::String& event, const juce::var& data)
{
    if (insertManager == nullptr)
        return;

    for (const auto& id : insertManager->getEditorWindowIds())
        if (auto* window = insertManager->findEditorWindow (id))
            window->pushEvent (event, data);
}

bool MainWindow::deferWhileExternalEditorCall (std::function<void()> task)
{
    return insertManager != nullptr && insertManager->deferWhileExternalEditorCall (std::move (task));
}

juce::String MainWindow::subscribeInsertTelemetry (const juce::String& insertId, int kinds, const juce::String& subscriber)
{
    return insertTelemetryHub->subscribe (insertId, kinds, subscriber);
}

void MainWindow::unsubscribeInsertTelemetry (const juce::String& subscriptionId)
{
    insertTelemetryHub->unsubscribe (subscriptionId);
}

void MainWindow::pushInsertList()
{
    if (isSessionHydrating())
        return;

    const auto list = insertManager->getAllInserts();
    auto text = json::toStdString (list);

    if (text == lastInsertListText)
        return;

    lastInsertListText = std::move (text);
    emitEvent ("insertList", list);
}

void MainWindow::pushSendList()
{
    if (isSessionHydrating())
        return;

    const auto list = sendManager->getAllSends();
    auto text = json::toStdString (list);

    if (text == lastSendListText)
        return;

    lastSendListText = std::move (text);
    emitEvent ("sendList", list);
}

void MainWindow::connectInsertAndSendHooks (bridge::CommandServices& services)
{
    services.hooks.pushSendList = [this] { pushSendList(); };
    services.hooks.deleteSendsToTrack = [this] (const juce::String& trackId) { sendManager->deleteSendsToTrack (trackId); };
    services.hooks.syncFollowMainPan = [this] (const juce::String& trackId) { sendManager->syncFollowMainPan (trackId); };
    services.hooks.closeEditorsForTrack = [this] (const juce::String& trackId) { insertManager->closeEditorsForTrack (trackId); };

    services.automationHooks.syncFollowMainPan = services.hooks.syncFollowMainPan;
    services.automationHooks.markInsertStateDirty = [this] (const juce::String& insertId) { insertManager->markInsertStateDirty (insertId); };
    services.automationHooks.pushSendList = services.hooks.pushSendList;
    services.automationHooks.pushInsertList = [this] { pushInsertList(); };
}

juce::var MainWindow::publishPluginCatalog()
{
    const auto known = engineManager->getEngine().getPluginManager().knownPluginList.getNumTypes();
    const auto blocks = pluginScanner->getCrashBlockSaveCount();

    if (known != catalogSeenKnownCount || blocks != catalogSeenBlockGeneration || pluginCatalog.isVoid())
    {
        pluginCatalog = insertManager->getAvailablePlugins();
        catalogSeenKnownCount = known;
        catalogSeenBlockGeneration = blocks;
        setPluginCatalog (pluginCatalogPath (++pluginCatalogRevision), json::toStdString (pluginCatalog));
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("revision", pluginCatalogRevision);
    answer->setProperty ("resourcePath", pluginCatalogPath (pluginCatalogRevision));
    answer->setProperty ("total", pluginCatalog.size());
    return juce::var (answer);
}

//==============================================================================
void MainWindow::postInsertCreation (bridge::InsertCreationRequest request)
{
    juce::MessageManager::callAsync ([window = juce::Component::SafePointer<MainWindow> (this), request]
    {
        if (window == nullptr || window->isTearingDown())
            return;

        if (window->engineManager->getEditGeneration() != request.editGeneration)
        {
            window->announceInsertCreationCancelled (request, "Insert creation was cancelled because the session changed.");
            return;
        }

        // Inside a call into a plug-in's own editor the creation waits for it to return.
        auto task = [window, request]
        {
            if (window != nullptr)
                window->createInsertAndAnnounce (request);
        };

        if (! window->insertManager->deferWhileExternalEditorCall (task))
            task();
    });
}

void MainWindow::createInsertAndAnnounce (const bridge::InsertCreationRequest& request)
{
    if (isTearingDown())
        return;

    if (engineManager->getEditGeneration() != request.editGeneration)
    {
        announceInsertCreationCancelled (request, "Insert creation was cancelled because the session changed.");
        return;
    }

    insertCreationStatus.markInsertCreationStarted (request.insertId);

    const auto result = insertManager->createInsert (request.trackId, request.pluginType, request.slotIndex, request.insertId,
                                                     request.externalStateRef, request.resolveHints, nullptr,
                                                     request.keepWhenUnavailable);
    if (isTearingDown())
        return;

    // A plug-in still being made is announced once it has loaded or stands as a
    // placeholder; until then the request stays "creating".
    auto announce = [window = juce::Component::SafePointer<MainWindow> (this), request, result] (bool ended)
    {
        if (window == nullptr || window->isTearingDown())
            return;

        if (! ended)
            return window->announceInsertCreationCancelled (request, window->engineManager->getEditGeneration() != request.editGeneration
                                                                         ? "Insert creation was cancelled because the session changed."
                                                                         : "Insert creation was cancelled because the insert was removed.");

        window->insertCreationStatus.eraseInsertCreationStatus (request.insertId);

        juce::String failure;
        if (json::isObject (result))
            failure = json::textOf (result["creationError"]);
        else if (result.isVoid() || result.isUndefined())
            failure = "The plugin could not be created.";

        auto* data = new juce::DynamicObject();
        const juce::var event (data);
        data->setProperty ("insertId", request.insertId);

        if (failure.isNotEmpty())
        {
            data->setProperty ("status", "failed");
            data->setProperty ("pluginType", request.pluginType);
            data->setProperty ("message", failure);

            const auto kind = result["failureKind"];
            data->setProperty ("failureKind", kind.isString() && kind.toString().isNotEmpty() ? kind.toString() : juce::String ("internal"));

            if (json::isObject (result))
                for (auto* key : { "pluginName", "requestedPluginId", "attempts" })
                    data->setProperty (key, result[key]);

            // An event too long for the page would be dropped, and the page would wait.
            bridge::compactInsertCreationEvent (event);
            window->emitEvent ("insertCreationFailed", event);
        }
        else
        {
            data->setProperty ("status", "created");
            window->emitEvent ("insertCreationSucceeded", event);
        }

        window->pushInsertList();
    };

    if (const auto createdId = json::textOf (result["id"]); createdId.isNotEmpty())
        insertManager->whenInsertLoaded (createdId, std::move (announce));
    else
        announce (true);
}

void MainWindow::announceInsertCreationCancelled (const bridge::InsertCreationRequest& request, const juce::String& message)
{
    if (isTearingDown())
        return;

    insertCreationStatus.eraseInsertCreationStatus (request.insertId);

    auto* data = new juce::DynamicObject();
    data->setProperty ("insertId", request.insertId);
    data->setProperty ("status", "cancelled");
    data->setProperty ("pluginType", request.pluginType);
    data->setProperty ("message", message);
    data->setProperty ("cancelled", true);
    emitEvent ("insertCreationFailed", juce::var (data));
}

} // namespace ostrevane
