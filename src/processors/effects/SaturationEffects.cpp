#include "processors/effects/SaturationEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
{

OstrevaneOverdrive::OstrevaneOverdrive (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "drive", "Drive", 0.0f, 100.0f, 50.0f, 1.0f },
        { "tone", "Tone", 500.0f, 12000.0f, 5000.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneOverdrive::~OstrevaneOverdrive() = default;

OstrevaneBitcrusher::OstrevaneBitcrusher (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "bitDepth", "Bit Depth", 1.0f, 16.0f, 8.0f, 1.0f },
        { "sampleRateReduction", "Rate Reduction", 1.0f, 50.0f, 1.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneBitcrusher::~OstrevaneBitcrusher() = default;

OstrevaneTapeSaturation::OstrevaneTapeSaturation (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "drive", "Drive", 0.0f, 100.0f, 30.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "warmth", "Warmth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneTapeSaturation::~OstrevaneTapeSaturation() = default;

//==============================================================================
float OstrevaneOverdrive::shape (float s, float ch) noexcept
{
    if (ch > 0.5f && ch < 1.5f)
        return s > 0.0f ? std::tanh (s) : std::tanh (1.5f * s) / 1.5f;

    if (ch >= 1.5f)
        return juce::jlimit (-1.0f, 1.0f, s);

    return std::tanh (s);
}

void OstrevaneOverdrive::prepare (double fs, int block)
{
    for (auto& f : toneFilter) f.reset();

    if (wetBuffer.getNumChannels() != 2 || wetBuffer.getNumSamples() != block)
        wetBuffer.setSize (2, block);

    lastShaped.fill (0.0f);
    lastBlocked.fill (0.0f);
    dcCoefficient = (float) std::exp (-10.0 * juce::MathConstants<double>::pi / fs);
}

void OstrevaneOverdrive::process (juce::AudioBuffer<float>& buffer, int n)
{
    const float pre = getParameterValue ("drive") / 100.0f * 10.0f + 1.0f;
    const float character = getParameterValue ("character");
    const float outGain = dsp::gainFromDecibels (getParameterValue ("output"));
    const float mix = getParameterValue ("mix") / 100.0f;
    const auto tone = dsp::butterworthLowPass (sampleRate, getParameterValue ("tone"));
    const int channels = juce::jmin (2, buffer.getNumChannels());

    for (int c = 0; c < channels; ++c)
    {
        const auto* in = buffer.getReadPointer (c);
        auto* wet = wetBuffer.getWritePointer (c);

        for (int i = 0; i < n; ++i)
        {
            const float y = shape (pre * in[i], character);
            const float b = dcCoefficient * lastBlocked[(size_t) c] + (y - lastShaped[(size_t) c]);
            lastShaped[(size_t) c] = y;
            lastBlocked[(size_t) c] = b;
            wet[i] = b;
        }

        toneFilter[(size_t) c].process (tone, wet, n);

        auto* out = buffer.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            out[i] = outGain * wet[i] * mix + (1.0f - mix) * out[i];
    }
}

//==============================================================================
void OstrevaneTapeSaturation::prepare (double, int)
{
    for (auto& f : warmthFilter) f.reset();
}

void OstrevaneTapeSaturation::process (juce::AudioBuffer<float>& buffer, int n)
{
    const float pre = getParameterValue ("drive") / 100.0f * 5.0f + 1.0f;
    const float outGain = dsp::gainFromDecibels (getParameterValue ("output"));
    const float mix = getParameterValue ("mix") / 100.0f;
    const bool asymmetric = getParameterValue ("character") > 0.5f;
    const auto warmth = dsp::butterworthLowPass (sampleRate, warmthCutoff (getParameterValue ("warmth")));
    const int channels = juce::jmin (2, buffer.getNumChannels());

    for (int c = 0; c < channels; ++c)
    {
        auto* data = buffer.getWritePointer (c);

        for (int i = 0; i < n; ++i)
        {
            const float x = data[i];
            const float s = pre * x;
            const float y = asymmetric && s <= 0.0f ? std::tanh (1.2f * s) / 1.2f : std::tanh (s);
            data[i] = y * outGain * mix + (1.0f - mix) * x;
        }

        warmthFilter[(size_t) c].process (warmth, data, n);
    }
}

//==============================================================================
float OstrevaneBitcrusher::quantise (float x, int bits) noexcept
{
    const float d = std::ldexp (1.0f, bits - 1);
    return juce::jlimit (-d, d - 1.0f, std::round (d * x)) / d;
}

void OstrevaneBitcrusher::prepare (double, int)
{
    heldLeft = heldRight = 0.0f;
    holdCounter = 0;
}

void OstrevaneBitcrusher::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const int bits = wordLength (getParameterValue ("bitDepth"));
    const int reduction = (int) getParameterValue ("sampleRateReduction");
    const float mix = getParameterValue ("mix") / 100.0f;
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < n; ++i)
    {
        if (++holdCounter >= reduction)
        {
            holdCounter = 0;
            heldLeft = quantise (left[i], bits);
            if (right != nullptr)
                heldRight = quantise (right[i], bits);
        }

        left[i] = (1.0f - mix) * left[i] + mix * heldLeft;
        if (right != nullptr)
            right[i] = (1.0f - mix) * right[i] + mix * heldRight;
    }
}

} // namespace ostrevane
