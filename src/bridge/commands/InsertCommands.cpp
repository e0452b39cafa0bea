/*
 * Carries out the page's requests on plug-in inserts: listing, creating, moving, parameters,
 * telemetry and saved plug-in state. Plain handlers read their parameters, call the InsertManager
 * or the insert host and answer at once; those that change an insert usually push the new list
 * too. Creation is split: the request is queued and answered with an id, whose progress is asked
 * for later. Capturing external state and probing parameter texts start here, continue as a job on
 * a lane and answer through a reply callback. The free helpers make ids, shrink creation events to
 * a byte limit and turn telemetry names into a mask.
 */
#include "bridge/commands/InsertCommands.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "base/JsonWriter.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginEntry.h"
#include "engine/EngineManager.h"
#include "inserts/AudioUnitPaths.h"
#include "inserts/InsertManager.h"
#include "inserts/ParameterSchema.h"

namespace ostrevane::bridge
{

using inserts::CapturedExternalState;
using inserts::InsertManager;
using inserts::auParameterHelperPath;
using inserts::persistExternalPluginState;
using inserts::runAuParameterProbe;

// The random part is widened from an unsigned value, so it is never sign-extended and has at most
// eight hex digits: 1000 and 255 give "ins-1000-ff".
juce::String makeGeneratedInsertId (juce::int64 nowMs, juce::uint32 random)
{
    return "ins-" + juce::String (nowMs) + "-" + juce::String::toHexString ((juce::int64) random);
}

namespace
{
    constexpr size_t maxCreationEventBytes = 16128;

    // The limit applies to the one-line JSON in bytes, not characters, so escapes and multi-byte
    // letters count. Exactly 16128 bytes still fits. Each call writes the payload out again.
    bool fits (const juce::var& payload)
    {
        return json::toStdString (payload, json::Layout::singleLine).size() <= maxCreationEventBytes;
    }

    juce::String ellipsis()     { return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6")); }

    // One place is kept for the ellipsis, so a cut text is exactly the given length: at 120, 119
    // characters and the mark. Missing and non-text values are left alone, as is text already
    // short enough, which makes a repeated call harmless.
    void shortenText (juce::DynamicObject& payload, const juce::Identifier& key, int length)
    {
        const auto text = payload.getProperty (key);
        if (text.isString() && text.toString().length() > length)
            payload.setProperty (key, text.toString().substring (0, length - 1) + ellipsis());
    }
}

// Shrinks the event in place, although the var is const, because a var shares its object with the
// caller. The cuts go from the long message through the attempts to the naming fields, and stop
// once the event fits. Other fields are not touched, so the limit is a goal and not a promise.
void compactInsertCreationEvent (const juce::var& event)
{
    auto* object = event.getDynamicObject();
    if (object == nullptr)
        return;

    auto& payload = *object;

    // The size is tested before each cut, so a message of 3000 characters goes to 2000 first and
    // to 500 only if that was not enough.
    for (int length : { 2000, 500, 120 })
    {
        if (fits (event))
            return;

        shortenText (payload, "message", length);
    }

    if (auto* attempts = payload.getProperty ("attempts").getArray(); attempts != nullptr && ! fits (event))
    {
        // A copy is needed: the setProperty calls below replace the array that the attempts
        // pointer refers to, and the full count is still wanted for the note.
        const auto all = *attempts;
        juce::Array<juce::var> kept;
        for (const auto& attempt : all)
            kept.add (json::textOf (attempt).substring (0, 120));

        payload.setProperty ("attempts", kept);

        // The note is added to a separate copy, so each round drops an attempt and never the note.
        // The count comes from the full list: with 10 attempts and 7 kept it ends in " and 3
        // more". At least one attempt stays.
        while (kept.size() > 1 && ! fits (event))
        {
            kept.removeLast();
            juce::Array<juce::var> shown (kept);
            shown.add (ellipsis() + " and " + juce::String (all.size() - kept.size()) + " more");
            payload.setProperty ("attempts", shown);
        }
    }

    // insertId comes last, so the id that ties the event to its insert is shortened only when
    // cutting the other three did not suffice.
    for (auto* key : { "pluginType", "pluginName", "requestedPluginId", "insertId" })
    {
        if (fits (event))
            return;

        shortenText (payload, key, 120);
    }
}

// Each known name sets its own bit, so duplicates change nothing, and unknown or non-text entries
// are skipped: "spectrum", "levels", "levels" gives 2 | 16 = 18. A value that is not an array
// gives 0, which subscribeTelemetry refuses.
int parseTelemetryKinds (const juce::var& kinds)
{
    static const std::pair<const char*, int> bits[] = {
        { "gainReduction", 1 }, { "spectrum", 2 }, { "spectrumPre", 4 }, { "stereo", 8 }, { "levels", 16 },
    };

    int mask = 0;

    if (auto* list = kinds.getArray())
        for (const auto& kind : *list)
            for (const auto& [name, bit] : bits)
                if (kind.isString() && kind.toString() == name)
                    mask |= bit;

    return mask;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::String insertIdOf (const C& c)     { return readTextParam (c.params, "insertId"); }

    juce::var successFor (const char* key, const juce::String& id)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty (key, id);
        return juce::var (result);
    }

