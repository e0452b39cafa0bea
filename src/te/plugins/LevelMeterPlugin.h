/*
 * Declares a plugin that adds only a LevelMeasurer to the Plugin base, feeding it from
 * applyToBuffer() on the way through.
 */
#pragma once

#include "te/plugins/LevelMeasurer.h"
#include "te/plugins/Plugin.h"

namespace te
{

/** "level": a meter tap; audio passes through unchanged. */
class LevelMeterPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<LevelMeterPlugin>;

    explicit LevelMeterPlugin (PluginCreationInfo);
    ~LevelMeterPlugin() override;

    static const char* xmlTypeName;
    static juce::ValueTree create();

    juce::String getName() const override                   { return "Level Meter"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    bool canBeAddedToClip() override                        { return false; }
    bool canBeAddedToRack() override                        { return false; }

    // Readers attach their own LevelMeasurer::Client here. The slot storage is shared with them,
    // so a client may outlive this plugin and then simply reads silence once its last level is
    // taken.
    LevelMeasurer measurer;

    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void applyToBuffer (const PluginRenderContext&) override;

private:
    JUCE_DECLARE_NON_COPYABLE (LevelMeterPlugin)
};

} // namespace te
