#include "processors/effects/OstrevaneReverb.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneReverb::OstrevaneReverb (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "size", "Room Size", 0.0f, 100.0f, 50.0f, 1.0f },
        { "decay", "Decay", 0.1f, 10.0f, 2.0f, 0.1f },
        { "damping", "Damping", 0.0f, 100.0f, 50.0f, 1.0f },
        { "predelay", "Pre-Delay", 0.0f, 200.0f, 20.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f },
        { "tailLowCut", "Low Cut", 20.0f, 1000.0f, 20.0f, 1.0f },
        { "tailHighCut", "High Cut", 1000.0f, 20000.0f, 20000.0f, 10.0f }
    });
}

OstrevaneReverb::~OstrevaneReverb() = default;

double OstrevaneReverb::getTailLength() const
{
    return getParameterValue ("decay") * 70.0 / 60.0 + getParameterValue ("predelay") * 0.001;
}

namespace
{
    constexpr int combTunings[8] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
    constexpr int allpassTunings[4] = { 556, 441, 341, 225 };
    constexpr int stereoSpread = 23;

    // Adding and removing 0.1 flushes values too small to survive the addition, which
    // keeps denormals out of the recirculating memories. (Strict IEEE arithmetic keeps
    // the compiler from folding it away: this code is never built with fast-math.)
    inline float flushTiny (float v) noexcept
    {
        return (v + 0.1f) - 0.1f;
    }
}

float ReverbComb::process (float x, float damping) noexcept
{
    const int size = (int) buffer.size();
    float y;

    if (! delaySamples.isSmoothing())
    {
        int i = writeIndex - (int) delaySamples.getCurrentValue();
        if (i < 0) i += size;
        y = buffer[(size_t) i];
    }
    else
    {
        const float d = delaySamples.getNextValue();
        const int e = (int) d;
        const float f = d - (float) e;
        int i = writeIndex - e;
        if (i < 0) i += size;
        const int j = i == 0 ? size - 1 : i - 1;
        y = buffer[(size_t) i] + (buffer[(size_t) j] - buffer[(size_t) i]) * f;
    }

    filterState = flushTiny ((1.0f - damping) * y + damping * filterState);
    buffer[(size_t) writeIndex] = flushTiny (filterState * feedback.getNextValue() + x);

    if (++writeIndex >= size)
        writeIndex = 0;

    return y;
}

float ReverbAllpass::process (float x) noexcept
{
    const float b = buffer[(size_t) index];
    buffer[(size_t) index] = flushTiny (x + 0.5f * b);

    if (++index >= (int) buffer.size())
        index = 0;

    return b - x;
}

void OstrevaneReverb::prepare (double fs, int block)
{
    const int combLength = (int) std::ceil (fs * 1640.0 * 1.5 / 44100.0) + 2;

    for (int c = 0; c < 2; ++c)
    {
        for (int j = 0; j < 8; ++j)
        {
            auto& comb = combs[(size_t) c][(size_t) j];
            comb.buffer.assign ((size_t) combLength, 0.0f);
            comb.writeIndex = 0;
            comb.filterState = 0.0f;
            comb.baseDelay = combTunings[j] + stereoSpread * c;
            comb.delaySamples.reset ((int) std::floor (0.05 * fs));
            comb.feedback.reset ((int) std::floor (0.01 * fs));
        }

        for (int k = 0; k < 4; ++k)
        {
            auto& allpass = allpasses[(size_t) c][(size_t) k];
            const int length = juce::jmax (1, ((allpassTunings[k] + stereoSpread * c) * (int) fs) / 44100);
            allpass.buffer.assign ((size_t) length, 0.0f);
            allpass.index = 0;
        }
    }

    updateCombTuning (getParameterValue ("size"), getParameterValue ("decay"), true);

    dampingSmoothed.reset ((int) std::floor (0.01 * fs));
    dampingSmoothed.setCurrentAndTargetValue (getParameterValue ("damping") / 100.0f * 0.4f);

    for (auto& line : preDelayLines)
        line.prepare (96000);

    preDelayFade.ready = false;
    dryBuffer.setSize (2, block, false, true, false);

    for (auto& s : lowCutState)  s.reset();
    for (auto& s : highCutState) s.reset();
}

