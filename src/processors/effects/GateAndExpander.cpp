#include "processors/effects/GateAndExpander.h"

#include "processors/effects/EffectDsp.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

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
    const float thresholdGain = dsp::gainFromDecibels (getParameterValue ("threshold"));
    const float closedGain = dsp::gainFromDecibels (getParameterValue ("range"));
    const float attackCoef = std::exp (-1.0f / juce::jmax (getParameterValue ("attack") * 0.001f * fs, 0.00001f));
    const float releaseCoef = std::exp (-1.0f / juce::jmax (getParameterValue ("release") * 0.001f * fs, 0.00001f));
    const float holdSamples = fs * (getParameterValue ("hold") * 0.001f);
    const auto detector = dsp::DetectorSource::choose (numKeyChannels, keyChannels, getParameterValue ("externalKey"));

    float smallest = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        if (detector.level (buffer, i) > thresholdGain)
        {
            holdRemaining = holdSamples;
            open = true;
        }
        else if (holdRemaining > 0.0f)
        {
            holdRemaining -= 1.0f;
        }
        else
        {
            open = false;
        }

        const float target = open ? 1.0f : closedGain;
        envelope += (target - envelope) * (1.0f - (target > envelope ? attackCoef : releaseCoef));
        smallest = juce::jmin (smallest, envelope);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.getWritePointer (ch)[i] *= envelope;
    }

    if (metering)
        reportGainReduction (reductionForSmallestGain (smallest));
}

//==============================================================================
void OstrevaneExpander::prepare (double, int)
{
    envelope = 0.0f;
}

void OstrevaneExpander::process (juce::AudioBuffer<float>& buffer, int n)
{
    const bool metering = (getTelemetryMask() & TelemetryKinds::gainReduction) != 0;
    const float fs = (float) sampleRate;
    const float thresholdGain = dsp::gainFromDecibels (getParameterValue ("threshold"));
    const float floorGain = dsp::gainFromDecibels (getParameterValue ("range"));
    const float ratio = getParameterValue ("ratio");
    const float mix = getParameterValue ("mix") / 100.0f;
    const float attackCoef = dsp::timeCoefficient (getParameterValue ("attack"), fs);
    const float releaseCoef = dsp::timeCoefficient (getParameterValue ("release"), fs);
    const auto detector = dsp::DetectorSource::choose (numKeyChannels, keyChannels, getParameterValue ("externalKey"));

    float smallest = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        const float d = detector.level (buffer, i);
        envelope += (d - envelope) * (1.0f - (d > envelope ? attackCoef : releaseCoef));

        float g = 1.0f;

        if (thresholdGain > envelope && thresholdGain > 0.0f)
        {
            const float quotient = envelope / thresholdGain;
            const float below = quotient > 0.0f ? juce::jmax (20.0f * std::log10 (quotient), -100.0f) : -100.0f;
            g = juce::jmax (floorGain, dsp::gainFromDecibels (below * ratio - below));
        }

        smallest = juce::jmin (smallest, g);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto& x = buffer.getWritePointer (ch)[i];
            x = x * g * mix + (1.0f - mix) * x;
        }
    }

    if (metering)
        reportGainReduction (reductionForSmallestGain (smallest));
}

} // namespace ostrevane
