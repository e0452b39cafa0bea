#pragma once

#include "bridge/StatePushes.h"
#include "bridge/commands/SessionCommandHooks.h"

#include <functional>

namespace ostrevane::bridge
{

/** Every "buses." method: reads its params, runs the engine manager's operation,
    pushes the lists that changed and forms the answer. "buses.delete" and
    "buses.rename" act on any track with the id, bus or not. Message thread only. */
juce::var dispatchBusCommand (const juce::String& method, const juce::var& params,
                              engine::EngineManager&, StatePushes&, const SessionCommandHooks&);

/** "mix.setPanDepth": sets the session pan law depth ("depthDb", default -3 dB) and,
    when accepted, lets the sends re-apply their pans. */
juce::var dispatchPanDepthCommand (const juce::var& params, engine::EngineManager&,
                                   const std::function<void()>& reapplySendPans = {});

/** A number as a standard output stream writes it with the classic locale: at most
    six significant digits, no trailing zeros ("-5", "-4.51"). */
juce::String formatRefusedNumber (double);

} // namespace ostrevane::bridge
