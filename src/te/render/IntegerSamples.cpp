#include "te/render/IntegerSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace te
{

void toRoundedIntegerSamples (const float* source, int* dest, int numSamples, int bitsPerSample) noexcept
{
    const auto bits = std::clamp (bitsPerSample, 8, 32);
    const auto steps = std::ldexp (1.0, bits - 1);          // steps from 0 to full scale
    const auto lowest = -steps, highest = steps - 1.0;
    const auto shift = (std::int64_t) 1 << (32 - bits);

    for (int i = 0; i < numSamples; ++i)
    {
        const auto x = (double) source[i];                  // exact, and so is the scaling
        const auto q = std::isnan (x) ? 0.0 : std::clamp (std::nearbyint (x * steps), lowest, highest);
        dest[i] = (int) ((std::int64_t) q * shift);
    }
}

} // namespace te
