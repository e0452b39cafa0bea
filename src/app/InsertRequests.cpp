/*
 * Carries insert requests from the bridge to the workstation and reports how each creation ended.
 * A creation is posted to the message queue, may wait for a plug-in editor call to return, and is
 * then handed to the insert manager. Its result is announced at once or after the plug-in has
 * loaded, as created, failed or cancelled. Since the session can change or close between these
 * steps, each one checks teardown and the edit generation again where it matters. The creation
 * status is marked when work starts and erased when the outcome is announced.
 */
#include "app/InsertRequests.h"
#include "base/ValueReading.h"

#include "app/Workstation.h"
#include "base/JsonWriter.h"
#include "inserts/InsertManager.h"

namespace ostrevane::app
{

using inserts::InsertManager;

void InsertRequests::pushInsertList()                                        { workstation.pushInsertList(); }
void InsertRequests::emitInsertEvent (const juce::String& event, const juce::var& data) { workstation.emitEvent (event, data); }
juce::var InsertRequests::publishPluginCatalog()                             { return workstation.publishPluginCatalog(); }
std::shared_ptr<InsertManager> InsertRequests::sharedInsertManager()         { return workstation.sharedInsertManager(); }
// Returns the workstation's own flag, not a copy, so a holder of the reference sees teardown begin
// later.
const std::atomic<bool>& InsertRequests::probeQuitFlag() const               { return workstation.teardownStarted; }
bool InsertRequests::isSessionHydrating() const noexcept                     { return workstation.isSessionHydrating(); }

bool InsertRequests::tryAddParameterSchemaPage (const juce::String& path, std::string json)
{
    return workstation.getResourceProvider().tryAddParameterSchemaPage (path, std::move (json));
}

juce::String InsertRequests::subscribeInsertTelemetry (const juce::String& insertId, int kinds, const juce::String& subscriber)
{
    return workstation.getInsertTelemetryHub().subscribe (insertId, kinds, subscriber);
}

void InsertRequests::unsubscribeInsertTelemetry (const juce::String& subscriptionId)
{
    workstation.getInsertTelemetryHub().unsubscribe (subscriptionId);
}

//==============================================================================
void InsertRequests::postInsertCreation (bridge::InsertCreationRequest request)
{
    // The request is copied and the object held weakly, because the caller may have returned, and
    // this object may be gone, when the message runs.
    juce::MessageManager::callAsync ([requests = juce::WeakReference<InsertRequests> (this), request]
    {
        if (requests == nullptr || requests->workstation.isTearingDown())
            return;

        // The generation stored in the request names the edit it was made for; a different one
        // means that the track and slot may belong to another session.
        if (requests->workstation.getEngineManager().getEditGeneration() != request.editGeneration)
        {
            requests->announceInsertCreationCancelled (request, "Insert creation was cancelled because the session changed.");
            return;
        }

        // Inside a call into a plug-in's own editor the creation waits for it to return.
        auto task = [requests, request]
        {
            if (requests != nullptr)
                requests->createInsertAndAnnounce (request);
        };

        // A false return means that the task was not deferred and must run here; running it after
        // a true return would create the insert twice.
        if (! requests->workstation.getInsertManager().deferWhileExternalEditorCall (task))
            task();
    });
}

void InsertRequests::createInsertAndAnnounce (const bridge::InsertCreationRequest& request)
{
    // Both checks are repeated because a deferred task may run long after the ones made when the
    // message arrived.
    if (workstation.isTearingDown())
        return;

    if (workstation.getEngineManager().getEditGeneration() != request.editGeneration)
    {
        announceInsertCreationCancelled (request, "Insert creation was cancelled because the session changed.");
        return;
    }

    insertCreationStatus.markInsertCreationStarted (request.insertId);

    const auto result = workstation.getInsertManager().createInsert (request.trackId, request.pluginType, request.slotIndex, request.insertId,
                                                     request.externalStateRef, request.resolveHints, nullptr,
                                                     request.keepWhenUnavailable);
    // Teardown may have begun while the insert was being created; nothing is announced then.
    if (workstation.isTearingDown())
        return;

    // A plug-in still being made is announced once it has loaded or stands as a
    // placeholder; until then the request stays "creating".
    auto announce = [requests = juce::WeakReference<InsertRequests> (this), request, result] (bool ended)
    {
        if (requests == nullptr || requests->workstation.isTearingDown())
            return;

        // A false value means that the insert went away before it finished loading. The edit
        // generation tells the two causes apart: changed means another session, unchanged means
        // that only the insert was removed.
        if (! ended)
            return requests->announceInsertCreationCancelled (request, requests->workstation.getEngineManager().getEditGeneration() != request.editGeneration
                                                                         ? "Insert creation was cancelled because the session changed."
                                                                         : "Insert creation was cancelled because the insert was removed.");

        requests->insertCreationStatus.eraseInsertCreationStatus (request.insertId);

        juce::String failure;
        // An object fails only if it carries an error text, while a result with no value at all is
        // a failure with a general message. Other results count as created.
        if (json::isObject (result))
            failure = json::textOf (result["creationError"]);
        else if (result.isVoid() || result.isUndefined())
            failure = "The plugin could not be created.";

        auto* data = new juce::DynamicObject();
        // The var takes a reference to the object, so data stays valid for the properties added
        // below while event lives.
        const juce::var event (data);
        data->setProperty ("insertId", request.insertId);

        if (failure.isNotEmpty())
        {
            data->setProperty ("status", "failed");
            data->setProperty ("pluginType", request.pluginType);
            data->setProperty ("message", failure);

            const auto kind = result["failureKind"];
            // A missing, empty or non-text kind is sent as "internal", so the page finds a usable
            // text in each failure event.
            data->setProperty ("failureKind", kind.isString() && kind.toString().isNotEmpty() ? kind.toString() : juce::String ("internal"));

            // These details exist only when the manager returned an object; a result with no value
            // has none to copy.
            if (json::isObject (result))
                for (auto* key : { "pluginName", "requestedPluginId", "attempts" })
                    data->setProperty (key, result[key]);

            // An event too long for the page would be dropped, and the page would wait.
            bridge::compactInsertCreationEvent (event);
            requests->workstation.emitEvent ("insertCreationFailed", event);
        }
        else
        {
            data->setProperty ("status", "created");
            requests->workstation.emitEvent ("insertCreationSucceeded", event);
        }

        // Sent after success and failure alike, since a failed plug-in may still stand in the list
        // as a placeholder.
        requests->workstation.pushInsertList();
    };

    // An id means that an insert exists and may still be loading, so the manager calls back later.
    // Without one there is nothing to wait for, and the outcome is announced now as ended.
    if (const auto createdId = json::textOf (result["id"]); createdId.isNotEmpty())
        workstation.getInsertManager().whenInsertLoaded (createdId, std::move (announce));
    else
        announce (true);
}

void InsertRequests::announceInsertCreationCancelled (const bridge::InsertCreationRequest& request, const juce::String& message)
{
    if (workstation.isTearingDown())
        return;

    // Erased before the event goes out, so a listener that asks for the status on receiving it no
    // longer finds the request pending.
    insertCreationStatus.eraseInsertCreationStatus (request.insertId);

    // A cancellation shares the failure event's name; the status "cancelled" and the cancelled
    // flag are what set it apart from a real failure.
    auto* data = new juce::DynamicObject();
    data->setProperty ("insertId", request.insertId);
    data->setProperty ("status", "cancelled");
    data->setProperty ("pluginType", request.pluginType);
    data->setProperty ("message", message);
    data->setProperty ("cancelled", true);
    workstation.emitEvent ("insertCreationFailed", juce::var (data));
}

} // namespace ostrevane::app
