/*
 * Finds a displayable name for an insert that could not be loaded by searching its saved
 * description.
 */
#include "processors/UnavailableInsertPlugin.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "te/Identifiers.h"

namespace ostrevane::processors
{

juce::var UnavailableInsertPlugin::getSavedInsert() const
{
    const auto saved = state[te::IDs::ovUnavailableSavedInsert];
    // Text is parsed as JSON; a value of another kind is returned as it stands.
    return saved.isString() ? json::parse (saved.toString()).value : saved;
}

juce::var UnavailableInsertPlugin::getSavedIdentity() const
{
    const auto saved = getSavedInsert();
    return json::isObject (saved["identity"]) ? saved["identity"] : saved;
}

juce::String UnavailableInsertPlugin::getName() const
{
    const auto identity = getSavedIdentity();

    // The first non-empty text wins, so an empty pluginName falls through to pluginType.
    for (auto* key : { "pluginName", "pluginType" })
        if (const auto text = json::textOf (identity[key]); text.isNotEmpty())
            return text;

    return xmlTypeName;
}

} // namespace ostrevane::processors
