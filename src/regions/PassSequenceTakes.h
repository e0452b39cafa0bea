#pragma once

#include "regions/MidiTakes.h"
#include "te/TimeTypes.h"

namespace te
{
class TempoSequence;
}

namespace ostrevane::regions
{

/** A pass of the engine's MIDI recording (time stamps in seconds after `zero`) as the
    take {startTicks, endTicks} with positions in ticks after startTicks.

    The answer is exactly what importing the sequence into an engine note list at
    `zero` and reading the list back with takeFromNoteList (clip start startTicks, no
    offset) gives: the same values, notes ordered by start then pitch and controllers by
    position, ties in the order played. It is made without the list, whose objects
    cost more than the whole merge of a live loop pass. */
Take takeFromPassSequence (const juce::MidiMessageSequence&, const te::TempoSequence&, te::TimePosition zero,
                           double startTicks, double endTicks);

} // namespace ostrevane::regions
