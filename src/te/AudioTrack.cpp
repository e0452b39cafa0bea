#include "te/AudioTrack.h"

#include <type_traits>
#include <typeinfo>

namespace te
{

AudioTrack::AudioTrack (Edit& e, const juce::ValueTree& v) : ClipTrack (e, v)
{
}

AudioTrack::~AudioTrack() = default;

namespace
{
    /** dynamic_cast, answered from the exact type for the fader and the meter that
        every track holds: the track list reads each fader on every push. */
    VolumeAndPanPlugin* asVolumePlugin (Plugin* p)
    {
        static_assert (! std::is_base_of_v<VolumeAndPanPlugin, LevelMeterPlugin>);

        if (p == nullptr)
            return nullptr;

        // The same type_info object is the same type; any other object goes the long way.
        const auto* type = &typeid (*p);

        if (type == &typeid (VolumeAndPanPlugin))
            return static_cast<VolumeAndPanPlugin*> (p);

        if (type == &typeid (LevelMeterPlugin))
            return nullptr;

        return dynamic_cast<VolumeAndPanPlugin*> (p);
    }
}

VolumeAndPanPlugin* AudioTrack::getVolumePlugin() noexcept
{
    for (int i = pluginList.size(); --i >= 0;)
        if (auto* volume = asVolumePlugin (pluginList[i]))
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
