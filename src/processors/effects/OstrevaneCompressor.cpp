/*
 * Lowers peaks above a threshold, either through dsp::PeakCompressor or, with an external key
 * present and switched on, through processKeyed, which applies one gain to both channels. process
 * updates the smoothers, keeps a dry copy if needed, compresses in place, then adds makeup gain
 * and blends. prepare must run first, as it sizes the dry copy and clears the key envelope, which
 * then carries over between calls.
 */
#include "processors/effects/OstrevaneCompressor.h"

#include "processors/effects/EffectDsp.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneCompressor::OstrevaneCompressor (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "threshold", "Threshold", -60.0f, 0.0f, -24.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 20.0f, 4.0f, 0.1f },
        { "knee", "Knee", 0.0f, 40.0f, 6.0f, 0.5f },
        { "attack", "Attack", 0.0f, 1000.0f, 10.0f, 1.0f },
        { "release", "Release", 10.0f, 3000.0f, 100.0f, 1.0f },
        { "makeupGain", "Makeup Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
    addExternalKeyParameter();
    // The names stand in the order of Param's enumerators, which index them, so a change to one
    // needs the same change in the other.
    parameter = ParameterReader<8> (*this, { "threshold", "ratio", "knee", "attack", "release", "makeupGain", "mix", "externalKey" });
}

OstrevaneCompressor::~OstrevaneCompressor() = default;

OstrevaneCompressor::Settings OstrevaneCompressor::translateKnee (float threshold, float ratio, float knee) noexcept
{
    // A knee of 0 changes nothing. Threshold -24, ratio 4 and knee 6 give -23.7 and 3.8425; a knee
    // of 40 takes off 35 % of the ratio's excess over 1.
    return { threshold + 0.05f * knee, juce::jmax (1.0f, ratio - (knee / 40.0f) * (ratio - 1.0f) * 0.35f) };
}

void OstrevaneCompressor::prepare (double fs, int block)
{
    compressor.prepare (fs, 2);

    makeupStage.setRampDurationSeconds (0.02);
    makeupStage.prepare ({ fs, (juce::uint32) block, 2 });
    makeupStage.setGainLinear (dsp::gainFromDecibels (parameter[Param::makeupGain]));
    // Makes the stage start at the gain just set instead of ramping to it.
    makeupStage.reset();

    // process copies a whole block into this, so its n must not exceed the block size given here.
    dryBuffer.setSize (2, block, false, true, false);
    keyEnvelope = 0.0f;

    thresholdGlide.prepare (fs, dsp::glideRampSeconds, parameter[Param::threshold]);
    ratioGlide.prepare (fs, dsp::glideRampSeconds, parameter[Param::ratio]);
    kneeGlide.prepare (fs, dsp::glideRampSeconds, parameter[Param::knee]);
    mix.prepare (fs, dsp::gainRampSeconds, parameter[Param::mix] / 100.0f);
}

