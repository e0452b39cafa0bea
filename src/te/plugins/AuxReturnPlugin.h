#pragma once

#include "te/plugins/Plugin.h"

namespace te
{

/** "auxreturn": adds the sum of aux bus `busNum` at its place in the chain.

    The graph sums every send of the bus first, then calls applyFromBus() with the bus
    buffer at the return's place in the chain instead of applyToBuffer(). A disabled
    return adds nothing.
*/
class AuxReturnPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AuxReturnPlugin>;

    explicit AuxReturnPlugin (PluginCreationInfo);
    ~AuxReturnPlugin() override;

    static const char* xmlTypeName;
    static juce::ValueTree create (int busNumber = 0);

    juce::String getName() const override;
    juce::String getPluginType() override                   { return xmlTypeName; }
    bool canBeAddedToClip() override                        { return false; }
    bool canBeAddedToRack() override                        { return false; }

    int getBusNumber() const;
    void setBusNumber (int);

    /** Leaves the audio as it is. */
    void applyToBuffer (const PluginRenderContext&) override {}

    /** Audio thread: adds the same samples of `busBuffer` into the context's samples
        of destBuffer. */
    void applyFromBus (const PluginRenderContext&, const juce::AudioBuffer<float>& busBuffer) noexcept;

private:
    JUCE_DECLARE_NON_COPYABLE (AuxReturnPlugin)
};

} // namespace te