    /** The reply of an operation that may leave an error text: VALIDATION with it, else
        the record (or notFound). */
    juce::var refusedOr (S& s, const juce::var& result, const juce::String& error, const juce::String& notFound)
    {
        if (error.isNotEmpty())
            return makeBridgeError ("VALIDATION", error);

        // Pushed before the record is checked, so a not-found outcome also sends a fresh list; an
        // error text returns above and sends none.
        s.insertHost->pushInsertList();
        return makeNotFoundResult (result, notFound);
    }

    // Call this before the operation itself: it looks the insert up to describe it, and after a
    // delete there would be no record left to describe.
    void recordInsertAction (S& s, const char* action, const juce::String& insertId)
    {
        const auto record = s.inserts->getInsertById (insertId);
        diagnostics::DiagnosticManager::getInstance().recordPluginAction (action, diagnostics::measurementguard::makePluginDescriptionDetails (record, insertId));
    }

    //==============================================================================
    juce::var getAll (S& s, const C&)           { return s.inserts->getAllInserts(); }
    juce::var getById (S& s, const C& c)        { return s.inserts->getInsertById (insertIdOf (c)); }

    /** With "includeExternalState": the states are captured here, on the message thread,
        then written as sidecars on the "localIo" lane before the answer goes back. */
    void getWithExternalState (S& s, const C& c, LongCommandReply reply)
    {
        // Tested before anything is captured, so a session that is still loading queues no job and
        // records no states.
        if (s.insertHost->isSessionHydrating())
            return reply (makeBridgeError ("HYDRATING", "The session is still loading; save again once it has opened."));

        // Shared ownership keeps the result and the states alive after this function returns, and
        // copying the job copies a pointer rather than the plug-in states.
        auto captured = std::make_shared<std::pair<juce::var, std::vector<CapturedExternalState>>>();

        // One handler serves both the single insert and the list, so the method name picks the
        // capture. For the list, only the exact scope "dirty" passes false; a missing or misspelt
        // scope passes true.
        if (c.method == "inserts.getById")
            s.inserts->getInsertWithExternalState (insertIdOf (c), captured->first, captured->second);
        else
            s.inserts->getAllInsertsWithExternalState (captured->first, captured->second,
                                                       readTextParam (c.params, "externalStateScope") != "dirty");

        // The manager outlives the lane's jobs: teardown stops the lanes first.
        std::weak_ptr<InsertManager> manager = s.insertHost->sharedInsertManager();
        // Read now and not in the job, so the states are written for the project they were
        // captured from even if the active one changes meanwhile.
        const auto projectFile = s.inserts->getActiveProjectPath();

        s.bodies->queuePoolBody ("localIo", [captured, manager, projectFile]
        {
            auto& [result, states] = *captured;
            juce::String error;
            const bool ok = persistExternalPluginState (result, states, projectFile, &error);

            // Success and failure are both reported back, so the manager's record follows what was
            // really written. If the manager is gone, that note is skipped, and the answer still
            // depends on ok alone.
            if (auto m = manager.lock())
            {
                if (ok)
                    m->recordPersistedStates (result, states);
                else
                    m->recordFailedPersistence (states);
            }

            return ok ? result : makeBridgeError ("IO", error.isNotEmpty() ? error : juce::String ("Failed to persist external plugin state."));
        }, reply);
    }

    juce::var availablePluginsPage (S& s, const C&)    { return s.insertHost->publishPluginCatalog(); }

    juce::var availablePlugins (S& s, const C&)
    {
        const auto answer = s.insertHost->publishPluginCatalog();
        // Set on the very object the catalog call returned, without a null test, so
        // publishPluginCatalog has to answer with an object.
        answer.getDynamicObject()->setProperty ("deprecated", true);
        return answer;
    }

