#pragma once

#include "te/MidiMessageArray.h"

#include <juce_core/juce_core.h>
#include <algorithm>
#include <cmath>

namespace te
{

/** Seconds on the clock live MIDI is stamped with as it arrives (JUCE's monotonic
    high-resolution counter, the one its MIDI inputs use). Any thread, never blocks. */
inline double midiArrivalClockSeconds() noexcept
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

/** When the device block being processed began, so that live MIDI can be played at the
    frame matching its arrival rather than all at the block's first frame.

    A message heard in this block arrived while the previous block was being processed;
    it is placed as far into this block as it arrived into the previous period. Live MIDI
    is thereby one period late but keeps its own spacing: a run of notes played evenly
    is heard evenly, whatever the block size. Messages older than that go to frame 0,
    later ones (arriving while this block is under way) to the last frame.
*/
struct MidiBlockTiming
{
    double blockStartSeconds = 0.0;     // on midiArrivalClockSeconds()'s clock; 0 = not known
    double sampleRate = 0.0;
    int numFrames = 0;

    bool isKnown() const noexcept       { return blockStartSeconds > 0.0 && sampleRate > 0.0 && numFrames > 0; }

    /** The frame of this block for a message that arrived at `arrivalSeconds`; 0 when
        the block's time is not known. */
    int frameFor (double arrivalSeconds) const noexcept
    {
        if (! isKnown())
            return 0;

        const auto periodStart = blockStartSeconds - numFrames / sampleRate;
        // A hair added so a time that lands exactly on a frame is not floored to the one before.
        const auto frame = std::floor ((arrivalSeconds - periodStart) * sampleRate + 1.0e-6);

        if (! (frame > 0.0))    // also a time stamp that is not a number
            return 0;

        return (int) std::min (frame, (double) (numFrames - 1));
    }
};

/** The audio thread's timing of the device block under way: the device callback sets it
    before the inputs are drained, and MidiInputDevice::drainForBlock() places the
    messages of each input by it. A thread that never set it has none (all at frame 0).
    Plain thread-local values: setting and reading never allocate, lock or wait. */
void setCurrentMidiBlockTiming (const MidiBlockTiming&) noexcept;
MidiBlockTiming getCurrentMidiBlockTiming() noexcept;

/** One part of a device block being captured into a take (a block is cut in parts at a
    loop wrap or where the count-in ends): calls `add (message, editSample)` for every
    message of the block's input (stamped in seconds from the block's start) that falls
    in the part, at `partEditSample` plus its frame within the part. The first part
    captured of a block also takes the messages before it, at its first sample, so that
    nothing played during a count-in part is lost. Messages are in time order. */
template <typename Add>
void forEachMessageOfPart (const MidiMessageArray& messages, double sampleRate, int partOffset, int partLength,
                           juce::int64 partEditSample, bool firstPartCaptured, Add&& add) noexcept
{
    const auto partEnd = partOffset + partLength;

    for (const auto& m : messages)
    {
        const auto frame = (int) std::lround (m.timeStamp * sampleRate);

        if (frame >= partEnd)
            break;

        if (frame < partOffset && ! firstPartCaptured)
            continue;   // an earlier part's

        add (m, partEditSample + std::max (0, frame - partOffset));
    }
}

} // namespace te
