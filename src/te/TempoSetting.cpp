/*
 * Reads and writes one tempo node without caching its values. Setters change the tree, and the
 * owning TempoSequence reacts through its listener; setBpm() goes through the sequence because
 * clips may have to move too.
 */
#include "te/TempoSetting.h"

#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <cmath>

namespace te
{

TempoSetting::TempoSetting (TempoSequence& s, const juce::ValueTree& v) : state (v), sequence (s)
{
    jassert (state.hasType (IDs::TEMPO));
}

BeatPosition TempoSetting::getStartBeat() const
{
    return BeatPosition::fromBeats ((double) state.getProperty (IDs::startBeat, 0.0));
}

TimePosition TempoSetting::getStartTime() const
{
    // The first tempo also governs everything before its start beat, so it reports time 0 even if
    // its node starts at beat 4.
    if (sequence.getTempo (0) == this)
        return {};

    return sequence.toTime (getStartBeat());
}

double TempoSetting::getBpm() const
{
    const auto bpm = (double) state.getProperty (IDs::bpm, 120.0);
    return std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
}

float TempoSetting::getCurve() const
{
    return (float) state.getProperty (IDs::curve, 0.0f);
}

void TempoSetting::setBpm (double bpm, RemapPositions remap)
{
    if (! std::isfinite (bpm))
        return;

    bpm = std::clamp (bpm, 20.0, 300.0);

    // An unchanged tempo stops here, sparing the walk over the clips.
    if ((double) state.getProperty (IDs::bpm) != bpm || ! state.hasProperty (IDs::bpm))
        sequence.setBpmOf (*this, bpm, remap);
}

void TempoSetting::setCurve (float curve)
{
    state.setProperty (IDs::curve, curve, sequence.getUndoManager());
}

void TempoSetting::setStartBeat (BeatPosition b)
{
    state.setProperty (IDs::startBeat, std::max (0.0, b.inBeats()), sequence.getUndoManager());
}

} // namespace te
