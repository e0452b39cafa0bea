#pragma once

#include "bridge/StatePushes.h"

namespace ostrevane::bridge
{

/** The routing operations of the "tracks." family: set the track's output or input
    routing from params "routing", push the track list (and, for an input, the transport
    state, whose monitoring follows it) and answer the engine's result. Message thread
    only. */
juce::var setTrackOutputRouting (const juce::var& params, engine::EngineManager&, StatePushes&);
juce::var setTrackInputRouting (const juce::var& params, engine::EngineManager&, StatePushes&);

} // namespace ostrevane::bridge
