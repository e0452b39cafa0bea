/*
 * Checks and applies the page's storage changes to an in-memory map. Both parts of a request are
 * checked in full before the map is touched, so a refused request leaves the earlier entries
 * whole. The command handler turns away other windows first, then maps a refusal to a validation
 * error.
 */
#include "bridge/commands/LocalStorageMirror.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"

namespace ostrevane::bridge
{

namespace
{
    juce::DynamicObject* objectOf (const juce::var& params, const char* key)
    {
        const auto value = params.getProperty (key, {});
        // Arrays are ruled out explicitly, so a list counts as absent just as a missing key does.
        return json::isObject (value) && ! value.isArray() ? value.getDynamicObject() : nullptr;
    }

    bool allValues (juce::DynamicObject& object, bool nullAllowed)
    {
        // A JSON null is read as a void value, which is allowed only where it means removal.
        // Numbers and booleans are refused, not converted to text.
        for (auto& property : object.getProperties())
            if (! property.value.isString() && ! (nullAllowed && property.value.isVoid()))
                return false;

        return true;
    }
} // namespace

bool LocalStorageMirror::apply (const juce::var& params)
{
    auto* replace = objectOf (params, "replace");
    auto* set = objectOf (params, "set");

    if ((replace == nullptr && set == nullptr)
          || (replace != nullptr && ! allValues (*replace, false))
          || (set != nullptr && ! allValues (*set, true)))
        return false;

    if (replace != nullptr)
    {
        values.clear();

        for (auto& property : replace->getProperties())
            values[property.name.toString()] = property.value.toString();
    }

    // Runs on the already replaced map: "replace" {"a": "1"} with "set" {"a": null, "b": "2"}
    // leaves only "b".
    if (set != nullptr)
    {
        for (auto& property : set->getProperties())
        {
            if (property.value.isVoid())
                values.erase (property.name.toString());
            else
                values[property.name.toString()] = property.value.toString();
        }
    }

    return true;
}

juce::var LocalStorageMirror::handleCommand (const juce::var& params, const juce::String& origin)
{
    if (origin.isNotEmpty())
        return makeBridgeError ("UNSUPPORTED", "Only the main window mirrors its storage");

    if (! apply (params))
        return makeBridgeError ("VALIDATION", "replace or set must be an object of strings");

    return true;
}

} // namespace ostrevane::bridge
