/*
 * Changes a track's routing in the engine, then pushes the new state to the page. The engine call
 * comes first so that the pushed list shows its effect, and the push follows whatever the result
 * was.
 */
#include "bridge/commands/RoutingCommands.h"

#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{
using engine::EngineManager;

namespace
{
    // Hands the value on unconverted; params that are not an object give void.
    juce::var routingParam (const juce::var& params)
    {
        const auto* object = params.getDynamicObject();
        return object != nullptr ? object->getProperty ("routing") : juce::var();
    }
} // namespace

juce::var setTrackOutputRouting (const juce::var& params, EngineManager& engine, StatePushes& pushes)
{
    const auto result = engine.setTrackOutputRouting (readTextParam (params, "trackId"), routingParam (params));
    pushes.pushTrackList();
    return result;
}

juce::var setTrackInputRouting (const juce::var& params, EngineManager& engine, StatePushes& pushes)
{
    const auto result = engine.setTrackInputRouting (readTextParam (params, "trackId"), routingParam (params));
    pushes.pushTrackList();
    pushes.pushTransportState();
    return result;
}

} // namespace ostrevane::bridge
