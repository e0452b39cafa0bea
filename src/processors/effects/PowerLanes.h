#pragma once

#include "processors/effects/VectorLanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrevane::dsp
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
        eLanes = broadcastLanes (e);
        eHighLanes = broadcastLanes (eHigh);
        eLowLanes = broadcastLanes (eLow);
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

        // The constants are whole vectors: scalars would be broadcast again on every use.
        const IntLanes4 upper = m > splat (1.41421356f);
        m = upper ? m * splat (0.5f) : m;
        k -= upper;

        // ln m = 2u + 2u³ (1/3 + u²/5 + u⁴/7 + u⁶/9 + u⁸/11), |u| ≤ 0.1716.
        const Lanes4 one = splat (1.0f);
        const Lanes4 u = (m - one) / (m + one);
        const Lanes4 u2 = u * u;
        Lanes4 series = splat (1.0f / 11.0f);
        series = series * u2 + splat (1.0f / 9.0f);
        series = series * u2 + splat (1.0f / 7.0f);
        series = series * u2 + splat (1.0f / 5.0f);
        series = series * u2 + splat (1.0f / 3.0f);
        const Lanes4 twoU = u * splat (2.0f);
        const Lanes4 log2m = (twoU + twoU * u2 * series) * splat (1.44269504f);

        const Lanes4 whole = __builtin_convertvector (k, Lanes4);
        const Lanes4 zHigh = whole * eHighLanes;                    // exact
        const Lanes4 zLow = whole * eLowLanes + log2m * eLanes;
        const Lanes4 z = zHigh + zLow;

        // The nearest integer through the 1.5 × 2^23 rounding trick; its bits hold n.
        const Lanes4 magic = splat (12582912.0f);
        const Lanes4 shifted = z + magic;
        const Lanes4 n = shifted - magic;
        const Lanes4 f = (zHigh - n) + zLow;
        const IntLanes4 ni = (IntLanes4) shifted - (IntLanes4) magic;

        // 2^f = Σ (f ln 2)^j / j!, j ≤ 7.
        Lanes4 p = splat (1.5252734e-05f);
        p = p * f + splat (1.5403530e-04f);
        p = p * f + splat (1.3333558e-03f);
        p = p * f + splat (9.6181291e-03f);
        p = p * f + splat (5.5504109e-02f);
        p = p * f + splat (2.4022651e-01f);
        p = p * f + splat (6.9314718e-01f);
        p = p * f + one;

        return (Lanes4) ((IntLanes4) p + (ni << 23));
    }

    float exponent() const noexcept         { return e; }

private:
    static constexpr Lanes4 splat (float x) noexcept     { return Lanes4 { x, x, x, x }; }

    float e, eHigh = 0.0f, eLow = 0.0f;
    Lanes4 eLanes, eHighLanes, eLowLanes;
    bool usable = false;
};

} // namespace ostrevane::dsp
