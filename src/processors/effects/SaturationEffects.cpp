/*
 * Shapes audio in place with three distortion effects that share one pattern. prepare() clears the
 * state and sets the smoothers from the current parameter values; process() then gives them new
 * targets once per call and works through the samples. Overdrive and tape saturation first write
 * their ramps into a scratch buffer, so both channels read identical values, and n must not exceed
 * the block size given to prepare(). The bitcrusher needs no scratch buffer, as it steps both
 * channels together. At most two channels are processed.
 */
#include "processors/effects/SaturationEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    /** One channel through its low-pass: the still design, or while the cutoff glides
        one designed afresh at every sample from that sample's cutoff. */
    void lowPass (dsp::BiquadState& state, bool glides, const dsp::Biquad& still, const float* cutoff, double fs,
                  float* x, int n) noexcept
    {
        // The choice holds for the whole call: the still design serves all n samples, and cutoff
        // is read only while gliding.
        if (! glides)
        {
            state.process (still, x, n);
            return;
        }

        for (int i = 0; i < n; ++i)
            x[i] = state.processSample (dsp::butterworthLowPass (fs, cutoff[i]), x[i]);

        state.flush();
    }
}

OstrevaneOverdrive::OstrevaneOverdrive (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // The first string of a row is the key that prepare() and process() pass to
    // getParameterValue(), so a renamed key must change there too.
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
    // Character 1 bends the halves differently. Dividing by 1.5 keeps the slope at zero equal to
    // that of tanh, so the halves join smoothly, but the negative side levels off at -0.667. For s
    // = -1 it gives -0.603, where character 0 gives -0.762.
    if (ch > 0.5f && ch < 1.5f)
        return s > 0.0f ? std::tanh (s) : std::tanh (1.5f * s) / 1.5f;

    // Characters 2 and 3 both land here and clip hard at -1 and 1.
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
    // The pole of the DC blocker depends on the sample rate: at 48000 Hz it is about 0.99935.
    dcCoefficient = (float) std::exp (-10.0 * juce::MathConstants<double>::pi / fs);

    ramps.setSize (4, block, false, false, true);
    // Drive 0 to 100 becomes a pre-gain of 1 to 11, so 50 gives 6. process() uses the same
    // formula; if the two differed, the smoother would start away from its target.
    drive.prepare (fs, dsp::gainRampSeconds, getParameterValue ("drive") / 100.0f * 10.0f + 1.0f);
    output.prepare (fs, dsp::gainRampSeconds, dsp::gainFromDecibels (getParameterValue ("output")));
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
    toneCutoff.prepare (fs, dsp::glideRampSeconds, getParameterValue ("tone"));
}