    juce::var getNoteNames (S& s, const C& c)
    {
        const auto answer = s.inserts->getNoteNames (insertIdOf (c));
        return json::isObject (answer) ? answer : makeBridgeError ("NOT_FOUND", "Loaded external insert not found");
    }

    /** The page is stored as a one-shot resource; the answer names it. */
    juce::var getParameterSchema (S& s, const C& c)
    {
        // Only a real boolean true asks for the identity; a number 1 or the text "true" counts as
        // no.
        const auto includeIdentity = c.params["includePluginIdentity"];
        const auto page = s.inserts->getParameterSchema (insertIdOf (c), readTextParam (c.params, "query").substring (0, 256),
                                                         inserts::schema::readParameterIds (c.params["parameterIds"]),
                                                         readIntParam (c.params, "offset", 0), readIntParam (c.params, "limit", 0),
                                                         includeIdentity.isBool() && static_cast<bool> (includeIdentity));
        if (page.isVoid() || page.isUndefined())
            return makeBridgeError ("NOT_FOUND", "Loaded external insert not found");

        auto text = json::toStdString (page);
        // Measured before the text is moved into the store below, after which it must not be read;
        // byteSize is thus the exact size of the stored page.
        const auto size = (juce::int64) text.size();

        if (size > maxParameterSchemaPageBytes)
            return makeBridgeError ("PAYLOAD_TOO_LARGE", "Requested parameter schema page is too large");

        // A new UUID for each page keeps two requests for the same insert and offset from sharing
        // a path.
        const auto path = "ostrevane/plugin-parameter-schema/schema-" + juce::Uuid().toString() + ".json";

        // The path is answered only after the page was stored, so the page is never pointed to a
        // resource that was turned away.
        if (! s.insertHost->tryAddParameterSchemaPage (path, std::move (text)))
            return makeBridgeError ("INVALID_STATE", "Parameter schema resource cache is busy");

        auto* answer = new juce::DynamicObject();
        answer->setProperty ("resourcePath", path);
        answer->setProperty ("byteSize", size);
        // Just the paging fields are copied into the answer; the parameters themselves stay in the
        // stored page.
        for (auto* key : { "insertId", "schemaRevision", "total", "offset", "limit" })
            answer->setProperty (key, page[key]);
        return juce::var (answer);
    }

    juce::var refreshProcessors (S& s, const C& c)
    {
        const auto ids = c.params["insertIds"];
        // A missing key is not an array and is refused. An empty array and one of 32 entries pass,
        // 33 do not.
        if (! ids.isArray() || ids.size() > 32)
            return makeBridgeError ("VALIDATION", "insertIds must be an array of at most 32 IDs");

        return s.inserts->refreshExternalPluginProcessors (ids);
    }

    void probeAuParameterText (S& s, const C& c, LongCommandReply reply)
    {
        const auto mode = readTextParam (c.params, "mode");
        const auto items = c.params["items"];

        if ((mode != "format" && mode != "parse") || ! items.isArray() || items.size() < 1 || items.size() > 25)
            return reply (makeBridgeError ("INVALID_ARGUMENT", "Invalid AU parameter conversion request"));

        // The description is fetched before the job is queued, so the job needs no access to the
        // InsertManager.
        const auto xml = s.inserts->getPluginDescriptionXml (insertIdOf (c));
        if (xml.isEmpty())
            return reply (makeBridgeError ("NOT_FOUND", "Loaded external insert not found"));

        auto* request = new juce::DynamicObject();
        request->setProperty ("pluginDescriptionXml", xml);
        request->setProperty ("mode", mode);
        request->setProperty ("items", items);
        // The request crosses to the lane as text and is parsed again there, so the two threads
        // share no reference-counted JSON object.
        const auto text = json::toString (juce::var (request));

        // The job holds just the address of the quit flag, which belongs to the insert host, so
        // the host has to outlive the jobs queued here.
        s.bodies->queuePoolBody ("longJobs", [text, quit = &s.insertHost->probeQuitFlag()]
        {
            return runAuParameterProbe (auParameterHelperPath(), json::parseOrVoid (text), quit);
        },
        [reply] (const juce::var& result)
        {
            // Only a non-empty error text becomes PLUGIN_ERROR; otherwise the probe's result goes
            // back as it is.
            if (const auto error = result["error"]; error.isString() && error.toString().isNotEmpty())
                return reply (makeBridgeError ("PLUGIN_ERROR", error.toString()));

            reply (result);
        });
    }

    juce::var getCreateStatus (S& s, const C& c)
    {
        const auto id = insertIdOf (c);
        auto* result = new juce::DynamicObject();
        result->setProperty ("insertId", id);
        result->setProperty ("status", s.insertHost->insertCreationStatusOf (id));
        return juce::var (result);
    }