void OstrevaneCompressor::process (juce::AudioBuffer<float>& buffer, int n)
{
    thresholdGlide.follow (parameter[Param::threshold], firstBlockPending);
    ratioGlide.follow (parameter[Param::ratio], firstBlockPending);
    kneeGlide.follow (parameter[Param::knee], firstBlockPending);
    mix.follow (parameter[Param::mix] / 100.0f, firstBlockPending);

    const float attack = parameter[Param::attack];
    const float release = parameter[Param::release];
    const bool gliding = thresholdGlide.isMoving() || ratioGlide.isMoving() || kneeGlide.isMoving();
    const auto settings = translateKnee (thresholdGlide.current(), ratioGlide.current(), kneeGlide.current());

    compressor.set (settings.threshold, settings.ratio, attack, release);

    makeupStage.setGainLinear (dsp::gainFromDecibels (parameter[Param::makeupGain]));
    if (firstBlockPending)
        makeupStage.reset();

    // A settled mix of 100 % skips both copy and blend. The copy must come before compression,
    // which overwrites the buffer.
    const bool blends = mix.isMoving() || mix.target() < 0.999f;
    const bool metering = (getTelemetryMask() & TelemetryKinds::gainReduction) != 0;
    const float inPeak = metering ? measurePeak (buffer, n) : 0.0f;
    const bool keyActive = numKeyChannels > 0 && parameter[Param::externalKey] >= 0.5f;
    const int channels = juce::jmin (2, buffer.getNumChannels());

    if (blends)
        for (int ch = 0; ch < channels; ++ch)
            dryBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    if (gliding)
    {
        // Threshold, ratio or knee on the move: each sample compressed with its own law.
        for (int i = 0; i < n; ++i)
        {
            // Each smoother moves one step per sample. processKeyed can run one sample at a time
            // because its envelope lives in keyEnvelope.
            const auto now = translateKnee (thresholdGlide.next(), ratioGlide.next(), kneeGlide.next());
            compressor.set (now.threshold, now.ratio, attack, release);

            if (keyActive)
                processKeyed (buffer, i, 1, now, attack, release);
            else if (channels == 2)
                compressor.processPair (buffer.getWritePointer (0) + i, buffer.getWritePointer (1) + i, 1);
            else if (channels == 1)
                compressor.process (0, buffer.getWritePointer (0) + i, 1);
        }
    }
    else if (keyActive)
    {
        processKeyed (buffer, 0, n, settings, attack, release);
    }
    else if (channels == 2)
    {
        compressor.processPair (buffer.getWritePointer (0), buffer.getWritePointer (1), n);
    }
    else if (channels == 1)
    {
        compressor.process (0, buffer.getWritePointer (0), n);
    }

    // Measured ahead of the makeup gain, so that makeup does not hide the reduction.
    if (metering)
        reportGainReductionFromPeaks (inPeak, measurePeak (buffer, n), 0.0f);

    dsp::applyGainStage (makeupStage, buffer.getArrayOfWritePointers(), channels, n);

    if (blends)
        dsp::blendWithDry (buffer, dryBuffer, channels, n, mix);
}

void OstrevaneCompressor::processKeyed (juce::AudioBuffer<float>& buffer, int start, int n, Settings settings, float attackMs, float releaseMs) noexcept
{
    // After the set time about 0.2 % of a step is left, as exp(-2 pi) is 0.0019. At 48 kHz, 10 ms
    // gives 0.987. Times below 0.001 ms give 0, so the envelope jumps at once and nothing is
    // divided by zero.
    const float e = (float) (-juce::MathConstants<double>::twoPi * 1000.0 / sampleRate);
    auto coefficient = [e] (float ms) { return ms < 0.001f ? 0.0f : std::exp (e / ms); };
    const float attack = coefficient (attackMs), release = coefficient (releaseMs);
    const float t = settings.threshold > -200.0f ? std::pow (10.0f, settings.threshold * 0.05f) : 0.0f;
    // Ratio 4 gives -0.75, so a key 12 dB over the threshold lowers the signal by 9 dB.
    const float exponent = 1.0f / settings.ratio - 1.0f;

    const float* keyLeft = keyChannels[0];
    const float* keyRight = numKeyChannels > 1 ? keyChannels[1] : keyChannels[0];
    const int channels = juce::jmin (2, buffer.getNumChannels());

    for (int i = start; i < start + n; ++i)
    {
        const float level = juce::jmax (std::abs (keyLeft[i]), std::abs (keyRight[i]));
        const float c = level > keyEnvelope ? attack : release;
        keyEnvelope = level + c * (keyEnvelope - level);

        // At the threshold the power is exactly 1, so the gain does not jump there.
        const float gain = keyEnvelope < t ? 1.0f : std::pow (keyEnvelope / t, exponent);

        for (int ch = 0; ch < channels; ++ch)
            buffer.getWritePointer (ch)[i] *= gain;
    }
}

} // namespace ostrevane::processors