void OstrevaneReverb::updateCombTuning (float size, float decay, bool immediate)
{
    lastSize = size;
    lastDecay = decay;

    const double fs = sampleRate;
    const float scale = juce::jlimit (0.0f, 100.0f, size) / 100.0f + 0.5f;

    for (auto& channel : combs)
    {
        for (auto& comb : channel)
        {
            const int d = juce::jmax (1, (int) std::floor (comb.baseDelay * fs * scale / 44100.0));
            const float g = (float) std::pow (10.0, -3.0 * d / (fs * juce::jmax (decay, 0.01f)));

            if (immediate)
            {
                comb.delaySamples.setCurrentAndTargetValue ((float) d);
                comb.feedback.setCurrentAndTargetValue (g);
            }
            else
            {
                comb.delaySamples.setTargetValue ((float) d);
                comb.feedback.setTargetValue (g);
            }
        }
    }
}

void OstrevaneReverb::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const float mix = getParameterValue ("mix") / 100.0f;
    const float t = (float) sampleRate * getParameterValue ("predelay") / 1000.0f;
    const float size = getParameterValue ("size");
    const float decay = getParameterValue ("decay");

    if (firstBlockPending)
        updateCombTuning (size, decay, true);
    else if (size != lastSize || decay != lastDecay)
        updateCombTuning (size, decay, false);

    dampingSmoothed.setTargetValue (getParameterValue ("damping") / 100.0f * 0.4f);
    if (firstBlockPending)
        dampingSmoothed.setCurrentAndTargetValue (dampingSmoothed.getTargetValue());

    if (! preDelayFade.ready)
        preDelayFade.initialise (t, sampleRate);
    preDelayFade.request (t);

    for (int ch = 0; ch < channels; ++ch)
        dryBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    auto* left = buffer.getWritePointer (0);
    auto* right = channels >= 2 ? buffer.getWritePointer (1) : nullptr;

    // The pre-delay writes first, so a delay of 0 passes the sample straight through.
    for (int i = 0; i < n; ++i)
    {
        preDelayLines[0].write (left[i]);
        left[i] = preDelayFade.read (preDelayLines[0], 1.0f);

        if (right != nullptr)
        {
            preDelayLines[1].write (right[i]);
            right[i] = preDelayFade.read (preDelayLines[1], 1.0f);
        }

        preDelayFade.advance();
    }

    for (int i = 0; i < n; ++i)
    {
        const float a = dampingSmoothed.getNextValue();
        const float x = (right != nullptr ? left[i] + right[i] : left[i]) * 0.015f;

        float l = 0.0f;
        for (auto& comb : combs[0])
            l += comb.process (x, a);
        for (auto& allpass : allpasses[0])
            l = allpass.process (l);
        left[i] = 3.0f * l;

        if (right != nullptr)
        {
            float r = 0.0f;
            for (auto& comb : combs[1])
                r += comb.process (x, a);
            for (auto& allpass : allpasses[1])
                r = allpass.process (r);
            right[i] = 3.0f * r;
        }
    }

    const float lowCutFrequency = getParameterValue ("tailLowCut");
    const float highCutFrequency = getParameterValue ("tailHighCut");

    if (lowCutFrequency > 20.0f)
    {
        if (! lowCutActive)
            for (auto& s : lowCutState) s.reset();

        lowCut = dsp::butterworthHighPass (sampleRate, lowCutFrequency);
        for (int ch = 0; ch < channels; ++ch)
            lowCutState[(size_t) ch].process (lowCut, buffer.getWritePointer (ch), n);
    }

    if (highCutFrequency < 20000.0f)
    {
        if (! highCutActive)
            for (auto& s : highCutState) s.reset();

        highCut = dsp::butterworthLowPass (sampleRate, highCutFrequency);
        for (int ch = 0; ch < channels; ++ch)
            highCutState[(size_t) ch].process (highCut, buffer.getWritePointer (ch), n);
    }

    lowCutActive = lowCutFrequency > 20.0f;
    highCutActive = highCutFrequency < 20000.0f;

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* wet = buffer.getWritePointer (ch);
        const auto* dry = dryBuffer.getReadPointer (ch);
        for (int i = 0; i < n; ++i)
            wet[i] = mix * wet[i] + (1.0f - mix) * dry[i];
    }
}

} // namespace ostrevane
