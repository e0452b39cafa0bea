/*
 * Carries out the page's track operations: it reads the params, runs the operation on the engine,
 * pushes the lists that changed and forms the answer. Calls come in by method name through a row
 * table, either from the router or from dispatchTrackCommand. Handlers share no state of their
 * own; they work on the engine, the pushes and the optional hooks in the services they are given.
 * A push has to come after the operation, because it is what shows the page the new state.
 * Deletion is the longest path, since sends and regions are refreshed along with the tracks.
 */
#include "bridge/commands/TrackCommands.h"
#include "base/ValueReading.h"
#include "engine/Tracks.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/RoutingCommands.h"
#include "diagnostics/DiagnosticManager.h"

namespace ostrevane::bridge
{
using engine::EngineManager;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::String trackIdOf (const C& c)                 { return readTextParam (c.params, "trackId"); }
    juce::var notFoundOr (const juce::var& result)      { return makeNotFoundResult (result, "Track"); }

    // Hands over the raw value, void when params is no object or lacks the key. setPanLink relies
    // on this: an absent "link" reaches the engine as void, where a bool reader would have to turn
    // it into true or false.
    juce::var propertyOf (const C& c, const char* key)
    {
        const auto* object = c.params.getDynamicObject();
        return object != nullptr ? object->getProperty (key) : juce::var();
    }

    // Most rows: the operation, then the track list, then the answer.
    juce::var withTrackList (S& s, const juce::var& result)
    {
        // The operation was the caller's argument expression, so it has already run when this body
        // starts and the pushed list includes its effect. Keep the operation inside that argument
        // or before the call.
        s.pushes->pushTrackList();
        return result;
    }

    juce::var getAll (S& s, const C&)       { return s.engine->getTracksVar(); }
    juce::var getById (S& s, const C& c)    { return s.engine->getTracks().getTrackById (trackIdOf (c)); }

    // Creates the track, then sets its automation mode in a second engine call, whose answer
    // replaces the first. An answer that is no object or carries "error" skips the second step and
    // goes back unchanged. The track list is pushed in both cases.
    juce::var create (S& s, const C& c)
    {
        const auto& params = c.params;
        // Kept in a variable because it is needed twice: for the creation, and afterwards to find
        // the new track by the same text.
        const auto requestedId = readTextParam (params, "id");
        auto result = s.engine->createTrack (readTextParam (params, "type", "audio"), readTextParam (params, "name"),
                                             readIntParam (params, "index", -1), requestedId,
                                             readTextParam (params, "color"), readTextParam (params, "timeBase"),
                                             readIntParam (params, "channelCount", 0));

        // The track object's "id" is a number: a stored id such as "trk-a" is found by its
        // own text. A made id is decimal and reads back as it is.
        if (json::isObject (result) && ! result.hasProperty ("error"))
            result = s.engine->setTrackAutomationMode (requestedId.isNotEmpty() ? requestedId : json::textOf (result["id"]),
                                                       readTextParam (params, "automationMode", "read"));

        return withTrackList (s, result);
    }

    juce::var remove (S& s, const C& c)
    {
        const auto trackId = trackIdOf (c);

        // Editors are closed while the track still exists, so this must stay ahead of deleteTrack.
        // It happens before the outcome is known, hence also for an id that deleteTrack then turns
        // down.
        if (s.hooks.closeEditorsForTrack != nullptr)
            s.hooks.closeEditorsForTrack (trackId);

        return finishTrackDeletion (trackId, s.engine->deleteTrack (trackId), *s.pushes, s.hooks);
    }

