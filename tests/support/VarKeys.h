#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::test
{

/** The property names of a JSON object, in its order; none for anything else. */
inline juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

/** The same names joined by commas, to compare with one text ("a,b,c"). */
inline juce::String joinedKeysOf (const juce::var& object)
{
    return keysOf (object).joinIntoString (",");
}

} // namespace ostrevane::test
