/*
 * Serves the marker requests of the page by reading and changing the session's marker list.
 * Positions may arrive in ticks or in milliseconds, and the engine converts the latter before the
 * list sees them. After a change the marker list is pushed, so the page's view follows the
 * session. The same rows serve the command chain and the direct dispatch function at the end.
 */
#include "bridge/commands/MarkerCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "bridge/commands/TransportCommands.h"

namespace ostrevane::bridge
{
using engine::EngineManager, engine::MarkerList;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var getAll (S& s, const C&)   { return s.markers->getAll(); }

    juce::var add (S& s, const C& c)
    {
        const auto id = readTextParam (c.params, "markerId");
        // The engine is passed along because turning milliseconds into ticks depends on it.
        const auto ticks = readNumberParam (c.params, "positionTicks", "positionMillis", *s.engine);
        const auto result = s.markers->add (readTextParam (c.params, "name"), ticks, id);
        s.pushes->pushMarkerList();
        return result;
    }

    juce::var update (S& s, const C& c)
    {
        // A copy: the request's params belong to the caller.
        juce::var changes;

        if (auto* object = c.params.getDynamicObject())
        {
            // The var takes its own reference to the clone before the temporary pointer is
            // released, so the copy stays alive.
            changes = juce::var (object->clone().get());

            // Ticks win when both positions are given. With neither, no position is added, so a
            // request that only renames a marker does not move it.
            if (! object->hasProperty ("positionTicks") && object->hasProperty ("positionMillis"))
                changes.getDynamicObject()->setProperty ("positionTicks", readNumberParam (c.params, "positionTicks", "positionMillis", *s.engine));
        }

        // The push precedes the not-found answer, so it is also requested for an unknown id;
        // remove() returns before its push in that case.
        const auto result = s.markers->update (readTextParam (c.params, "markerId"), changes);
        s.pushes->pushMarkerList();
        return makeNotFoundResult (result, "Marker");
    }

    juce::var remove (S& s, const C& c)
    {
        const auto id = readTextParam (c.params, "markerId");

        if (! s.markers->remove (id))
            return makeBridgeError ("NOT_FOUND", "Marker not found");

        s.pushes->pushMarkerList();

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("markerId", id);
        return juce::var (result);
    }

    const MethodRow markerMethodRows[] {
        { "markers.getAll", getAll, onMessageThread, answersBySnapshot },
        { "markers.add",    add },
        { "markers.update", update },
        { "markers.delete", remove },
    };
} // namespace

const CommandFamilyTable& markersFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::markers, .prefixes = { { "markers." } },
                                             .unknownGroup = "markers", .parts = { markerMethodRows } };
    return family;
}

juce::var dispatchMarkerCommand (const juce::String& method, const juce::var& params,
                                 MarkerList& markers, EngineManager& engine, StatePushes& pushes)
{
    // Only the engine, the pushes and the markers are filled in. A marker row that starts using
    // another service must have it set here as well, or it will find the default value on this
    // path.
    CommandServices services { .engine = &engine, .pushes = &pushes, .markers = &markers };
    const juce::String noOrigin;
    return dispatchWithinFamily (markersFamily(), services, { method, params, noOrigin });
}

} // namespace ostrevane::bridge
