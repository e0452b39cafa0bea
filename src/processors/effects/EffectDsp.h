#pragma once

#include "processors/FilterLimits.h"
#include "processors/effects/VectorLanes.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ostrevane::processors::dsp
{

// Every filter design of the effects goes through the processors' one Nyquist limit.
using ostrevane::processors::limitBelowNyquist;

/** 10^(dB / 20) in single precision, exactly 0 at -100 dB and below. */
inline float gainFromDecibels (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;
}

/** One-pole coefficient exp(-1 / (ms × 0.001 × fs)). */
inline float timeCoefficient (float ms, float sampleRate) noexcept
{
    return std::exp (-1.0f / (ms * 0.001f * sampleRate));
}

//==============================================================================
/** How long a parameter that scales, mixes or moves the signal takes to reach a new
    value: short enough to follow a hand on a knob, long enough that a jump of the
    knob is no click. Filter frequencies and thresholds glide a little longer. */
constexpr double gainRampSeconds = 0.02;
constexpr double glideRampSeconds = 0.05;

/** A parameter's value as the audio hears it: a linear ramp per sample towards the
    value the parameter holds now, rounded at its corners by a 4 ms one-pole, so that
    neither a jump of the knob nor the start and end of its ramp is heard as a click.
    The value lands exactly on the target once the ramp has ended and the rounding has
    closed to a millionth. It advances per sample whatever the block sizes, so a render
    is the same at any block size. */
class SmoothedParameter
{
public:
    void prepare (double sampleRate, double rampSeconds, float value) noexcept
    {
        ramp.reset (sampleRate, rampSeconds);
        ramp.setCurrentAndTargetValue (value);
        smoothed = value;
        rounding = (float) std::exp (-1.0 / (0.004 * sampleRate));
    }

    /** Sets the target at the start of a call; `snap` (the first call after a
        preparation) starts at it instead of ramping from the previous value. */
    void follow (float target, bool snap) noexcept
    {
        if (snap)
        {
            ramp.setCurrentAndTargetValue (target);
            smoothed = target;
        }
        else
        {
            ramp.setTargetValue (target);
        }
    }

    float next() noexcept
    {
        if (! isMoving())
            return smoothed;

        const float r = ramp.getNextValue();
        smoothed = r + rounding * (smoothed - r);

        if (! ramp.isSmoothing() && std::abs (smoothed - r) <= 1.0e-6f * std::max (1.0f, std::abs (r)))
            smoothed = r;

        return smoothed;
    }

    float current() const noexcept          { return smoothed; }
    float target() const noexcept           { return ramp.getTargetValue(); }
    bool isMoving() const noexcept          { return ramp.isSmoothing() || smoothed != ramp.getTargetValue(); }

    /** The next n values, one a sample. */
    void fill (float* out, int n) noexcept
    {
        if (! isMoving())
        {
            std::fill (out, out + n, smoothed);
            return;
        }

        for (int i = 0; i < n; ++i)
            out[i] = next();
    }

private:
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> ramp;
    float smoothed = 0.0f, rounding = 0.0f;
};

/** Blends the processed buffer with its dry copy, out = (1 - m) × dry + m × out, with
    m the mix's next value at every sample (the first `numChannels` channels, n samples). */
inline void blendWithDry (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& dry, int numChannels, int n,
                          SmoothedParameter& mix) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const float m = mix.next();

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* wet = buffer.getWritePointer (ch);
            wet[i] = (1.0f - m) * dry.getSample (ch, i) + m * wet[i];
        }
    }
}

/** A juce::dsp::Gain stage over the first `numChannels` channels of `n` samples, with
    the same result as its process(): a still gain multiplies by one value, and a still
    unity gain leaves the samples as they are (x × 1 is x). */
inline void applyGainStage (juce::dsp::Gain<float>& stage, float* const* channels, int numChannels, int n) noexcept
{
    if (stage.isSmoothing())
    {
        juce::dsp::AudioBlock<float> block (channels, (size_t) numChannels, (size_t) n);
        stage.process (juce::dsp::ProcessContextReplacing<float> (block));
        return;
    }

    const float g = stage.getGainLinear();

    if (g != 1.0f)
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (channels[ch], g, n);
}

