#pragma once

#include <juce_core/juce_core.h>

namespace te { class TempoSequence; }

/** Positions and durations cross the bridge as ticks (960 per quarter note) or as
    milliseconds. A request names a position by a pair of keys, a ticks key and a millis
    key ("startTicks" and "startMillis", "fadeInTicks" and "fadeInMs"); these readers
    decide which of the two counts and convert through the current edit's tempo
    sequence. `tempo` is null when no edit is open.

    The readers never fail: a missing key or params that are not an object take the
    defaults below. Values are read with juce::var's own conversion to double (numbers as
    they are, booleans 1 and 0, a text by its leading number, anything else 0).
    Message thread only, like the edit they read. */
namespace ostrevane::bridge
{

inline constexpr double ticksPerQuarterNote = 960.0;

/** Seconds to ticks through the tempo sequence: the beat position of that time × 960.
    0 without an edit. */
double secondsToTicks (const te::TempoSequence* tempo, double seconds);

/** Ticks to seconds: the time of beat ticks / 960. 0 without an edit. */
double ticksToSeconds (const te::TempoSequence* tempo, double ticks);

/** A position in ticks. The ticks value wins unless it is exactly 0 (or missing) and the
    millis value is above 0; then millis / 1000 seconds are converted to ticks. */
double readNumberParam (const juce::var& params, const juce::Identifier& ticksKey,
                        const juce::Identifier& millisKey, const te::TempoSequence* tempo);

/** A position in ticks, or a negative number when neither key is given. A missing or
    negative ticks value with a millis value of 0 or more converts the millis. */
double readOptionalNumberParam (const juce::var& params, const juce::Identifier& ticksKey,
                                const juce::Identifier& millisKey, const te::TempoSequence* tempo);

/** A time or duration in milliseconds. A present ticks key (any value, null included)
    is converted through the tempo sections (negative values come back unchanged, 0 when
    no edit is open); otherwise the millis value, or `fallback` when it is missing too. */
double readMillisParam (const juce::var& params, const juce::Identifier& ticksKey,
                        const juce::Identifier& millisKey, const te::TempoSequence* tempo,
                        double fallback);

} // namespace ostrevane::bridge
