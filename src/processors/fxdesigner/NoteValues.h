#pragma once

#include <cmath>

namespace ostrevane::processors
{

/** Note values in quarter notes, by index: the tempo-synchronised times of the delay,
    the LFO effects and the designer's blocks. */
inline constexpr double noteValueBeats[16] = { 0.25, 0.5, 1.0, 2.0, 4.0, 0.375, 0.75, 1.5, 3.0,
                                               1.0 / 6.0, 1.0 / 3.0, 2.0 / 3.0, 4.0 / 3.0, 0.125, 8.0, 16.0 };

/** A parameter value as a note-value index: nearest integer (halves to even), 0..15. */
inline int noteValueIndex (double value) noexcept
{
    if (! (value == value))
        return 0;

    const auto rounded = std::nearbyint (value);
    return rounded < 0.0 ? 0 : (rounded > 15.0 ? 15 : (int) rounded);
}

/** The beats of a note-value parameter value. */
inline double beatsOfNoteValue (double value) noexcept
{
    return noteValueBeats[noteValueIndex (value)];
}

} // namespace ostrevane::processors
