#include "processors/effects/GateAndExpander.h"

#include "processors/effects/EffectDsp.h"
#include "te/Edit.h"

#include <array>
#include <cmath>

namespace ostrevane::processors
{

namespace
{
    /** The envelope is the serial part: `gainFor` turns each sample's detector level into
        its gain, in order, and `apply (samples, gains, count)` then works on each
        channel a stretch at a time. `unchanged (levels, count)` may settle a whole stretch
        first: true when it has advanced the state over it and every gain is 1. */
    template <typename GainFor, typename Apply, typename Unchanged>
    void applyEnvelopeGains (juce::AudioBuffer<float>& buffer, int n, const dsp::DetectorSource& detector,
                             GainFor&& gainFor, Apply&& apply, Unchanged&& unchanged)
    {
        constexpr int stretch = 128;
        std::array<float, stretch> level, gain;
        const int channels = buffer.getNumChannels();
        float* const* data = buffer.getArrayOfWritePointers();

        for (int start = 0; start < n; start += stretch)
        {
            const int m = juce::jmin (stretch, n - start);
            detector.levels (buffer, start, m, level.data());

            if (unchanged (level.data(), m))
                continue;

            for (int i = 0; i < m; ++i)
                gain[(size_t) i] = gainFor (level[(size_t) i]);

            for (int ch = 0; ch < channels; ++ch)
                apply (data[ch] + start, gain.data(), m);
        }
    }
} // namespace

OstrevaneGate::OstrevaneGate (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -80.0f, 0.0f, -40.0f, 0.5f },
        { "range", "Range", -80.0f, 0.0f, -80.0f, 0.5f },
        { "attack", "Attack", 0.01f, 50.0f, 0.5f, 0.01f },
        { "hold", "Hold", 0.0f, 500.0f, 50.0f, 1.0f },
        { "release", "Release", 5.0f, 2000.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
    parameter = ParameterReader<6> (*this, { "threshold", "range", "attack", "hold", "release", "externalKey" });
}

OstrevaneGate::~OstrevaneGate() = default;

OstrevaneExpander::OstrevaneExpander (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -60.0f, 0.0f, -40.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 10.0f, 2.0f, 0.1f },
        { "attack", "Attack", 0.1f, 100.0f, 5.0f, 0.1f },
        { "release", "Release", 10.0f, 1000.0f, 100.0f, 1.0f },
        { "range", "Range", -80.0f, 0.0f, -40.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
    parameter = ParameterReader<7> (*this, { "threshold", "ratio", "attack", "release", "range", "mix", "externalKey" });
}

OstrevaneExpander::~OstrevaneExpander() = default;

float reductionForSmallestGain (float m) noexcept
{
    return m <= 0.0f ? 120.0f : -juce::jmax (20.0f * std::log10 (m), -120.0f);
}

//==============================================================================
void OstrevaneGate::prepare (double, int)
{
    envelope = 0.0f;
    holdRemaining = 0.0f;
    open = false;
}

void OstrevaneGate::process (juce::AudioBuffer<float>& buffer, int n)
{
    const bool metering = (getTelemetryMask() & TelemetryKinds::gainReduction) != 0;
    const float fs = (float) sampleRate;
    const float thresholdGain = dsp::gainFromDecibels (parameter[Param::threshold]);
    const float closedGain = dsp::gainFromDecibels (parameter[Param::range]);
    const float attackCoef = std::exp (-1.0f / juce::jmax (parameter[Param::attack] * 0.001f * fs, 0.00001f));
    const float releaseCoef = std::exp (-1.0f / juce::jmax (parameter[Param::release] * 0.001f * fs, 0.00001f));
    const float attackStep = 1.0f - attackCoef, releaseStep = 1.0f - releaseCoef;
    const float holdSamples = fs * (parameter[Param::hold] * 0.001f);
    const auto detector = dsp::DetectorSource::choose (numKeyChannels, keyChannels, parameter[Param::externalKey]);

    float smallest = 1.0f;

    // An open (or closed) gate soon rests: its step towards the target rounds away and
    // the envelope stays where it is. Then the step is not computed again until the
    // target changes, which gives the same values without the arithmetic.
    bool resting = false;
    float restingTarget = 0.0f;

    // The state in locals for the loop: as members they would go through memory on
    // every sample, since the compiler cannot tell them apart from the samples.
    float y = envelope, hold = holdRemaining;
    bool isOpen = open;

    applyEnvelopeGains (buffer, n, detector, [&] (float level)
    {
        if (level > thresholdGain)
        {
            hold = holdSamples;
            isOpen = true;
        }
        else if (hold > 0.0f)
        {
            hold -= 1.0f;
        }
        else
        {
            isOpen = false;
        }

        const float target = isOpen ? 1.0f : closedGain;

        if (! resting || target != restingTarget)
        {
            const float next = y + (target - y) * (target > y ? attackStep : releaseStep);
            resting = next == y;
            restingTarget = target;
            y = next;
        }

        smallest = juce::jmin (smallest, y);
        return y;
    },
    [] (float* x, const float* gains, int m) { dsp::multiplyByGains (x, gains, m); },
    [&] (const float* levels, int m)
    {
        // A gate open at full gain stays so while no run of levels at or below the
        // threshold outlasts its hold: every gain of the stretch is then 1 (the step
        // towards 1 from 1 is 0), and only the hold count moves. The runs are counted
        // first; a run that comes within a sample of the hold takes the sample loop.
        if (! (isOpen && y == 1.0f))
            return false;

        int run = 0, leading = 0, longest = 0;
        bool seen = false;

        for (int i = 0; i < m; ++i)
        {
            const bool above = levels[i] > thresholdGain;
            run = above ? 0 : run + 1;
            leading = seen || above ? leading : run;
            seen = seen || above;
            longest = seen ? juce::jmax (longest, run) : longest;
        }

        if ((leading > 0 && ! ((float) leading + 1.0f < hold)) || (longest > 0 && ! ((float) longest + 1.0f < holdSamples)))
            return false;

        // The hold after the stretch, counted down one sample at a time as the loop does.
        if (seen)
            hold = holdSamples;

        for (int i = 0; i < (seen ? run : m); ++i)
            hold -= 1.0f;

        resting = true;
        restingTarget = 1.0f;
        return true;
    });

    envelope = y;
    holdRemaining = hold;
    open = isOpen;

    if (metering)
        reportGainReduction (reductionForSmallestGain (smallest));
}

//==============================================================================
void OstrevaneExpander::prepare (double fs, int)
{
    envelope = 0.0f;
    thresholdGain.prepare (fs, dsp::glideRampSeconds, dsp::gainFromDecibels (parameter[Param::threshold]));
    floorGain.prepare (fs, dsp::glideRampSeconds, dsp::gainFromDecibels (parameter[Param::range]));
    ratio.prepare (fs, dsp::glideRampSeconds, parameter[Param::ratio]);
    mix.prepare (fs, dsp::gainRampSeconds, parameter[Param::mix] / 100.0f);
}

void OstrevaneExpander::process (juce::AudioBuffer<float>& buffer, int n)
{
    const bool metering = (getTelemetryMask() & TelemetryKinds::gainReduction) != 0;
    const float fs = (float) sampleRate;
    thresholdGain.follow (dsp::gainFromDecibels (parameter[Param::threshold]), firstBlockPending);
    floorGain.follow (dsp::gainFromDecibels (parameter[Param::range]), firstBlockPending);
    ratio.follow (parameter[Param::ratio], firstBlockPending);
    mix.follow (parameter[Param::mix] / 100.0f, firstBlockPending);

    // A mix on the move folds into each sample's gain; a still one blends as before.
    const bool mixGlides = mix.isMoving();
    const float wetShare = mix.current();
    const float attackStep = 1.0f - dsp::timeCoefficient (parameter[Param::attack], fs);
    const float releaseStep = 1.0f - dsp::timeCoefficient (parameter[Param::release], fs);
    const auto detector = dsp::DetectorSource::choose (numKeyChannels, keyChannels, parameter[Param::externalKey]);

    float smallest = 1.0f;
    const dsp::Lanes4 wet = dsp::broadcastLanes (wetShare), dry = dsp::broadcastLanes (1.0f - wetShare);

    float y = envelope;     // in a register for the loop (see the gate)

    applyEnvelopeGains (buffer, n, detector, [&] (float d)
    {
        y += (d - y) * (d > y ? attackStep : releaseStep);

        const float t = thresholdGain.next(), lowest = floorGain.next(), r = ratio.next();
        float g = 1.0f;

        if (t > y && t > 0.0f)
        {
            // 100 dB or more below the threshold reads as -100 dB: the envelope of a tail
            // decays through that range for seconds, and the logarithm and the power
            // would be taken at every sample of it for the same gain.
            const float quotient = y / t;

            if (quotient < 9.9e-6f)
            {
                if (r != floorRatio || lowest != floorLowest)
                {
                    floorRatio = r;
                    floorLowest = lowest;
                    floorGainValue = juce::jmax (lowest, dsp::gainFromDecibels (-100.0f * r + 100.0f));
                }

                g = floorGainValue;
            }
            else
            {
                const float below = juce::jmax (20.0f * std::log10 (quotient), -100.0f);
                g = juce::jmax (lowest, dsp::gainFromDecibels (below * r - below));
            }
        }

        smallest = juce::jmin (smallest, g);

        if (mixGlides)
        {
            const float m = mix.next();
            return g * m + (1.0f - m);
        }

        return g;
    },
    [&] (float* x, const float* gains, int m)
    {
        if (mixGlides)
        {
            dsp::multiplyByGains (x, gains, m);
            return;
        }

        int i = 0;

        for (; i + 4 <= m; i += 4)
        {
            const auto v = dsp::loadLanes (x + i);
            dsp::storeLanes (x + i, v * dsp::loadLanes (gains + i) * wet + dry * v);
        }

        for (; i < m; ++i)
            x[i] = x[i] * gains[i] * wetShare + (1.0f - wetShare) * x[i];
    },
    [] (const float*, int) { return false; });

    envelope = y;

    if (metering)
        reportGainReduction (reductionForSmallestGain (smallest));
}

} // namespace ostrevane::processors
