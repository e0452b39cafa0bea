#pragma once

#include "bridge/StatePushes.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{

/** Every "tracks." method: reads its params, runs the engine manager's operation,
    pushes the changed lists (after the operation, before the answer, whether or not the
    track was found) and forms the answer. Message thread only. */
juce::var dispatchTrackCommand (const juce::String& method, const juce::var& params,
                                EngineManager&, StatePushes&, const SessionCommandHooks&);

} // namespace ostrevane::bridge
