#pragma once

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

} // namespace te
