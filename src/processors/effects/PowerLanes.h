#pragma once

#include "processors/effects/VectorLanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrevane::processors::dsp
{

/** x^e for four x at once, for the gain laws of the dynamics processors: within 2e-7 of
    std::pow relative to the result (mostly equal, else an ulp or two apart), four lanes
    costing about what one library call costs.

    x = m × 2^k with m in [√½, √2); log2 m from the series of atanh ((m − 1) / (m + 1));
    e × k is split so that its large part is exact (e's upper 12 bits times an integer
    below 2^8); 2^z = 2^n × 2^f with n the nearest integer and f within about ±½, by its
    Taylor polynomial; 2^n goes straight into the exponent bits.

    It holds for x in [2^-100, 2^100] and |e| ≤ 1, where the result is a normal number;
    apply() hands any other lane (zero, infinity, NaN, a denormal, huge values) and any
    larger exponent to std::pow, so the special cases are the library's. */
class PowerLanes
{
public:
    explicit PowerLanes (float exponentToUse) noexcept : e (exponentToUse)
    {
        std::int32_t bits;
        std::memcpy (&bits, &e, sizeof bits);
        bits &= ~0xfff;
        std::memcpy (&eHigh, &bits, sizeof bits);
        eLow = e - eHigh;
        constants.e = broadcastLanes (e);
        constants.eHigh = broadcastLanes (eHigh);
        constants.eLow = broadcastLanes (eLow);
        usable = std::abs (e) <= 1.0f;
    }

    /** Each lane x^e (the library's value where the fast form does not hold). */
    Lanes4 apply (Lanes4 x) const noexcept
    {
        if (usable && ! anyLane (~inRange (x)))
            return approximate (x);

        Lanes4 result;
        for (int i = 0; i < 4; ++i)
            result[i] = std::pow (x[i], e);
        return result;
    }

    /** Lanes with x in [2^-100, 2^100] (positive, finite, normal). */
    static IntLanes4 inRange (Lanes4 x) noexcept
    {
        const IntLanes4 bits = (IntLanes4) x;
        return (bits >= (27 << 23)) & (bits < (227 << 23));
    }

    /** x^e for lanes inRange and |e| ≤ 1 only. */
    Lanes4 approximate (Lanes4 x) const noexcept
    {
        const IntLanes4 bits = (IntLanes4) x;
        IntLanes4 k = ((bits >> 23) & 0xff) - 127;
        Lanes4 m = (Lanes4) ((bits & 0x7fffff) | 0x3f800000);

        // The constants are whole vectors held by the object, read from memory: as
        // literals the compiler would broadcast each one again on every use.
        const auto& c = constants;
        const IntLanes4 upper = m > c.sqrt2;
        m = upper ? m * c.half : m;
        k -= upper;

        // ln m = 2u + 2u³ (1/3 + u²/5 + u⁴/7 + u⁶/9 + u⁸/11), |u| ≤ 0.1716.
        const Lanes4 u = (m - c.one) / (m + c.one);
        const Lanes4 u2 = u * u;
        Lanes4 series = c.series[0];
        series = series * u2 + c.series[1];
        series = series * u2 + c.series[2];
        series = series * u2 + c.series[3];
        series = series * u2 + c.series[4];
        const Lanes4 twoU = u * c.two;
        const Lanes4 log2m = (twoU + twoU * u2 * series) * c.log2e;

        const Lanes4 whole = __builtin_convertvector (k, Lanes4);
        const Lanes4 zHigh = whole * c.eHigh;                       // exact
        const Lanes4 zLow = whole * c.eLow + log2m * c.e;
        const Lanes4 z = zHigh + zLow;

        // The nearest integer through the 1.5 × 2^23 rounding trick; its bits hold n.
        const Lanes4 shifted = z + c.magic;
        const Lanes4 n = shifted - c.magic;
        const Lanes4 f = (zHigh - n) + zLow;
        const IntLanes4 ni = (IntLanes4) shifted - (IntLanes4) c.magic;

        // 2^f = Σ (f ln 2)^j / j!, j ≤ 7.
        Lanes4 p = c.taylor[0];
        p = p * f + c.taylor[1];
        p = p * f + c.taylor[2];
        p = p * f + c.taylor[3];
        p = p * f + c.taylor[4];
        p = p * f + c.taylor[5];
        p = p * f + c.taylor[6];
        p = p * f + c.one;

        return (Lanes4) ((IntLanes4) p + (ni << 23));
    }

    float exponent() const noexcept         { return e; }

private:
    struct Constants
    {
        Lanes4 sqrt2 = broadcastLanes (1.41421356f), half = broadcastLanes (0.5f), one = broadcastLanes (1.0f);
        Lanes4 series[5] { broadcastLanes (1.0f / 11.0f), broadcastLanes (1.0f / 9.0f), broadcastLanes (1.0f / 7.0f),
                           broadcastLanes (1.0f / 5.0f), broadcastLanes (1.0f / 3.0f) };
        Lanes4 two = broadcastLanes (2.0f), log2e = broadcastLanes (1.44269504f), magic = broadcastLanes (12582912.0f);
        Lanes4 taylor[7] { broadcastLanes (1.5252734e-05f), broadcastLanes (1.5403530e-04f), broadcastLanes (1.3333558e-03f),
                           broadcastLanes (9.6181291e-03f), broadcastLanes (5.5504109e-02f), broadcastLanes (2.4022651e-01f),
                           broadcastLanes (6.9314718e-01f) };
        Lanes4 e, eHigh, eLow;
    };

    float e, eHigh = 0.0f, eLow = 0.0f;
    Constants constants;
    bool usable = false;
};

} // namespace ostrevane::processors::dsp
