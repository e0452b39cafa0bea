#pragma once

#include "processors/effects/PowerLanes.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ostrevane::processors::dsp
{

/** A hard-knee peak compressor per channel, the arithmetic of juce::dsp::Compressor
    written out inline: its ballistics envelope value for value, its gain law with a
    power computed four samples at a time (within 2e-7 of the library's, relative). The
    compressor and the designer's compressor module spent much of their time in the two
    calls a sample that juce's class makes, and then in the power alone. */
class PeakCompressor
{
public:
    /** Off the audio thread. */
    void prepare (double sampleRate, int numChannels)
    {
        expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;
        envelope.assign ((size_t) juce::jmax (1, numChannels), 0.0f);
    }

    void reset() noexcept                   { std::fill (envelope.begin(), envelope.end(), 0.0f); }

    /** Threshold in dB, ratio ≥ 1, attack and release in milliseconds (0 is instant). */
    void set (float thresholdDb, float ratio, float attackMs, float releaseMs) noexcept
    {
        threshold = juce::Decibels::decibelsToGain (thresholdDb, -200.0f);
        thresholdInverse = 1.0f / threshold;
        exponent = 1.0f / ratio - 1.0f;
        attack = coefficient (attackMs);
        release = coefficient (releaseMs);
    }

    /** One channel's samples in place (a channel below the prepared count). */
    void process (int channel, float* samples, int n) noexcept
    {
        float* const channels[] = { samples };
        float* y[] = { &envelope[(size_t) channel] };
        processChannels<1> (channels, y, n);
    }

    /** Two channels in place, each with its own envelope (channels 0 and 1): the same
        values as two process() calls, with the two envelopes' recursions side by side. */
    void processPair (float* left, float* right, int n) noexcept
    {
        jassert (envelope.size() >= 2);
        float* const channels[] = { left, right };
        float* y[] = { &envelope[0], &envelope[1] };
        processChannels<2> (channels, y, n);
    }

private:
    /** Per stretch: first the envelopes, the only serial part, then the gain law four
        samples at a time (the law's power within 2e-7 of std::pow, see PowerLanes). */
    template <int numChannels>
    void processChannels (float* const* channels, float* const* envelopes, int n) noexcept
    {
        constexpr int stretch = 128;
        const float t = threshold, inverse = thresholdInverse, a = attack, r = release;
        const PowerLanes power (exponent);
        float y[numChannels];
        std::array<std::array<float, stretch>, numChannels> followed;

        for (int c = 0; c < numChannels; ++c)
            y[c] = *envelopes[c];

        for (int start = 0; start < n; start += stretch)
        {
            const int m = std::min (stretch, n - start);

            for (int i = 0; i < m; ++i)
            {
                for (int c = 0; c < numChannels; ++c)
                {
                    const float level = std::abs (channels[c][start + i]);
                    y[c] = level + (level > y[c] ? a : r) * (y[c] - level);
                    followed[(size_t) c][(size_t) i] = y[c];
                }
            }

            // A ratio of 1 raises to the power 0: a gain of 1 everywhere.
            if (exponent == 0.0f)
                continue;

            for (int c = 0; c < numChannels; ++c)
                applyGainLaw (power, followed[(size_t) c].data(), channels[c] + start, m, t, inverse);
        }

        for (int c = 0; c < numChannels; ++c)
            *envelopes[c] = y[c];
    }

    /** x × (y < t ? 1 : (y × inverse)^e) for each sample x and its envelope y. */
    static void applyGainLaw (const PowerLanes& power, const float* y, float* x, int n, float t, float inverse) noexcept
    {
        int i = 0;

        for (; i + 4 <= n; i += 4)
        {
            const Lanes4 level = loadLanes (y + i);
            const IntLanes4 below = level < t;

            if (! anyLane (~below))
                continue;

            // Lanes below the threshold raise 1 (their gain is 1 anyway), so that only
            // the lanes in use decide whether the fast form holds.
            const Lanes4 one = broadcastLanes (1.0f);
            const Lanes4 gain = below ? one : power.apply (below ? one : level * inverse);
            storeLanes (x + i, gain * loadLanes (x + i));
        }

        for (; i < n; ++i)
            if (! (y[i] < t))
                x[i] *= std::pow (y[i] * inverse, power.exponent());
    }

    float coefficient (float timeMs) const noexcept
    {
        return timeMs < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / timeMs);
    }

    double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / 44100.0;
    float threshold = 1.0f, thresholdInverse = 1.0f, exponent = 0.0f, attack = 0.0f, release = 0.0f;
    std::vector<float> envelope = std::vector<float> (2, 0.0f);
};

} // namespace ostrevane::processors::dsp
