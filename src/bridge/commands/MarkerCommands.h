#pragma once

#include "bridge/StatePushes.h"

namespace ostrevane::bridge
{

/** Every "markers." method on the session's marker list, with the "markerList" push.
    Message thread only. */
juce::var dispatchMarkerCommand (const juce::String& method, const juce::var& params,
                                 engine::MarkerList&, engine::EngineManager&, StatePushes&);

} // namespace ostrevane::bridge
