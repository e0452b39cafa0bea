#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** The bridge's error object, {"error": {"code", "message"}}, for engine operations
    whose refusals travel to the page unchanged. */
juce::var makeEngineError (const juce::String& code, const juce::String& message);

} // namespace ostrevane::engine
