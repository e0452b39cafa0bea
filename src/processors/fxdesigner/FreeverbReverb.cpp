/*
 * Sums the input to mono, runs it through each channel's parallel combs and series all-passes, and
 * mixes the result back over the dry signal in place. setParameters changes the input gain at once
 * and gives the ramps their targets; processChunk moves them. setSampleRate must run before
 * processing, which the constructor ensures, and again when the rate changes. The public process
 * calls cut their buffers into short stretches so that processChunk can keep its scratch on the
 * stack.
 */
#include "processors/fxdesigner/FreeverbReverb.h"

#include <algorithm>

namespace ostrevane::processors
{

namespace
{
    bool isFrozen (float freezeMode) noexcept     { return freezeMode >= 0.5f; }
}

//==============================================================================
FreeverbReverb::FreeverbReverb()
{
    // Targets come first, because the ramp resets in setSampleRate jump to them; the other way
    // round, a new reverb would glide up from zero.
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void FreeverbReverb::setParameters (const Parameters& newParams)
{
    const float wetScaleFactor = 3.0f;
    const float dryScaleFactor = 2.0f;

    const float wet = newParams.wetLevel * wetScaleFactor;
    dryGain.setTargetValue (newParams.dryLevel * dryScaleFactor);
    // Width splits the wet level between a channel's own tail and the other's: with wet at 0.99,
    // width 1 gives 0.99 and 0, width 0 gives 0.495 each (mono).
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParams.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParams.width));

    // Freezing mutes the input while updateDamping sets feedback to 1 and damping to 0, so the
    // tail held in the combs keeps circulating.
    gain = isFrozen (newParams.freezeMode) ? 0.0f : 0.015f;
    parameters = newParams;
    updateDamping();
}

void FreeverbReverb::updateDamping() noexcept
{
    const float roomScaleFactor = 0.28f;
    const float roomOffset = 0.7f;
    const float dampScaleFactor = 0.4f;

    if (isFrozen (parameters.freezeMode))
    {
        damping.setTargetValue (0.0f);
        feedback.setTargetValue (1.0f);
    }
    else
    {
        damping.setTargetValue (parameters.damping * dampScaleFactor);
        // A room size of 0 to 1 maps to a feedback of 0.7 to 0.98, below 1 so that the tail
        // decays.
        feedback.setTargetValue (parameters.roomSize * roomScaleFactor + roomOffset);
    }
}

void FreeverbReverb::setSampleRate (double sampleRate)
{
    static const short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };   // at 44100 Hz
    static const short allPassTunings[] = { 556, 441, 341, 225 };
    const int stereoSpread = 23;
    const int intSampleRate = (int) sampleRate;

    for (int c = 0; c < numChannels; ++c)
    {
        for (int i = 0; i < numCombs; ++i)
            combLength[(size_t) c][(size_t) i] = std::max (1, (intSampleRate * (combTunings[i] + stereoSpread * c)) / 44100);

        // One object holds all the combs of a channel, so it is sized for the longest. At 48000 Hz
        // the first left comb is 48000 * 1116 / 44100 = 1214 samples, the right one 1239.
        comb[(size_t) c].prepare (*std::max_element (combLength[(size_t) c].begin(), combLength[(size_t) c].end()));

        for (int i = 0; i < numAllPasses; ++i)
            allPass[(size_t) c][(size_t) i].prepare ((intSampleRate * (allPassTunings[i] + stereoSpread * c)) / 44100);
    }

    const double smoothTime = 0.01;
    damping.reset (sampleRate, smoothTime);
    feedback.reset (sampleRate, smoothTime);
    dryGain.reset (sampleRate, smoothTime);
    wetGain1.reset (sampleRate, smoothTime);
    wetGain2.reset (sampleRate, smoothTime);
}

void FreeverbReverb::reset()
{
    for (auto& c : comb)
        c.clear();

    for (auto& channel : allPass)
        for (auto& a : channel)
            a.clear();
}

void FreeverbReverb::processStereo (float* left, float* right, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; i += chunk)
        processChunk (left + i, right + i, std::min (chunk, numSamples - i));
}

void FreeverbReverb::processMono (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; i += chunk)
        processChunk (samples + i, nullptr, std::min (chunk, numSamples - i));
}

// A stretch of samples: the combs over all of it, then each all-pass over all of it,
// then the output gains. Each line sees its samples in the order a per-sample loop gives
// them, so the result is that loop's to the bit.
void FreeverbReverb::processChunk (float* left, float* right, int numSamples) noexcept
{
    std::array<float, chunk> input, outL, outR, damp, feedbackLevel;

    for (int i = 0; i < numSamples; ++i)
    {
        input[(size_t) i] = (right != nullptr ? left[i] + right[i] : left[i]) * gain;
        // Stored once per sample because both channels use these values; reading the ramps again
        // for the right channel would advance them twice.
        damp[(size_t) i] = damping.getNextValue();
        feedbackLevel[(size_t) i] = feedback.getNextValue();
    }

    auto tick = [&] (int i)
    {
        const auto g = dsp::broadcastLanes (feedbackLevel[(size_t) i]);
        return dsp::CombLanes::Tick { damp[(size_t) i], g, g };
    };

    comb[0].process (combLength[0], input.data(), outL.data(), numSamples, tick);

    for (auto& a : allPass[0])
        a.process (outL.data(), numSamples);

    // Mono runs the left network alone: the right lines and wetGain2 stay where they are.
    if (right == nullptr)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const float dry = dryGain.getNextValue();
            const float wet1 = wetGain1.getNextValue();
            left[i] = outL[(size_t) i] * wet1 + left[i] * dry;
        }

        return;
    }

    comb[1].process (combLength[1], input.data(), outR.data(), numSamples, tick);

    for (auto& a : allPass[1])
        a.process (outR.data(), numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();
        const float wet2 = wetGain2.getNextValue();
        const float l = outL[(size_t) i], r = outR[(size_t) i];

        left[i] = l * wet1 + r * wet2 + left[i] * dry;
        right[i] = r * wet1 + l * wet2 + right[i] * dry;
    }
}

} // namespace ostrevane::processors
