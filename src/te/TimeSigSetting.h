#pragma once

#include "te/TimeTypes.h"

#include <juce_data_structures/juce_data_structures.h>

namespace te
{

class TempoSequence;

/** One `TIMESIG` node: the time signature from its start beat until the next one. */
class TimeSigSetting
{
public:
    TimeSigSetting (TempoSequence&, const juce::ValueTree&);

    TempoSequence& getSequence() const noexcept     { return sequence; }

    BeatPosition getStartBeat() const;
    TimePosition getStartTime() const;
    void setStartBeat (BeatPosition);

    /** "n/d", e.g. "7/8". */
    juce::String getStringTimeSig() const;

    /** Sets both from "n/d". Text that is not a numerator of 1..256 over a power-of-two
        denominator of 1..64 changes nothing and returns false. */
    bool setStringTimeSig (const juce::String&);

    juce::ValueTree state;
    juce::CachedValue<int> numerator, denominator;

private:
    TempoSequence& sequence;

    JUCE_DECLARE_NON_COPYABLE (TimeSigSetting)
};

} // namespace te
