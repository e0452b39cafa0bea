/*
 * Builds the engine's error objects by passing code and message to makeErrorObject.
 */
#include "engine/EngineErrors.h"

#include "base/ErrorObject.h"

namespace ostrevane::engine
{

juce::var makeEngineError (const juce::String& code, const juce::String& message)
{
    return makeErrorObject (code, message);
}

} // namespace ostrevane::engine
