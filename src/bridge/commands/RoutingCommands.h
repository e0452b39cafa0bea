#pragma once

#include "bridge/StatePushes.h"

#include <optional>

namespace ostrevane::bridge
{

/** The routing and track-order methods of the "tracks." family
    ("tracks.setOutputRouting", "tracks.setInputRouting", "tracks.reorder",
    "tracks.reorderBatch"); nothing for any other method, which the track
    sub-dispatcher then takes. Message thread only. */
std::optional<juce::var> dispatchRoutingCommand (const juce::String& method, const juce::var& params,
                                                 EngineManager&, StatePushes&);

} // namespace ostrevane::bridge
