#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane
{

/** A new error object {"error": {"code": code, "message": message}}, the answer every
    refused request gives; the bridge's own errors and the services below it share it. */
inline juce::var makeErrorObject (const juce::String& code, const juce::String& message)
{
    auto* error = new juce::DynamicObject();
    error->setProperty ("code", code);
    error->setProperty ("message", message);

    auto* result = new juce::DynamicObject();
    result->setProperty ("error", juce::var (error));
    return juce::var (result);
}

} // namespace ostrevane
