#include "bridge/commands/MarkerCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandChain.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "bridge/commands/TransportCommands.h"

namespace ostrevane::bridge
{

juce::var dispatchMarkerCommand (const juce::String& method, const juce::var& params,
                                 MarkerList& markers, EngineManager& engine, StatePushes& pushes)
{
    if (method == "markers.getAll")
        return markers.getAll();

    if (method == "markers.add")
    {
        const auto id = readTextParam (params, "markerId");
        const auto ticks = readNumberParam (params, "positionTicks", "positionMillis", engine);
        const auto result = markers.add (readTextParam (params, "name"), ticks, id);
        pushes.pushMarkerList();
        return result;
    }

    if (method == "markers.update")
    {
        // A copy: the request's params belong to the caller.
        juce::var changes;

        if (auto* object = params.getDynamicObject())
        {
            changes = juce::var (object->clone().get());

            if (! object->hasProperty ("positionTicks") && object->hasProperty ("positionMillis"))
                changes.getDynamicObject()->setProperty ("positionTicks", readNumberParam (params, "positionTicks", "positionMillis", engine));
        }

        const auto result = markers.update (readTextParam (params, "markerId"), changes);
        pushes.pushMarkerList();
        return makeNotFoundResult (result, "Marker");
    }

    if (method == "markers.delete")
    {
        const auto id = readTextParam (params, "markerId");

        if (! markers.remove (id))
            return makeBridgeError ("NOT_FOUND", "Marker not found");

        pushes.pushMarkerList();

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("markerId", id);
        return juce::var (result);
    }

    return unknownMethodText (CommandFamily::markers, method);
}

} // namespace ostrevane::bridge
