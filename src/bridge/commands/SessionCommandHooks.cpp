/*
 * Reads command params by key with a fallback. The readers share one lookup, which tells a missing
 * key from a present one: a key that is there but holds null is converted, and does not give the
 * fallback.
 */
#include "bridge/commands/SessionCommandHooks.h"

#include "base/ValueReading.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrevane::bridge
{
namespace
{
    // The pointer leads into the params object itself, so it must be used before that object
    // changes or goes away.
    const juce::var* find (const juce::var& params, const char* key)
    {
        if (params.isArray())
            return nullptr;

        if (auto* object = params.getDynamicObject())
            return object->getProperties().getVarPointer (key);

        return nullptr;
    }
}

juce::String readTextParam (const juce::var& params, const char* key, const juce::String& fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? json::textOf (*value) : fallback;
}

bool readBoolParam (const juce::var& params, const char* key, bool fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? json::boolOf (*value) : fallback;
}

int readIntParam (const juce::var& params, const char* key, int fallback)
{
    const auto* value = find (params, key);

    if (value == nullptr)
        return fallback;

    // An object or array gives 0 here, not the fallback: with a fallback of -1, {"generation": []}
    // reads as 0.
    if (! json::isScalar (*value))
        return 0;

    // A number beyond int (1e999, 2^40) is clamped: converting it as it is would wrap or,
    // for a double, be undefined.
    if (value->isDouble() || value->isInt64())
    {
        const auto number = static_cast<double> (*value);

        if (std::isnan (number))
            return fallback;

        // Both limits of int are exact as doubles, so the cast stays in range: 2^40 gives
        // 2147483647, and 2.9 is cut to 2.
        return static_cast<int> (std::clamp (number, (double) std::numeric_limits<int>::min(),
                                                     (double) std::numeric_limits<int>::max()));
    }

    return static_cast<int> (*value);
}

double readDoubleParam (const juce::var& params, const char* key, double fallback)
{
    const auto* value = find (params, key);
    return value != nullptr ? json::doubleOf (*value) : fallback;
}

} // namespace ostrevane::bridge