    juce::var create (S& s, const C& c)
    {
        InsertCreationRequest request;
        // Noted when the request arrives, so whoever carries out the creation later can compare it
        // with the generation then current.
        request.editGeneration = s.engine->getEditGeneration();
        request.trackId = readTextParam (c.params, "trackId");
        request.pluginType = readTextParam (c.params, "pluginType");
        request.slotIndex = readIntParam (c.params, "slotIndex", -1);
        request.insertId = readTextParam (c.params, "insertId");
        request.externalStateRef = c.params["externalStateRef"];
        request.resolveHints = c.params["resolveHints"];
        request.keepWhenUnavailable = c.params["keepWhenUnavailable"];

        // Recorded before an id is generated, so the details show the insertId as the page sent
        // it, which may be empty.
        diagnostics::DiagnosticManager::getInstance().recordPluginAction ("native.inserts.create",
            diagnostics::measurementguard::makePluginActionDetails ({}, {}, request.pluginType, request.insertId));

        // An id from the page is kept. An empty one is replaced before queuing, because the reply
        // and the status lookup both need the final id.
        if (request.insertId.isEmpty())
            request.insertId = makeGeneratedInsertId (juce::Time::currentTimeMillis(), (juce::uint32) juce::Random::getSystemRandom().nextInt());

        // Copied because the request is moved away below and must not be read afterwards.
        const auto id = request.insertId;
        const auto type = request.pluginType;
        s.insertHost->postInsertCreation (std::move (request));
        s.insertHost->markInsertCreationQueued (id);

        // "loading" says only that the creation was queued; its outcome is asked for through
        // inserts.getCreateStatus with this id.
        auto* result = new juce::DynamicObject();
        result->setProperty ("loading", true);
        result->setProperty ("pluginType", type);
        result->setProperty ("insertId", id);
        return juce::var (result);
    }

    juce::var remove (S& s, const C& c)
    {
        const auto id = insertIdOf (c);
        recordInsertAction (s, "native.inserts.delete", id);

        // A failed delete returns here, so neither list is pushed when nothing changed.
        if (! s.inserts->deleteInsert (id))
            return makeBridgeError ("NOT_FOUND", "Insert not found");

        s.insertHost->pushInsertList();
        s.pushes->pushTrackList();
        return successFor ("insertId", id);
    }

    juce::var openEditor (S& s, const C& c)
    {
        const auto id = insertIdOf (c);
        recordInsertAction (s, "native.inserts.openEditor", id);

        auto* result = new juce::DynamicObject();
        // The manager's answer is passed on as "opened"; an unknown insert is not turned into an
        // error here.
        result->setProperty ("opened", s.inserts->openInsertEditor (id));
        return juce::var (result);
    }

    juce::var setParameter (S& s, const C& c)
    {
        // A missing "value" is sent as 0.0, while a null that is present goes on as null.
        const auto value = c.params.hasProperty ("value") ? c.params["value"] : juce::var (0.0);
        const auto result = s.inserts->setParameter (insertIdOf (c), readTextParam (c.params, "paramId"), value);
        s.insertHost->pushInsertList();

        return result.isVoid() || result.isUndefined() ? makeBridgeError ("VALIDATION", "Insert or parameter not found") : result;
    }

    juce::var setBypass (S& s, const C& c)
    {
        const auto result = s.inserts->setBypass (insertIdOf (c), readBoolParam (c.params, "bypassed"));
        s.insertHost->pushInsertList();
        return makeNotFoundResult (result, "Insert");
    }

    juce::var setAutomationEnabledParams (S& s, const C& c)
    {
        const auto result = s.inserts->setAutomationEnabledParams (insertIdOf (c), c.params["parameterIds"]);
        s.insertHost->pushInsertList();
        return makeNotFoundResult (result, "Insert");
    }

    juce::var move (S& s, const C& c)
    {
        juce::String error;
        const auto result = s.inserts->moveInsert (insertIdOf (c), readIntParam (c.params, "newSlotIndex", 0), &error);
        return refusedOr (s, result, error, "Insert");
    }

    juce::var transfer (S& s, const C& c)
    {
        juce::String error;
        const auto result = s.inserts->transferInsert (insertIdOf (c), readTextParam (c.params, "newTrackId"),
                                                       readIntParam (c.params, "newSlotIndex", 0), &error);
        // The text names both because an empty record does not tell which of the two was not
        // found.
        return refusedOr (s, result, error, "Insert or target track");
    }

