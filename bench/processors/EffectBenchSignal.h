#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <random>

namespace ostrevane::bench
{

/** Pink-ish noise (a one-pole tilt of white noise), stereo, the same every run: the
    signal every effect benchmark, built-in or hosted, processes. */
inline juce::AudioBuffer<float> effectBenchNoise (int length)
{
    std::mt19937 random (3);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    juce::AudioBuffer<float> b (2, length);
    for (int ch = 0; ch < 2; ++ch)
    {
        float state = 0.0f;
        for (int i = 0; i < length; ++i)
        {
            state = 0.97f * state + 0.1f * uniform (random);
            b.setSample (ch, i, state + 0.05f * uniform (random));
        }
    }
    return b;
}

} // namespace ostrevane::bench
