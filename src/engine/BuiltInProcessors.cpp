#include "engine/BuiltInProcessors.h"

#include "base/JsonReader.h"
#include "engine/ProgramIdentifiers.h"

namespace ostrevane
{

OstrevaneChannelPan::OstrevaneChannelPan (te::PluginCreationInfo info)
    : OstrevaneProcessor (info, xmlTypeName, false)
{
    panL = addParam ("panL", "Pan L", { -1.0f, 1.0f }, -1.0f);
    panR = addParam ("panR", "Pan R", { -1.0f, 1.0f }, 1.0f);
    depth = addParam ("depth", "Pan Depth", { -6.0f, -2.5f }, -3.0f);
    trackMute = addParam ("trackMute", "Mute", { 0.0f, 1.0f, 1.0f }, 0.0f);
}

juce::var UnavailableInsertPlugin::getSavedInsert() const
{
    // Text is parsed as JSON; a value of any other type, void included, is returned as it stands.
    const auto saved = state[ids::ovUnavailableSavedInsert];
    return saved.isString() ? json::parse (saved.toString()).value : saved;
}

} // namespace ostrevane
