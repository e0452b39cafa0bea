#include "bridge/commands/RoutingCommands.h"

#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{

std::optional<juce::var> dispatchRoutingCommand (const juce::String& method, const juce::var& params,
                                                 EngineManager& engine, StatePushes& pushes)
{
    const auto routingParam = [&params]
    {
        const auto* object = params.getDynamicObject();
        return object != nullptr ? object->getProperty ("routing") : juce::var();
    };

    if (method == "tracks.setOutputRouting")
    {
        const auto result = engine.setTrackOutputRouting (readTextParam (params, "trackId"), routingParam());
        pushes.pushTrackList();
        return result;
    }

    if (method == "tracks.setInputRouting")
    {
        const auto result = engine.setTrackInputRouting (readTextParam (params, "trackId"), routingParam());
        pushes.pushTrackList();
        pushes.pushTransportState();
        return result;
    }

    if (method == "tracks.reorder")
    {
        const auto result = engine.reorderTrack (readTextParam (params, "trackId"), readIntParam (params, "newIndex", 0));
        pushes.pushTrackList();
        return result;
    }

    if (method == "tracks.reorderBatch")
    {
        const auto ids = params.isObject() ? params["trackIds"] : juce::var();

        if (const auto* array = ids.getArray())
        {
            juce::StringArray list;
            for (const auto& id : *array)
                list.add (id.toString());

            engine.reorderTracks (list);
        }

        pushes.pushTrackList();
        return engine.getTracksVar();
    }

    return std::nullopt;
}

} // namespace ostrevane::bridge
