#pragma once

#include "bridge/CommandServices.h"
#include "bridge/MethodRegistry.h"

/** The synchronous dispatcher: walks the chain of families and lets the first that
    takes a method answer it. Runs on the message thread, or on a lane's thread for the
    lane rows. */
namespace ostrevane::bridge
{

/** The answer of the first family that takes the method: its row's handler, else the
    family's fallback, else its unknown-method text; a family that continues when
    unanswered passes the method on. Past the last family: "error: unknown method: ". */
juce::var dispatchThroughChain (CommandServices&, const CommandCall&);

/** The answer of one family as if it had taken the method (the families' own entry
    points, and tests). */
juce::var dispatchWithinFamily (const CommandFamilyTable&, CommandServices&, const CommandCall&);

/** The row of a long command the request names, with its condition met; else null. */
const MethodRow* findLongCommandRow (const juce::String& method, const juce::var& params);

} // namespace ostrevane::bridge