    juce::var setName (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackName (trackIdOf (c), readTextParam (c.params, "name"))));
    }

    juce::var setMute (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackMute (trackIdOf (c), readBoolParam (c.params, "muted"))));
    }

    juce::var setSolo (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackSolo (trackIdOf (c), readBoolParam (c.params, "soloed"))));
    }

    juce::var setAutomationTrim (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackAutomationTrim (trackIdOf (c), readBoolParam (c.params, "automationTrim"))));
    }

    juce::var setSoloSafe (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackSoloSafe (trackIdOf (c), readBoolParam (c.params, "soloSafe"))));
    }

    juce::var setPanLink (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackPanLink (trackIdOf (c), propertyOf (c, "link"), propertyOf (c, "inverse"))));
    }

    juce::var setArm (S& s, const C& c)
    {
        // Recorded ahead of the engine call, so the diagnostics already name this action if arming
        // goes wrong. The raw "armed" value is noted, as the page sent it.
        diagnostics::DiagnosticManager::getInstance().setLastAction ("native.tracks.setArm", propertyOf (c, "armed"));

        const auto result = notFoundOr (s.engine->setTrackArm (trackIdOf (c), readBoolParam (c.params, "armed")));
        // Arming pushes the transport state as well as the track list, which is why withTrackList
        // is not used here.
        s.pushes->pushTrackList();
        s.pushes->pushTransportState();
        return result;
    }

    juce::var setGain (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->setTrackGain (trackIdOf (c), readDoubleParam (c.params, "gainDb", 0.0))));
    }

    juce::var setAutomationMode (S& s, const C& c)
    {
        const auto result = s.engine->setTrackAutomationMode (trackIdOf (c), readTextParam (c.params, "automationMode", "read"));

        // One or the other: when the hook is set it takes the place of the plain track list push,
        // so a push added after it would be a second one.
        if (s.hooks.flushDeferredTrackUpdates != nullptr)
            s.hooks.flushDeferredTrackUpdates();
        else
            s.pushes->pushTrackList();

        return result;
    }

    // Without "channelIndex" the engine gets -1, which cannot be mistaken for channel 0. Both
    // lists are pushed whatever the engine answered.
    juce::var setPan (S& s, const C& c)
    {
        const auto trackId = trackIdOf (c);
        const auto result = s.engine->setTrackPan (trackId, readDoubleParam (c.params, "pan", 0.0), readIntParam (c.params, "channelIndex", -1));

        // Runs after the engine has the new pan and before the two pushes, so that what the hook
        // changes is already in the lists the page receives.
        if (s.hooks.syncFollowMainPan != nullptr)
            s.hooks.syncFollowMainPan (trackId);

        s.pushes->pushTrackList();

        if (s.hooks.pushSendList != nullptr)
            s.hooks.pushSendList();

        return result;
    }

    juce::var setColor (S& s, const C& c)
    {
        return withTrackList (s, s.engine->getTracks().setTrackColour (trackIdOf (c), readTextParam (c.params, "color")));
    }

    juce::var setRealTimeProperties (S& s, const C& c)
    {
        return withTrackList (s, notFoundOr (s.engine->getTracks().setTrackRealTimeProperties (trackIdOf (c), propertyOf (c, "realTimeProperties"))));
    }

    juce::var setInputMonitor (S& s, const C& c)
    {
        const auto result = s.engine->setTrackInputMonitor (trackIdOf (c), readBoolParam (c.params, "enabled"));
        s.pushes->pushTrackList();
        s.pushes->pushTransportState();
        return result;
    }

    // Neither routing handler pushes here; the pushes are passed along to the shared routing
    // functions, which also form the answer.
    juce::var setOutputRouting (S& s, const C& c)   { return setTrackOutputRouting (c.params, *s.engine, *s.pushes); }
    juce::var setInputRouting (S& s, const C& c)    { return setTrackInputRouting (c.params, *s.engine, *s.pushes); }

    juce::var reorder (S& s, const C& c)
    {
        return withTrackList (s, s.engine->reorderTrack (trackIdOf (c), readIntParam (c.params, "newIndex", 0)));
    }

    // Takes the wanted order as an array of ids and answers the full track list, not a success
    // flag. The page can therefore compare the resulting order with the one it asked for.
    juce::var reorderBatch (S& s, const C& c)
    {
        const auto ids = json::isObject (c.params) ? c.params["trackIds"] : juce::var();

        // A missing "trackIds", or one that is not an array, leaves the order untouched, yet the
        // list is still pushed and answered. An empty array does reach the engine, as an empty
        // list.
        if (const auto* array = ids.getArray())
        {
            // Ids may arrive as numbers or as text, so each is turned into text first: [3,
            // "trk-a"] becomes "3", "trk-a".
            juce::StringArray list;
            for (const auto& id : *array)
                list.add (json::textOf (id));

            s.engine->reorderTracks (list);
        }

        s.pushes->pushTrackList();
        return s.engine->getTracksVar();
    }

    // Every answer of the family travels as a snapshot, but a deletion's.
    constexpr Traits listed = answersBySnapshot;

    // A handler is reachable only through its row, so a new method needs one here. tracks.delete,
    // whose handler closes editors, is the one row with waitsForEditorCall and the one without the
    // snapshot trait.
    const MethodRow trackMethodRows[] {
        { "tracks.getAll",                getAll,                onMessageThread, listed | fromMidiEditorWindow | fromMidiToolWindow | fromPluginWindow },
        { "tracks.getById",               getById,               onMessageThread, listed },
        { "tracks.create",                create,                onMessageThread, listed | passive },
        { "tracks.delete",                remove,                onMessageThread, waitsForEditorCall },
        { "tracks.setName",               setName,               onMessageThread, listed },
        { "tracks.setMute",               setMute,               onMessageThread, listed },
        { "tracks.setSolo",               setSolo,               onMessageThread, listed },
        { "tracks.setAutomationTrim",     setAutomationTrim,     onMessageThread, listed },
        { "tracks.setSoloSafe",           setSoloSafe,           onMessageThread, listed },
        { "tracks.setPanLink",            setPanLink,            onMessageThread, listed },
        { "tracks.setArm",                setArm,                onMessageThread, listed },
        { "tracks.setGain",               setGain,               onMessageThread, listed },
        { "tracks.setAutomationMode",     setAutomationMode,     onMessageThread, listed },
        { "tracks.setPan",                setPan,                onMessageThread, listed },
        { "tracks.setColor",              setColor,              onMessageThread, listed },
        { "tracks.setRealTimeProperties", setRealTimeProperties, onMessageThread, listed },
        { "tracks.setInputMonitor",       setInputMonitor,       onMessageThread, listed },
        { "tracks.setOutputRouting",      setOutputRouting,      onMessageThread, listed },
        { "tracks.setInputRouting",       setInputRouting,       onMessageThread, listed },
        { "tracks.reorder",               reorder,               onMessageThread, listed },
        { "tracks.reorderBatch",          reorderBatch,          onMessageThread, listed | fromRequestFile },
    };
} // namespace

