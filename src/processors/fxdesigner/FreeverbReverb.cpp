#include "processors/fxdesigner/FreeverbReverb.h"

#include <algorithm>

namespace ostrevane
{

namespace
{
    bool isFrozen (float freezeMode) noexcept     { return freezeMode >= 0.5f; }
}

void FreeverbReverb::CombFilter::setSize (int newSize)
{
    if (newSize != size)
    {
        index = 0;
        buffer.assign ((size_t) std::max (newSize, 1), 0.0f);
        size = newSize;
    }

    clear();
}

void FreeverbReverb::CombFilter::clear() noexcept
{
    last = 0.0f;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

void FreeverbReverb::AllPassFilter::setSize (int newSize)
{
    if (newSize != size)
    {
        index = 0;
        buffer.assign ((size_t) std::max (newSize, 1), 0.0f);
        size = newSize;
    }

    clear();
}

void FreeverbReverb::AllPassFilter::clear() noexcept
{
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

//==============================================================================
FreeverbReverb::FreeverbReverb()
{
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void FreeverbReverb::setParameters (const Parameters& newParams)
{
    const float wetScaleFactor = 3.0f;
    const float dryScaleFactor = 2.0f;

    const float wet = newParams.wetLevel * wetScaleFactor;
    dryGain.setTargetValue (newParams.dryLevel * dryScaleFactor);
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParams.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParams.width));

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
        feedback.setTargetValue (parameters.roomSize * roomScaleFactor + roomOffset);
    }
}

void FreeverbReverb::setSampleRate (double sampleRate)
{
    static const short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };   // at 44100 Hz
    static const short allPassTunings[] = { 556, 441, 341, 225 };
    const int stereoSpread = 23;
    const int intSampleRate = (int) sampleRate;

    for (int i = 0; i < numCombs; ++i)
    {
        comb[0][(size_t) i].setSize ((intSampleRate * combTunings[i]) / 44100);
        comb[1][(size_t) i].setSize ((intSampleRate * (combTunings[i] + stereoSpread)) / 44100);
    }

    for (int i = 0; i < numAllPasses; ++i)
    {
        allPass[0][(size_t) i].setSize ((intSampleRate * allPassTunings[i]) / 44100);
        allPass[1][(size_t) i].setSize ((intSampleRate * (allPassTunings[i] + stereoSpread)) / 44100);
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
    for (auto& channel : comb)
        for (auto& c : channel)
            c.clear();

    for (auto& channel : allPass)
        for (auto& a : channel)
            a.clear();
}

void FreeverbReverb::processStereo (float* left, float* right, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const float input = (left[i] + right[i]) * gain;
        float outL = 0, outR = 0;

        const float damp = damping.getNextValue();
        const float feedbackLevel = feedback.getNextValue();

        for (int j = 0; j < numCombs; ++j)
        {
            outL += comb[0][(size_t) j].process (input, damp, feedbackLevel);
            outR += comb[1][(size_t) j].process (input, damp, feedbackLevel);
        }

        for (int j = 0; j < numAllPasses; ++j)
        {
            outL = allPass[0][(size_t) j].process (outL);
            outR = allPass[1][(size_t) j].process (outR);
        }

        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();
        const float wet2 = wetGain2.getNextValue();

        left[i] = outL * wet1 + outR * wet2 + left[i] * dry;
        right[i] = outR * wet1 + outL * wet2 + right[i] * dry;
    }
}

void FreeverbReverb::processMono (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const float input = samples[i] * gain;
        float output = 0;

        const float damp = damping.getNextValue();
        const float feedbackLevel = feedback.getNextValue();

        for (int j = 0; j < numCombs; ++j)
            output += comb[0][(size_t) j].process (input, damp, feedbackLevel);

        for (int j = 0; j < numAllPasses; ++j)
            output = allPass[0][(size_t) j].process (output);

        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();

        samples[i] = output * wet1 + samples[i] * dry;
    }
}

} // namespace ostrevane
