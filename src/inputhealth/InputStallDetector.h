#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::inputhealth
{

/** Tells when an open, started input device has stopped delivering audio: its sample
    count has not moved for stallMs. Pure: the caller gives the time and the count. */
class InputStallDetector
{
public:
    static constexpr double stallMs = 2000.0;

    /** True once per stall: when the count has stood still for stallMs while the
        device ran. A device that is not running, or a count that moved, starts over. */
    bool check (double nowMs, juce::int64 samples, bool deviceRunning) noexcept
    {
        if (! deviceRunning || ! seen || samples != lastSamples)
        {
            seen = deviceRunning;
            lastSamples = samples;
            lastMoveMs = nowMs;
            reported = false;
            return false;
        }

        if (reported || nowMs - lastMoveMs < stallMs)
            return false;

        reported = true;
        return true;
    }

    /** Forgets the last reading (after a reopen, the new device starts its own watch). */
    void reset() noexcept    { seen = false; reported = false; }

private:
    bool seen = false, reported = false;
    juce::int64 lastSamples = 0;
    double lastMoveMs = 0.0;
};

} // namespace ostrevane::inputhealth
