/*
 * Supplies what this clip adds to AudioClipBase: a debug check of the node type and a fixed
 * default colour.
 */
#include "te/WaveAudioClip.h"

#include "te/Identifiers.h"

namespace te
{

WaveAudioClip::WaveAudioClip (const juce::ValueTree& v, TempoSequence& tempo, ClipTrack* track)
    : AudioClipBase (v, tempo, track)
{
    jassert (v.hasType (IDs::AUDIOCLIP));
}

juce::Colour WaveAudioClip::getDefaultColour() const
{
    return juce::Colour (0xff4a90d9);
}

} // namespace te