//==============================================================================
/** Normalised biquad coefficients (a0 = 1). A first-order design has b2 = a2 = 0. */
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    /** From {b0, b1, b2, a0, a1, a2}. */
    static Biquad fromArray (const std::array<float, 6>& c) noexcept
    {
        const float n = 1.0f / c[3];
        return { c[0] * n, c[1] * n, c[2] * n, c[4] * n, c[5] * n };
    }

    /** From a first-order {b0, b1, a0, a1}. */
    static Biquad fromArray (const std::array<float, 4>& c) noexcept
    {
        const float n = 1.0f / c[2];
        return { c[0] * n, c[1] * n, 0.0f, c[3] * n, 0.0f };
    }

    bool operator== (const Biquad& o) const noexcept
    {
        return b0 == o.b0 && b1 == o.b1 && b2 == o.b2 && a1 == o.a1 && a2 == o.a2;
    }
};

using Designs = juce::dsp::IIR::ArrayCoefficients<float>;

/** The state of one channel's biquad (transposed direct form II). */
struct BiquadState
{
    float s1 = 0.0f, s2 = 0.0f;

    void reset() noexcept     { s1 = s2 = 0.0f; }
    bool isAtRest() const noexcept     { return s1 == 0.0f && s2 == 0.0f; }

    float processSample (const Biquad& c, float x) noexcept
    {
        const float y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }

    /** In place; states within ±1e-8 are flushed to 0 afterwards, keeping denormals out. */
    void process (const Biquad& coefficients, float* samples, int n) noexcept
    {
        // Locals: the samples could alias the coefficients and states for the compiler,
        // which would reload them on every sample.
        const Biquad c = coefficients;
        BiquadState s = *this;

        for (int i = 0; i < n; ++i)
            samples[i] = s.processSample (c, samples[i]);

        *this = s;
        flush();
    }

    void flush() noexcept
    {
        if (std::abs (s1) < 1.0e-8f) s1 = 0.0f;
        if (std::abs (s2) < 1.0e-8f) s2 = 0.0f;
    }
};

/** Up to 16 biquad sections in series over one channel (`right` and `r` null) or two,
    all in one pass over the samples. Each section's recursion waits on its previous
    output, so sections and channels side by side overlap in the processor instead of
    running one after the other; every value is the one that section by section, channel
    by channel gives, and the states are flushed at the end as BiquadState::process does. */
inline void processBiquadSections (const Biquad* const* coefficients, BiquadState* const* left, BiquadState* const* right,
                                   size_t count, float* l, float* r, int n) noexcept
{
    constexpr size_t maxSections = 16;
    jassert (count <= maxSections);
    count = std::min (count, maxSections);

    std::array<Biquad, maxSections> c;
    std::array<BiquadState, maxSections> a, b;

    for (size_t k = 0; k < count; ++k)
    {
        c[k] = *coefficients[k];
        a[k] = *left[k];
        if (r != nullptr)
            b[k] = *right[k];
    }

    if (r != nullptr)
    {
        for (int i = 0; i < n; ++i)
        {
            float x = l[i], y = r[i];

            for (size_t k = 0; k < count; ++k)
            {
                x = a[k].processSample (c[k], x);
                y = b[k].processSample (c[k], y);
            }

            l[i] = x;
            r[i] = y;
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            float x = l[i];

            for (size_t k = 0; k < count; ++k)
                x = a[k].processSample (c[k], x);

            l[i] = x;
        }
    }

    for (size_t k = 0; k < count; ++k)
    {
        a[k].flush();
        *left[k] = a[k];

        if (r != nullptr)
        {
            b[k].flush();
            *right[k] = b[k];
        }
    }
}

/** The second-order Butterworth (Q 1/√2) high- and low-pass designs at f, kept below Nyquist. */
inline Biquad butterworthHighPass (double fs, float f) noexcept
{
    return Biquad::fromArray (Designs::makeHighPass (fs, limitBelowNyquist (f, fs), 0.70710678f));
}

inline Biquad butterworthLowPass (double fs, float f) noexcept
{
    return Biquad::fromArray (Designs::makeLowPass (fs, limitBelowNyquist (f, fs), 0.70710678f));
}

//==============================================================================
/** The two-pole topology-preserving state-variable low-pass (resonance 1/√2). */
struct TptLowPass
{
    float g = 0.0f, h = 1.0f, s1 = 0.0f, s2 = 0.0f;
    static constexpr float r2 = 1.41421356f;

    void reset() noexcept     { s1 = s2 = 0.0f; }

    void setCutoff (float fc, double fs) noexcept
    {
        g = (float) std::tan (juce::MathConstants<double>::pi * limitBelowNyquist (fc, fs) / fs);
        h = 1.0f / (1.0f + r2 * g + g * g);
    }