    juce::var setKeyInput (S& s, const C& c)
    {
        juce::String error;
        const auto result = s.inserts->setKeyInput (insertIdOf (c), c.params["keyInput"], &error);
        return refusedOr (s, result, error, "Insert");
    }

    // An empty origin may name any insert, while a set one must equal the id: origin "ins-1"
    // asking for "ins-2" is refused. An accepted request changes nothing here and is only passed
    // on as an event.
    juce::var automationRequest (S& s, const C& c)
    {
        const auto id = insertIdOf (c);

        // A plug-in window may only speak for its own insert.
        if (id.isEmpty() || (c.origin.isNotEmpty() && c.origin != id))
            return makeBridgeError ("VALIDATION", "insertId must name the plug-in window's own insert");

        s.insertHost->emitInsertEvent ("insertAutomationRequest", c.params);
        return true;
    }

    juce::var subscribeTelemetry (S& s, const C& c)
    {
        const auto id = insertIdOf (c);
        const auto mask = parseTelemetryKinds (c.params["kinds"]);

        if (id.isEmpty() || mask == 0)
            return makeBridgeError ("VALIDATION", "insertId and at least one telemetry kind are required");

        auto* result = new juce::DynamicObject();
        result->setProperty ("subscriptionId", s.insertHost->subscribeInsertTelemetry (id, mask, c.origin));
        return juce::var (result);
    }

    juce::var unsubscribeTelemetry (S& s, const C& c)
    {
        // The answer is true whether or not the subscription was still there, so repeating the
        // request gives the same reply.
        s.insertHost->unsubscribeInsertTelemetry (readTextParam (c.params, "subscriptionId"));
        return true;
    }

    constexpr Traits snapshot = answersBySnapshot;
    constexpr Traits plugin = fromPluginWindow;
    constexpr Traits ownInsert = fromPluginWindow | ownInsertBound;

    // The two get rows have a second handler for requests with external state, while
    // probeAuParameterText has only the long one and so a null plain handler. Those that add,
    // remove or relocate an insert (create, delete, move, transfer) carry waitsForEditorCall; a
    // new row of that kind should do the same.
    const MethodRow insertMethodRows[] {
        { "inserts.getAll",                     getAll,   asLongCommand (RunsOn::workerJob, "localIo"), snapshot | plugin | longWithExternalState,
          getWithExternalState },
        { "inserts.getById",                    getById,  asLongCommand (RunsOn::workerJob, "localIo"), snapshot | longWithExternalState,
          getWithExternalState },
        { "inserts.setBypass",                  setBypass,                  onMessageThread, snapshot | ownInsert },
        { "inserts.setParameter",               setParameter,               onMessageThread, snapshot | ownInsert },
        { "inserts.move",                       move,                       onMessageThread, snapshot | waitsForEditorCall },
        { "inserts.transfer",                   transfer,                   onMessageThread, snapshot | waitsForEditorCall },
        { "inserts.refreshProcessors",          refreshProcessors,          onMessageThread, snapshot },
        { "inserts.create",                     create,                     onMessageThread, waitsForEditorCall | fromRequestFile },
        { "inserts.getCreateStatus",            getCreateStatus },
        { "inserts.delete",                     remove,                     onMessageThread, waitsForEditorCall },
        { "inserts.openEditor",                 openEditor },
        { "inserts.setKeyInput",                setKeyInput },
        { "inserts.getAvailablePluginsPage",    availablePluginsPage,       onMessageThread, plugin },
        { "inserts.getAvailablePlugins",        availablePlugins },
        { "inserts.getNoteNames",               getNoteNames },
        { "inserts.getParameterSchema",         getParameterSchema,         onMessageThread, plugin },
        { "inserts.setAutomationEnabledParams", setAutomationEnabledParams, onMessageThread, ownInsert },
        { "inserts.automationRequest",          automationRequest,          onMessageThread, plugin },
        { "inserts.subscribeTelemetry",         subscribeTelemetry,         onMessageThread, plugin },
        { "inserts.unsubscribeTelemetry",       unsubscribeTelemetry,       onMessageThread, plugin },
        { "inserts.probeAuParameterText",       nullptr,                    asLongCommand (RunsOn::workerJob, "longJobs"), 0,
          probeAuParameterText },
    };
} // namespace

const CommandFamilyTable& insertsFamily()
{
    // Built once on the first call, so callers may keep the reference.
    static const CommandFamilyTable family { .family = CommandFamily::inserts, .prefixes = { { "inserts." } },
                                             .unknownGroup = "inserts", .parts = { insertMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
