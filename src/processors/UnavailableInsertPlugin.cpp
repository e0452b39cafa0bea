#include "processors/UnavailableInsertPlugin.h"

#include "base/JsonReader.h"
#include "engine/ProgramIdentifiers.h"

namespace ostrevane
{

juce::var UnavailableInsertPlugin::getSavedInsert() const
{
    const auto saved = state[ids::ovUnavailableSavedInsert];
    return saved.isString() ? json::parse (saved.toString()).value : saved;
}

juce::var UnavailableInsertPlugin::getSavedIdentity() const
{
    const auto saved = getSavedInsert();
    return saved["identity"].isObject() ? saved["identity"] : saved;
}

juce::String UnavailableInsertPlugin::getName() const
{
    const auto identity = getSavedIdentity();

    for (auto* key : { "pluginName", "pluginType" })
        if (const auto text = identity[key].toString(); text.isNotEmpty())
            return text;

    return xmlTypeName;
}

} // namespace ostrevane
