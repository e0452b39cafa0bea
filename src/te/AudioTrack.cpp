#include "te/AudioTrack.h"

namespace te
{

AudioTrack::AudioTrack (Edit& e, const juce::ValueTree& v) : ClipTrack (e, v)
{
}

AudioTrack::~AudioTrack() = default;

Track* AudioTrack::getDestinationTrack() const
{
    return output.getDestinationTrack();
}

} // namespace te
