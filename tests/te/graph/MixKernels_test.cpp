// The graph's own sum loops must give the bits JUCE's vector operations give, so that
// a sum made through them and one made through AudioBuffer never differ.

#include "te/graph/MixKernels.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace
{

std::vector<float> samples (int num, unsigned seed)
{
    juce::Random r ((juce::int64) seed);
    std::vector<float> v ((size_t) num);

    for (auto& x : v)
        x = (r.nextFloat() * 2.0f - 1.0f) * (r.nextBool() ? 1.0f : 1.0e-3f);

    return v;
}

TEST (MixKernels, GiveTheBitsOfJucesVectorOperations)
{
    // Lengths around the vector widths, start offsets that leave the data unaligned, and
    // gains from unity to tiny and negative.
    for (const int num : { 0, 1, 3, 7, 8, 9, 15, 16, 17, 33, 1000, 4096 })
        for (const int offset : { 0, 1, 3 })
            for (const float gain : { 1.0f, 0.5f, -0.3f, 0.70710678f, 1.0e-20f })
            {
                SCOPED_TRACE (testing::Message() << "num " << num << " offset " << offset << " gain " << gain);
                const auto src = samples (num + 3, (unsigned) num * 7u + (unsigned) offset);
                const auto start = samples (num + 3, (unsigned) num * 13u + 1u);

                auto check = [&] (auto&& ours, auto&& juces)
                {
                    auto a = start, b = start;
                    ours (a.data() + offset, src.data() + offset);
                    juces (b.data() + offset, src.data() + offset);
                    EXPECT_EQ (std::memcmp (a.data(), b.data(), a.size() * sizeof (float)), 0);
                };

                check ([&] (float* d, const float* s) { te::mix::add (d, s, num); },
                       [&] (float* d, const float* s) { juce::FloatVectorOperations::add (d, s, num); });
                check ([&] (float* d, const float* s) { te::mix::addScaled (d, s, gain, num); },
                       [&] (float* d, const float* s) { juce::FloatVectorOperations::addWithMultiply (d, s, gain, num); });
                check ([&] (float* d, const float* s) { te::mix::copyScaled (d, s, gain, num); },
                       [&] (float* d, const float* s) { juce::FloatVectorOperations::copyWithMultiply (d, s, gain, num); });
                check ([&] (float* d, const float* s) { te::mix::copy (d, s, num); },
                       [&] (float* d, const float* s) { juce::FloatVectorOperations::copy (d, s, num); });
            }
}

} // namespace
