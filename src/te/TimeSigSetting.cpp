/*
 * Wraps one time signature node, with numerator and denominator bound to its properties, so
 * assigning them edits the tree and triggers the sequence's rebuild.
 */
#include "te/TimeSigSetting.h"

#include "te/Identifiers.h"
#include "te/TempoSequence.h"

namespace te
{

TimeSigSetting::TimeSigSetting (TempoSequence& s, const juce::ValueTree& v) : state (v), sequence (s)
{
    jassert (state.hasType (IDs::TIMESIG));
    // An absent property reads as 4, and writes go through the sequence's undo manager.
    numerator.referTo (state, IDs::numerator, s.getUndoManager(), 4);
    denominator.referTo (state, IDs::denominator, s.getUndoManager(), 4);
}

BeatPosition TimeSigSetting::getStartBeat() const
{
    return BeatPosition::fromBeats ((double) state.getProperty (IDs::startBeat, 0.0));
}

TimePosition TimeSigSetting::getStartTime() const
{
    return sequence.toTime (getStartBeat());
}

void TimeSigSetting::setStartBeat (BeatPosition b)
{
    state.setProperty (IDs::startBeat, std::max (0.0, b.inBeats()), sequence.getUndoManager());
}

juce::String TimeSigSetting::getStringTimeSig() const
{
    return juce::String (numerator.get()) + "/" + juce::String (denominator.get());
}

bool TimeSigSetting::setStringTimeSig (const juce::String& text)
{
    const auto trimmed = text.trim();
    const auto slash = trimmed.indexOfChar ('/');

    if (slash <= 0)
        return false;

    const auto numText = trimmed.substring (0, slash).trim();
    const auto denText = trimmed.substring (slash + 1).trim();

    // The length limits keep getIntValue() far from overflow; they also refuse padded text such as
    // "0007/8".
    if (! numText.containsOnly ("0123456789") || ! denText.containsOnly ("0123456789")
        || numText.length() > 3 || denText.length() > 2)
        return false;

    const auto n = numText.getIntValue(), d = denText.getIntValue();

    // An empty denominator, as in "3/", passes the digit test, reads as 0 and is refused here.
    if (n < 1 || n > 256 || d < 1 || d > 64 || ! juce::isPowerOfTwo (d))
        return false;

    // Each changed value notifies separately, so going from 4/4 to 7/8 passes briefly through 7/4.
    numerator = n;
    denominator = d;
    return true;
}

} // namespace te
