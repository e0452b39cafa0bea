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

    // Adding and taking away 1.5 * 2^52 leaves a double of magnitude below 2^51 rounded
    // to a whole number, halfway cases to even: the sum keeps no bits below the units.
    // (A call to nearbyint per sample costs more than the rest of the loop.)
    constexpr double toWhole = 6755399441055744.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const auto x = (double) source[i] * steps;          // exact
        const auto q = x != x ? 0.0 : (std::clamp (x, lowest, highest) + toWhole) - toWhole;
        dest[i] = (int) ((std::int64_t) q * shift);
    }
}

bool writeFloatChannelsRounded (juce::AudioFormatWriter& writer, const float* const* channels,
                                int numChannels, int numSamples, std::vector<int>& scratch)
{
    if (numSamples <= 0)
        return true;

    if (writer.isFloatingPoint())
        return writer.writeFromFloatArrays (channels, numChannels, numSamples);

    scratch.resize ((size_t) numSamples * (size_t) numChannels);
    std::vector<const int*> ints ((size_t) numChannels + 1, nullptr);   // null-terminated

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* dest = scratch.data() + (size_t) ch * (size_t) numSamples;
        toRoundedIntegerSamples (channels[ch], dest, numSamples, writer.getBitsPerSample());
        ints[(size_t) ch] = dest;
    }

    return writer.write (ints.data(), numSamples);
}

} // namespace te
