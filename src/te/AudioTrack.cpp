#include "te/AudioTrack.h"

namespace te
{

AudioTrack::AudioTrack (Edit& e, const juce::ValueTree& v) : ClipTrack (e, v)
{
}

AudioTrack::~AudioTrack() = default;

VolumeAndPanPlugin* AudioTrack::getVolumePlugin() noexcept
{
    for (int i = pluginList.size(); --i >= 0;)
        if (auto* volume = dynamic_cast<VolumeAndPanPlugin*> (pluginList[i]))
            return volume;

    return nullptr;
}

LevelMeterPlugin* AudioTrack::getLevelMeterPlugin() noexcept
{
    for (auto* p : pluginList)
        if (auto* meter = dynamic_cast<LevelMeterPlugin*> (p))
            return meter;

    return nullptr;
}

Track* AudioTrack::getDestinationTrack() const
{
    return output.getDestinationTrack();
}

} // namespace te