    float processSample (float x) noexcept
    {
        const float hp = h * (x - (r2 + g) * s1 - s2);
        const float bp = g * hp + s1;
        s1 = g * hp + bp;
        const float lp = g * bp + s2;
        s2 = g * bp + lp;
        return lp;
    }
};

//==============================================================================
/** A one-channel delay memory: write one sample per tick, read any delay of at least
    one sample (the previous write) with linear interpolation. Sized off the audio
    thread; reads never allocate. */
class RingDelay
{
public:
    void prepare (int maximumDelaySamples)
    {
        buffer.assign ((size_t) juce::jmax (2, maximumDelaySamples + 2), 0.0f);
        writeIndex = 0;
    }

    void clear() noexcept                    { std::fill (buffer.begin(), buffer.end(), 0.0f); writeIndex = 0; }

    /** The sample written `delay` ticks ago (delay ≥ 1, fractions interpolate). */
    float read (float delay) const noexcept
    {
        const auto [i, fraction] = tapFor (delay);
        const int j = i == 0 ? (int) buffer.size() - 1 : i - 1;

        return buffer[(size_t) i] + (buffer[(size_t) j] - buffer[(size_t) i]) * fraction;
    }

    void write (float x) noexcept
    {
        buffer[(size_t) writeIndex] = x;
        if (++writeIndex >= (int) buffer.size())
            writeIndex = 0;
    }

    /** The whole part of `delay` as read() limits it. */
    int wholeDelay (float delay) const noexcept
    {
        return (int) juce::jlimit (1.0f, (float) ((int) buffer.size() - 2), delay);
    }

    /** What read (delay) gives at each of the next `n` ticks, when those ticks write
        nothing it reads (n ≤ wholeDelay (delay)): out[t] is the read of tick t. */
    void readAhead (float delay, float* out, int n) const noexcept
    {
        const auto [i, fraction] = tapFor (delay);
        readRun (i, fraction, out, n);
    }

    /** What read (delay) gave right after each of the last `n` writes: out[t] is the
        read that followed write t of them (see canReadBehind). */
    void readBehind (float delay, float* out, int n) const noexcept
    {
        auto [i, fraction] = tapFor (delay);
        i -= n - 1;
        if (i < 0)
            i += (int) buffer.size();
        readRun (i, fraction, out, n);
    }

    /** Whether the last `n` writes overwrote nothing that the reads after them needed. */
    bool canReadBehind (float delay, int n) const noexcept
    {
        return wholeDelay (delay) + n + 1 <= (int) buffer.size();
    }

    /** write() of each of `n` samples in turn. */
    void writeAll (const float* samples, int n) noexcept
    {
        const int size = (int) buffer.size();

        while (n > 0)
        {
            const int run = juce::jmin (n, size - writeIndex);
            std::copy (samples, samples + run, buffer.begin() + writeIndex);
            samples += run;
            n -= run;
            writeIndex += run;
            if (writeIndex >= size)
                writeIndex = 0;
        }
    }

    int getCapacity() const noexcept         { return (int) buffer.size() - 2; }

private:
    struct Tap { int index; float fraction; };

    /** Interpolated reads of consecutive slots from slot i on, each with the slot before it. */
    void readRun (int i, float fraction, float* out, int n) const noexcept
    {
        const int size = (int) buffer.size();

        for (int t = 0; t < n;)
        {
            if (i == 0)
            {
                out[t++] = buffer[0] + (buffer[(size_t) size - 1] - buffer[0]) * fraction;
                i = 1;
                continue;
            }

            const int run = juce::jmin (n - t, size - i);
            const float* b = buffer.data() + i;
            float* o = out + t;
            const Lanes4 f = broadcastLanes (fraction);
            int k = 0;

            for (; k + 4 <= run; k += 4)
            {
                const Lanes4 here = loadLanes (b + k);
                storeLanes (o + k, here + (loadLanes (b + k - 1) - here) * f);
            }

            for (; k < run; ++k)
                o[k] = b[k] + (b[k - 1] - b[k]) * fraction;

            t += run;
            i += run;
            if (i >= size)
                i = 0;
        }
    }

