/*
 * Feeds single floats through toRoundedIntegerSamples and checks the resulting int at depths of 8,
 * 16, 24 and 32 bits. The result is expected left-justified in 32 bits, so each check splits it
 * into a whole step and the bits beneath that step.
 */
#include "te/render/IntegerSamples.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
using te::toRoundedIntegerSamples;

// Each float as the integer the writer is given, and the step of the file's depth it
// ends up as: nearest step, halfway to even, clipped at full scale.
TEST (IntegerSamplesTest, RoundsToTheNearestStepAndClips)
{
    // Both are exact powers of two, so scaling by them only changes the exponent: 2.5f * lsb24 is
    // a true tie, not a value near one.
    const auto lsb24 = 1.0f / 8388608.0f, lsb16 = 1.0f / 32768.0f;

    // `step` counts units of the file's depth, from -2^(bits - 1) to 2^(bits - 1) - 1, not the raw
    // int.
    struct Case { const char* name; float value; int bits; int step; };
    // Full scale is lopsided: at 24 bits 1.0 scales to 8388608, one past the top step, and clips
    // to 8388607, while -1.0 fits exactly. At 8 bits, -0.3 * 128 = -38.4 gives -38.
    const Case cases[] {
        { "zero",                      0.0f,                    24, 0 },
        { "on the grid",               1234.0f * lsb24,         24, 1234 },
        { "on the grid, negative",     -1234.0f * lsb24,        24, -1234 },
        { "just under a step",         0.75f * lsb24,           24, 1 },
        { "just over a step",          0.25f * lsb24,           24, 0 },
        { "negative, just under",      -0.75f * lsb24,          24, -1 },
        { "negative, just over",       -0.25f * lsb24,          24, 0 },
        { "halfway, to even below",    2.5f * lsb24,            24, 2 },
        { "halfway, to even above",    3.5f * lsb24,            24, 4 },
        { "halfway, negative",         -2.5f * lsb24,           24, -2 },
        { "just below full scale",     1.0f - lsb24 / 4.0f,     24, 8388607 },
        { "full scale",                1.0f,                    24, 8388607 },
        { "over full scale",           3.0f,                    24, 8388607 },
        { "negative full scale",       -1.0f,                   24, -8388608 },
        { "under negative full scale", -3.0f,                   24, -8388608 },
        { "infinity",                  std::numeric_limits<float>::infinity(), 24, 8388607 },
        { "NaN",                       std::numeric_limits<float>::quiet_NaN(), 24, 0 },
        { "16-bit, rounds up",         100.6f * lsb16,          16, 101 },
        { "16-bit, full scale",        1.0f,                    16, 32767 },
        { "16-bit, negative full",     -1.0f,                   16, -32768 },
        { "8-bit",                     -0.3f,                   8,  -38 },
        { "32-bit",                    0.5f,                    32, 1073741824 },
        { "32-bit, full scale",        1.0f,                    32, 2147483647 },
    };

    // Division truncates toward zero, so the quotient alone would miss absent rounding: a quarter
    // step at 24 bits left as 64 gives 64 / 256 = 0, but its remainder of 64 fails.
    for (auto& c : cases)
    {
        // The starting 12345 matches no case, so an output left unwritten fails too.
        SCOPED_TRACE (c.name);
        int out = 12345;
        toRoundedIntegerSamples (&c.value, &out, 1, c.bits);
        const auto shift = 32 - c.bits;
        EXPECT_EQ (out / (1 << shift), c.step);
        EXPECT_EQ (out % (1 << shift), 0);      // nothing left below the file's depth
    }
}

} // namespace
