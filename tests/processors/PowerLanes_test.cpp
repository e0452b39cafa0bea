/*
 * Compares the four-lane power with std::pow, one float at a time. The first test feeds random
 * bases under a fixed set of exponents and keeps the largest relative error. The second puts
 * awkward values beside ordinary ones and demands identical floats from all four lanes, so one
 * special lane also decides how its neighbours are computed.
 */
#include "processors/effects/PowerLanes.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

// The gain laws' power, four lanes at a time: within 2e-7 of std::pow (relative) over
// the whole range it claims, and the library's own values wherever it does not claim
// one (special values in any lane, exponents beyond ±1).

using ostrevane::processors::dsp::Lanes4;
using ostrevane::processors::dsp::PowerLanes;

namespace
{
    Lanes4 applied (const PowerLanes& power, float a, float b, float c, float d)
    {
        return power.apply (Lanes4 { a, b, c, d });
    }

    bool sameFloat (float a, float b)
    {
        // NaN never equals itself, so two NaNs are matched by kind, whatever their payload.
        // Everything else is compared by bits, which tells 0.0 from -0.0 where == would not.
        return (std::isnan (a) && std::isnan (b)) || std::memcmp (&a, &b, sizeof a) == 0;
    }
}

TEST (PowerLanes, StaysWithinTwoTenMillionthsOfTheLibraryOverItsRange)
{
    const float exponents[] { -1.0f, -0.95f, -0.75f, -2.0f / 3.0f, -0.5f, -0.25f, -0.05f, -1.0e-6f, 0.0f,
                              1.0e-6f, 0.1f, 0.5f, 0.9f, 1.0f };
    std::mt19937 random (5);
    // The upper end stays just under 100 because a base of 2^100 already belongs to the library's
    // side, as the second test's "from 2^100" case shows.
    std::uniform_real_distribution<float> octave (-100.0f, 99.999f);

    for (const float e : exponents)
    {
        SCOPED_TRACE (e);
        const PowerLanes power (e);
        double worst = 0.0;

        for (int i = 0; i < 50000; ++i)
        {
            Lanes4 x;
            for (int k = 0; k < 4; ++k)
                x[k] = std::exp2 (octave (random));

            // Around 1 as well, where log2 x is smallest.
            if (i % 4 == 0)
                x[0] = 1.0f + (float) (i % 1000 - 500) * 1.0e-5f;

            const Lanes4 y = power.apply (x);

            for (int k = 0; k < 4; ++k)
            {
                // With bases between 2^-100 and 2^100 and exponents within ±1 the result is a
                // positive normal float, so dividing by it is sound. The subtraction runs in
                // double and adds no float rounding of its own.
                const double expected = std::pow (x[k], e);
                worst = std::max (worst, std::abs (y[k] - expected) / expected);
            }
        }

        EXPECT_LE (worst, 2.0e-7);
    }
}

TEST (PowerLanes, LanesOutsideItsRangeTakeTheLibrarysValues)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();

    struct Case { const char* name; float e; Lanes4 x; };
    // Each row mixes its special value with ordinary bases. The largest float to the power -1 is
    // about 2.9e-39, so there the result is denormal although the base is not.
    const Case cases[] {
        { "zero and negative zero", -0.5f, { 0.0f, -0.0f, 2.0f, 3.0f } },
        { "infinity", -0.75f, { 1.5f, inf, 2.0f, 3.0f } },
        { "NaN", -0.75f, { 1.5f, 2.0f, nan, 3.0f } },
        { "NaN to the power 0", 0.0f, { nan, 2.0f, 1.0f, 3.0f } },
        { "a denormal", -0.3f, { 1.0e-40f, 2.0f, 1.0f, 3.0f } },
        { "a negative base", -0.5f, { -2.0f, 2.0f, 1.0f, 3.0f } },
        { "below 2^-100", -0.5f, { std::ldexp (1.0f, -110), 2.0f, 1.0f, 3.0f } },
        { "from 2^100", -0.5f, { 1.5f, 2.0f, 1.0f, std::ldexp (1.0f, 100) } },
        { "the largest float", -1.0f, { 1.5f, 2.0f, std::numeric_limits<float>::max(), 3.0f } },
        { "an exponent above 1", 3.5f, { 1.5f, 2.0f, 10.0f, 1000.0f } },
        { "an exponent below -1", -1.5f, { 1.5f, 2.0f, 10.0f, 1000.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const PowerLanes power (c.e);
        const Lanes4 y = applied (power, c.x[0], c.x[1], c.x[2], c.x[3]);

        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE (sameFloat (y[k], std::pow (c.x[k], c.e))) << "lane " << k << ": " << y[k] << " against " << std::pow (c.x[k], c.e);
    }
}
