#pragma once

#include "te/AudioClipBase.h"

namespace te
{

/** An `AUDIOCLIP`: a clip playing one audio file. */
class WaveAudioClip final : public AudioClipBase
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<WaveAudioClip>;

    WaveAudioClip (const juce::ValueTree&, TempoSequence&, ClipTrack* owner);

    juce::Colour getDefaultColour() const override;
};

} // namespace te
