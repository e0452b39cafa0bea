/*
 * Checks that a filter frequency is capped at 0.49 of the sample rate and otherwise left alone.
 */
#include "processors/FilterLimits.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::processors;

TEST (FilterLimits, OnlyFrequenciesNearHalfTheRateAreLowered)
{
    struct Row { float frequency; double rate; float expected; };
    // 0.49 * 32000 is 15680, so 20000 is lowered to that; 0.49 * 40900 is 20041, so there it just
    // passes.
    for (auto [frequency, rate, expected] : { Row { 20000.0f, 44100.0, 20000.0f }, { 20000.0f, 48000.0, 20000.0f },
                                              { 20000.0f, 40900.0, 20000.0f }, { 20000.0f, 32000.0, 15680.0f },
                                              { 20000.0f, 22050.0, 10804.5f }, { 5000.0f, 22050.0, 5000.0f } })
        EXPECT_FLOAT_EQ (limitBelowNyquist (frequency, rate), expected) << frequency << " at " << rate;
}