    /** Where read (delay) reads: the slot written the whole part of `delay` (limited to
        the line) ago, and the fraction of the way to the slot written before it. */
    Tap tapFor (float delay) const noexcept
    {
        const int size = (int) buffer.size();
        delay = juce::jlimit (1.0f, (float) (size - 2), delay);
        const int whole = (int) delay;

        int i = writeIndex - whole;
        if (i < 0) i += size;
        return { i, delay - (float) whole };
    }

    std::vector<float> buffer;
    int writeIndex = 0;
};

//==============================================================================
/** A delay time that changes by crossfading two taps over 50 ms instead of gliding, so
    a change never bends the pitch. A request during a crossfade waits for it to end. */
struct DelayTimeCrossfade
{
    float current = 0.0f, target = 0.0f, pending = -1.0f;
    int remaining = 0, length = 1;
    bool ready = false;

    void initialise (float t, double fs) noexcept
    {
        pending = -1.0f;
        current = target = t;
        remaining = 0;
        length = juce::jmax (1, (int) std::nearbyint (fs * 0.05));
        ready = true;
    }

    void request (float t) noexcept
    {
        if (remaining <= 0)
        {
            if (t != current)
            {
                remaining = length;
                target = t;
            }
        }
        else
        {
            pending = t;
        }
    }

    bool isCrossfading() const noexcept     { return remaining > 0; }

    /** Reads before this tick's write; `extra` 1 reads after it (a delay of 0 is then
        the sample just written). */
    float read (const RingDelay& line, float extra = 0.0f) const noexcept
    {
        if (remaining <= 0)
            return line.read (current + extra);

        const float w = (float) (length - remaining + 1) / (float) length;
        return (1.0f - w) * line.read (current + extra) + w * line.read (target + extra);
    }

    void advance() noexcept
    {
        if (remaining <= 0)
            return;

        if (--remaining == 0)
        {
            current = target;

            if (pending >= 0.0f)
            {
                const float next = pending;
                pending = -1.0f;
                request (next);
            }
        }
    }
};

//==============================================================================
/** out[i] = the largest |x| of sample i over the channels (0 with none), as a jmax
    from 0 in channel order: a NaN sample never wins. Four samples at a time. */
inline void peaksAcrossChannels (const float* const* channels, int numChannels, int start, int n, float* out) noexcept
{
    int i = 0;

    for (; i + 4 <= n; i += 4)
    {
        Lanes4 d = broadcastLanes (0.0f);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const Lanes4 level = absLanes (loadLanes (channels[ch] + start + i));
            d = d < level ? level : d;
        }

        storeLanes (out + i, d);
    }

    for (; i < n; ++i)
    {
        float d = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            d = juce::jmax (d, std::abs (channels[ch][start + i]));
        out[i] = d;
    }
}

/** x[i] *= gain[i], four samples at a time. */
inline void multiplyByGains (float* x, const float* gain, int n) noexcept
{
    int i = 0;

    for (; i + 4 <= n; i += 4)
        storeLanes (x + i, loadLanes (x + i) * loadLanes (gain + i));

    for (; i < n; ++i)
        x[i] *= gain[i];
}

/** The key-or-own detector choice of the dynamics processors: the key when at least one
    key channel is present and the switch is on (one channel feeds both sides). */
struct DetectorSource
{
    const float* key0 = nullptr;
    const float* key1 = nullptr;

    /** The key when one is routed (at least one channel) and the switch is on. */
    static DetectorSource choose (int numKeyChannels, const std::array<const float*, 2>& keys, float externalKey) noexcept
    {
        if (numKeyChannels <= 0 || externalKey < 0.5f)
            return {};

        return { keys[0], numKeyChannels > 1 ? keys[1] : keys[0] };
    }

    bool usesKey() const noexcept           { return key0 != nullptr; }

    /** The detector values of samples start … start + n − 1: max (|key0|, |key1|), or
        the largest |x| over the buffer's channels (0 for a buffer without channels). */
    void levels (const juce::AudioBuffer<float>& buffer, int start, int n, float* out) const noexcept
    {
        if (key0 != nullptr)
        {
            int i = 0;

            for (; i + 4 <= n; i += 4)
            {
                const Lanes4 a = absLanes (loadLanes (key0 + start + i)), b = absLanes (loadLanes (key1 + start + i));
                storeLanes (out + i, a < b ? b : a);
            }

            for (; i < n; ++i)
                out[i] = juce::jmax (std::abs (key0[start + i]), std::abs (key1[start + i]));

            return;
        }

        peaksAcrossChannels (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), start, n, out);
    }
};

} // namespace ostrevane::processors::dsp
