/*
 * Mixes the buffer of one aux bus into a plug-in chain's buffer at unity gain. The bus number
 * lives in the state tree and the getter limits it on each read, so a tree holding -1 counts as
 * bus 0.
 */
#include "te/plugins/AuxReturnPlugin.h"

#include "te/Identifiers.h"

namespace te
{

const char* AuxReturnPlugin::xmlTypeName = "auxreturn";

juce::ValueTree AuxReturnPlugin::create (int busNumber)
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, xmlTypeName, nullptr);
    v.setProperty (IDs::busNum, busNumber, nullptr);
    return v;
}

AuxReturnPlugin::AuxReturnPlugin (PluginCreationInfo info) : Plugin (info)
{
}

AuxReturnPlugin::~AuxReturnPlugin()
{
    notifyListenersOfDeletion();
}

juce::String AuxReturnPlugin::getName() const
{
    // Buses count from 0 in the state and from 1 on display: bus 0 shows as "Return 1".
    return "Return " + juce::String (getBusNumber() + 1);
}

int AuxReturnPlugin::getBusNumber() const           { return std::max (0, static_cast<int> (state[IDs::busNum])); }
void AuxReturnPlugin::setBusNumber (int bus)        { state.setProperty (IDs::busNum, std::max (0, bus), nullptr); }

void AuxReturnPlugin::applyFromBus (const PluginRenderContext& rc, const juce::AudioBuffer<float>& bus) noexcept
{
    if (rc.destBuffer == nullptr || rc.bufferNumSamples <= 0 || ! isEnabled())
        return;

    auto& dest = *rc.destBuffer;
    // Channels past the second get nothing. A mono chain gives 1 here, and the bus's second side
    // is added further down, unscaled.
    const auto numChannels = std::min ({ 2, dest.getNumChannels(), bus.getNumChannels() });

    for (int ch = 0; ch < numChannels; ++ch)
        dest.addFrom (ch, rc.bufferStartSample, bus, ch, rc.bufferStartSample, rc.bufferNumSamples);

    // A mono chain takes both sides of the bus.
    if (dest.getNumChannels() == 1 && bus.getNumChannels() >= 2)
        dest.addFrom (0, rc.bufferStartSample, bus, 1, rc.bufferStartSample, rc.bufferNumSamples);
}

} // namespace te
