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
    services.statePushes = &workstation->getStatePushes().getSecondaryWindows();

    host.makeWindow = [this, services]
                      (const juce::String& insertId, const juce::String& title, bool isExternal)
                      -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        if (isTearingDown())
            return nullptr;

        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (
            insertId, title, isExternal,
            [this, insertId] (WindowPointer window) { return makeSecondaryPageView (insertId, window); },
            pluginWindowPageAddress (isExternal ? "external-plugin-chrome" : "builtin-plugin", insertId),
            WindowPointer (this), services);
    };
    getInsertManager().setEditorWindowHost (std::move (host));
}

juce::String MainWindow::subscribeInsertTelemetry (const juce::String& insertId, int kinds, const juce::String& subscriber)
{
    return getInsertTelemetryHub().subscribe (insertId, kinds, subscriber);
}

void MainWindow::unsubscribeInsertTelemetry (const juce::String& subscriptionId)
{
    getInsertTelemetryHub().unsubscribe (subscriptionId);
}

//==============================================================================
void MainWindow::postInsertCreation (bridge::InsertCreationRequest request)
{
    juce::MessageManager::callAsync ([window = juce::Component::SafePointer<MainWindow> (this), request]
    {
        if (window == nullptr || window->isTearingDown())
            return;

        if (window->getEngineManager().getEditGeneration() != request.editGeneration)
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

        if (! window->getInsertManager().deferWhileExternalEditorCall (task))
            task();
    });
}

void MainWindow::createInsertAndAnnounce (const bridge::InsertCreationRequest& request)
{
    if (isTearingDown())
        return;

    if (getEngineManager().getEditGeneration() != request.editGeneration)
    {
        announceInsertCreationCancelled (request, "Insert creation was cancelled because the session changed.");
        return;
    }

    insertCreationStatus.markInsertCreationStarted (request.insertId);

    const auto result = getInsertManager().createInsert (request.trackId, request.pluginType, request.slotIndex, request.insertId,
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
            return window->announceInsertCreationCancelled (request, window->getEngineManager().getEditGeneration() != request.editGeneration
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
        getInsertManager().whenInsertLoaded (createdId, std::move (announce));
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
