#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostrevane::dsp
{

/** A hard-knee peak compressor per channel, the arithmetic of juce::dsp::Compressor
    (its ballistics envelope and gain law, value for value) written out inline: the
    compressor and the designer's compressor module spent much of their time in the
    two calls a sample that juce's class makes. */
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
        float y = envelope[(size_t) channel];
        const float t = threshold, inverse = thresholdInverse, e = exponent, a = attack, r = release;

        for (int i = 0; i < n; ++i)
        {
            const float x = samples[i];
            const float level = std::abs (x);
            y = level + (level > y ? a : r) * (y - level);
            const float gain = y < t ? 1.0f : std::pow (y * inverse, e);
            samples[i] = gain * x;
        }

        envelope[(size_t) channel] = y;
    }

private:
    float coefficient (float timeMs) const noexcept
    {
        return timeMs < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / timeMs);
    }

    double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / 44100.0;
    float threshold = 1.0f, thresholdInverse = 1.0f, exponent = 0.0f, attack = 0.0f, release = 0.0f;
    std::vector<float> envelope = std::vector<float> (2, 0.0f);
};

} // namespace ostrevane::dsp
