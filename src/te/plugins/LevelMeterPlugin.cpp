/*
 * Passes each block to the measurer without altering it, and only while the plugin is enabled.
 * Levels are cleared on both initialise and deinitialise, so readings do not carry over between
 * runs.
 */
#include "te/plugins/LevelMeterPlugin.h"

#include "te/Identifiers.h"

namespace te
{

const char* LevelMeterPlugin::xmlTypeName = "level";

juce::ValueTree LevelMeterPlugin::create()
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, xmlTypeName, nullptr);
    return v;
}

LevelMeterPlugin::LevelMeterPlugin (PluginCreationInfo info) : Plugin (info)
{
}

LevelMeterPlugin::~LevelMeterPlugin()
{
    // Plugin's destructor makes this call too, but by then the measurer is already destroyed.
    notifyListenersOfDeletion();
}

void LevelMeterPlugin::initialise (const PluginInitialisationInfo&)
{
    measurer.clear();
}

void LevelMeterPlugin::deinitialise()
{
    measurer.clear();
}

void LevelMeterPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    if (rc.destBuffer != nullptr && isEnabled())
        measurer.processBuffer (*rc.destBuffer, rc.bufferStartSample, rc.bufferNumSamples);
}

} // namespace te
