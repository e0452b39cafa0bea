#pragma once

#include "bridge/StatePushes.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{

/** A position given as a ticks key and a millis key: the ticks value (missing reads as
    0), except that exactly 0 ticks with more than 0 millis means millis / 1000 seconds
    converted to ticks through the tempo map. */
double readNumberParam (const juce::var& params, const char* ticksKey, const char* millisKey, const engine::EngineManager&);

/** Every "transport." method: the engine operation, the "transportState" push and the
    answer (the state, an error, or the unknown-method text). Message thread only. */
juce::var dispatchTransportCommand (const juce::String& method, const juce::var& params,
                                    engine::EngineManager&, StatePushes&, const SessionCommandHooks&);

} // namespace ostrevane::bridge