const CommandFamilyTable& tracksFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::tracks, .prefixes = { { "tracks.", answersBySnapshot } },
                                             .unknownGroup = "tracks", .parts = { trackMethodRows } };
    return family;
}

// Runs a track method for a caller that holds the engine, pushes and hooks but no full set of
// services. Only those three are filled in, which suffices because the track handlers use nothing
// else from the services; a handler that starts using another one must have it set here too.
juce::var dispatchTrackCommand (const juce::String& method, const juce::var& params,
                                EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    CommandServices services { .engine = &engine, .pushes = &pushes, .hooks = hooks };
    const juce::String noOrigin;
    return dispatchWithinFamily (tracksFamily(), services, { method, params, noOrigin });
}

// Shared ending for deletions, run after the engine has done its part. Every hook is optional, and
// a failed deletion still refreshes the lists: for id "7" that was not deleted, no sends are
// removed, the pushes go out, and the answer is {"success": false, "trackId": "7"}.
juce::var finishTrackDeletion (const juce::String& trackId, bool deleted,
                               StatePushes& pushes, const SessionCommandHooks& hooks)
{
    // Must come before the send list push below, or the page would be sent a list still holding
    // sends to the deleted track.
    if (deleted && hooks.deleteSendsToTrack != nullptr)
        hooks.deleteSendsToTrack (trackId);

    if (hooks.pushSendList != nullptr)
        hooks.pushSendList();

    pushes.pushTrackList();

    if (hooks.pushRegionList != nullptr)
        hooks.pushRegionList();

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", deleted);
    result->setProperty ("trackId", trackId);
    return juce::var (result);
}

} // namespace ostrevane::bridge
