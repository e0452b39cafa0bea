#include "engine/EngineErrors.h"

namespace ostrevane::engine
{

juce::var makeEngineError (const juce::String& code, const juce::String& message)
{
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("code", code);
    inner->setProperty ("message", message);

    auto* outer = new juce::DynamicObject();
    outer->setProperty ("error", juce::var (inner));
    return juce::var (outer);
}

} // namespace ostrevane::engine
