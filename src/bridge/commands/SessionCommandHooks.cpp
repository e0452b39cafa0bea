#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{
namespace
{
    const juce::var* find (const juce::var& params, const char* key)
    {
        if (auto* object = params.getDynamicObject())
            return object->getProperties().getVarPointer (key);

        return nullptr;
    }
}

juce::String readTextParam (const juce::var& params, const char* key, const juce::String& fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? value->toString() : fallback;
}

bool readBoolParam (const juce::var& params, const char* key, bool fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? static_cast<bool> (*value) : fallback;
}

int readIntParam (const juce::var& params, const char* key, int fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? static_cast<int> (*value) : fallback;
}

double readDoubleParam (const juce::var& params, const char* key, double fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? static_cast<double> (*value) : fallback;
}

} // namespace ostrevane::bridge