void OstrevaneOverdrive::process (juce::AudioBuffer<float>& buffer, int n)
{
    const float character = getParameterValue ("character");
    drive.follow (getParameterValue ("drive") / 100.0f * 10.0f + 1.0f, firstBlockPending);
    output.follow (dsp::gainFromDecibels (getParameterValue ("output")), firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    toneCutoff.follow (getParameterValue ("tone"), firstBlockPending);

    // Both are taken before the ramps are filled, so they describe the cutoff at the start of the
    // call.
    const bool toneGlides = toneCutoff.isMoving();
    const auto tone = dsp::butterworthLowPass (sampleRate, toneCutoff.current());
    const int channels = juce::jmin (2, buffer.getNumChannels());

    // Every channel hears the same ramps.
    float* pre = ramps.getWritePointer (0);
    float* outGain = ramps.getWritePointer (1);
    float* wetShare = ramps.getWritePointer (2);
    float* cutoff = ramps.getWritePointer (3);
    drive.fill (pre, n);
    output.fill (outGain, n);
    mix.fill (wetShare, n);
    toneCutoff.fill (cutoff, n);

    for (int c = 0; c < channels; ++c)
    {
        const auto* in = buffer.getReadPointer (c);
        // The wet signal is built in its own buffer because the dry input in buffer is still
        // needed for the final mix.
        auto* wet = wetBuffer.getWritePointer (c);

        for (int i = 0; i < n; ++i)
        {
            const float y = shape (pre[i] * in[i], character);
            // Adds the change in the shaper's output to a slowly decaying copy of the last result.
            // A constant offset, such as the uneven shaper can produce, adds no change and so dies
            // away. The last values are kept per channel and carry over between calls.
            const float b = dcCoefficient * lastBlocked[(size_t) c] + (y - lastShaped[(size_t) c]);
            lastShaped[(size_t) c] = y;
            lastBlocked[(size_t) c] = b;
            wet[i] = b;
        }

        lowPass (toneFilter[(size_t) c], toneGlides, tone, cutoff, sampleRate, wet, n);

        auto* out = buffer.getWritePointer (c);
        // The output gain scales the wet share only; the dry share keeps its input level.
        for (int i = 0; i < n; ++i)
            out[i] = outGain[i] * wet[i] * wetShare[i] + (1.0f - wetShare[i]) * out[i];
    }
}

//==============================================================================
void OstrevaneTapeSaturation::prepare (double fs, int block)
{
    for (auto& f : warmthFilter) f.reset();

    ramps.setSize (4, block, false, false, true);
    drive.prepare (fs, dsp::gainRampSeconds, getParameterValue ("drive") / 100.0f * 5.0f + 1.0f);
    output.prepare (fs, dsp::gainRampSeconds, dsp::gainFromDecibels (getParameterValue ("output")));
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
    warmthCutoffGlide.prepare (fs, dsp::glideRampSeconds, warmthCutoff (getParameterValue ("warmth")));
}

void OstrevaneTapeSaturation::process (juce::AudioBuffer<float>& buffer, int n)
{
    // Character works as a switch here: 0 gives plain tanh, while 1, 2 and 3 give the same uneven
    // curve.
    const bool asymmetric = getParameterValue ("character") > 0.5f;
    drive.follow (getParameterValue ("drive") / 100.0f * 5.0f + 1.0f, firstBlockPending);
    output.follow (dsp::gainFromDecibels (getParameterValue ("output")), firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    warmthCutoffGlide.follow (warmthCutoff (getParameterValue ("warmth")), firstBlockPending);

    const bool warmthGlides = warmthCutoffGlide.isMoving();
    const auto warmth = dsp::butterworthLowPass (sampleRate, warmthCutoffGlide.current());
    const int channels = juce::jmin (2, buffer.getNumChannels());

    float* pre = ramps.getWritePointer (0);
    float* outGain = ramps.getWritePointer (1);
    float* wetShare = ramps.getWritePointer (2);
    float* cutoff = ramps.getWritePointer (3);
    drive.fill (pre, n);
    output.fill (outGain, n);
    mix.fill (wetShare, n);
    warmthCutoffGlide.fill (cutoff, n);

    for (int c = 0; c < channels; ++c)
    {
        auto* data = buffer.getWritePointer (c);

        for (int i = 0; i < n; ++i)
        {
            const float x = data[i];
            const float s = pre[i] * x;
            // Negative samples level off at -0.833 and positive ones at 1. Dividing by 1.2
            // restores a slope of 1 at zero, so the halves meet without a corner.
            const float y = asymmetric && s <= 0.0f ? std::tanh (1.2f * s) / 1.2f : std::tanh (s);
            data[i] = y * outGain[i] * wetShare[i] + (1.0f - wetShare[i]) * x;
        }

        // Runs after the mix, so the dry share is filtered as well and warmth still acts at mix 0.
        lowPass (warmthFilter[(size_t) c], warmthGlides, warmth, cutoff, sampleRate, data, n);
    }
}

//==============================================================================
float OstrevaneBitcrusher::quantise (float x, int bits) noexcept
{
    // With 8 bits d is 128: 0.5 becomes 64 / 128, and 1.0 rounds to 128 but is limited to 127,
    // giving 0.992. With 1 bit the only results are -1 and 0.
    const float d = std::ldexp (1.0f, bits - 1);
    return juce::jlimit (-d, d - 1.0f, std::round (d * x)) / d;
}

void OstrevaneBitcrusher::prepare (double fs, int)
{
    heldLeft = heldRight = 0.0f;
    holdCounter = 0;
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
}

void OstrevaneBitcrusher::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const int bits = wordLength (getParameterValue ("bitDepth"));
    const int reduction = (int) getParameterValue ("sampleRateReduction");
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < n; ++i)
    {
        // Taken once per frame, ahead of both channels, so left and right share one mix value.
        const float m = mix.next();

        // With a reduction of 4 the counter reaches 4 on every fourth sample, which is then held
        // for four outputs; until the first capture after prepare() the held value is 0. The count
        // carries over between calls. Testing with >= lets a reduction lowered below the current
        // count take effect on the next sample.
        if (++holdCounter >= reduction)
        {
            holdCounter = 0;
            heldLeft = quantise (left[i], bits);
            if (right != nullptr)
                heldRight = quantise (right[i], bits);
        }

        left[i] = (1.0f - m) * left[i] + m * heldLeft;
        if (right != nullptr)
            right[i] = (1.0f - m) * right[i] + m * heldRight;
    }
}

} // namespace ostrevane::processors
