/*
 * Places and widens stereo signals in place with four effects. Three set gains: one scales and
 * balances the channels before a mid/side stage, one mixes them through a two-by-two matrix of pan
 * gains, and one scales mid and side directly. The fourth sends the right channel through all-pass
 * stages and a delay line, leaving the left as it came. prepare() must run first, since it sets
 * the ramp lengths and starting values that process() moves on from. The channel pan also has a
 * stepped path, chosen in applyToBuffer() before process() runs.
 */
#include "processors/effects/StereoEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneUtility::OstrevaneUtility (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "gain", "Gain", -24.0f, 24.0f, 0.0f, 0.5f },
        { "pan", "Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "phaseInvertL", "Phase Invert L", 0.0f, 1.0f, 0.0f, 1.0f },
        { "phaseInvertR", "Phase Invert R", 0.0f, 1.0f, 0.0f, 1.0f },
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "mono", "Mono", 0.0f, 1.0f, 0.0f, 1.0f }
    });
}

OstrevaneUtility::~OstrevaneUtility() = default;

OstrevaneChannelPan::OstrevaneChannelPan (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // The parameters are kept as pointers and read directly rather than by key. The defaults, left
    // at -1 and right at 1, send each input to its own side, so the signal passes practically
    // unchanged.
    panL = addParameter ("panL", "Left Pan", -1.0f, 1.0f, -1.0f, 0.0f);
    panR = addParameter ("panR", "Right Pan", -1.0f, 1.0f, 1.0f, 0.0f);
    depth = addParameter ("depth", "Pan Depth", -6.0f, -2.5f, -3.0f, 0.0f);
    trackMute = addParameter ("trackMute", "Mute", 0.0f, 1.0f, 0.0f, 1.0f);
}

OstrevaneChannelPan::~OstrevaneChannelPan() = default;

OstrevaneStereoImager::OstrevaneStereoImager (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "midGain", "Mid Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "sideGain", "Side Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "balance", "Balance", -100.0f, 100.0f, 0.0f, 1.0f }
    });
}

OstrevaneStereoImager::~OstrevaneStereoImager() = default;

OstrevaneStereoSpreader::OstrevaneStereoSpreader (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "spread", "Spread", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Delay", 1.0f, 100.0f, 15.0f, 0.1f },
        { "freqSpread", "Freq Spread", 0.0f, 100.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneStereoSpreader::~OstrevaneStereoSpreader() = default;

//==============================================================================
void OstrevaneUtility::prepare (double fs, int)
{
    // The ramp is counted in samples: 960 at 48000 Hz. reset() leaves a smoother at its old
    // target, so the jump to the present values follows it.
    const int ramp = (int) std::floor (0.02 * fs);
    gainSmoothed.reset (ramp);
    leftBalanceSmoothed.reset (ramp);
    rightBalanceSmoothed.reset (ramp);
    setTargets (true);
    width.prepare (fs, dsp::gainRampSeconds, getParameterValue ("width") / 100.0f);
}

void OstrevaneUtility::setTargets (bool jump)
{
    const float gain = dsp::gainFromDecibels (getParameterValue ("gain"));
    const float p = juce::jlimit (-1.0f, 1.0f, getParameterValue ("pan") / 100.0f);
    // Pan only turns down the side it moves away from. At pan 50, p is 0.5, so left gets cos(45
    // degrees) = 0.707 and right stays at 1. The lower limit of 0 catches the tiny negative cosine
    // that rounding can give at full pan, which would flip the polarity.
    const float c = juce::jmax (std::cos (std::abs (p) * juce::MathConstants<float>::halfPi), 0.0f);
    const float left = p > 0.0f ? c : 1.0f, right = p < 0.0f ? c : 1.0f;

    for (auto [smoother, value] : { std::pair { &gainSmoothed, gain }, std::pair { &leftBalanceSmoothed, left }, std::pair { &rightBalanceSmoothed, right } })
    {
        // Jumping avoids a glide from stale values at a start. Otherwise the smoother glides, and
        // setting an unchanged target leaves a running ramp undisturbed, so this can be called for
        // each block.
        if (jump)
            smoother->setCurrentAndTargetValue (value);
        else
            smoother->setTargetValue (value);
    }
}

void OstrevaneUtility::process (juce::AudioBuffer<float>& buffer, int n)
{
    setTargets (firstBlockPending);

    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    // Polarity is not smoothed: a change takes effect from the first sample of the call.
    const float polarityL = getParameterValue ("phaseInvertL") >= 0.5f ? -1.0f : 1.0f;
    const float polarityR = getParameterValue ("phaseInvertR") >= 0.5f ? -1.0f : 1.0f;
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < n; ++i)
    {
        // The balance ramps advance even for a single channel, which gets gain and polarity but no
        // balance.
        const float g = gainSmoothed.getNextValue();
        const float bl = leftBalanceSmoothed.getNextValue();
        const float br = rightBalanceSmoothed.getNextValue();

        left[i] = g * left[i] * polarityL;

        if (right != nullptr)
        {
            right[i] = g * right[i] * polarityR;
            if (bl != 1.0f) left[i] *= bl;
            if (br != 1.0f) right[i] *= br;
        }
    }

    // Width and mono act on the signal after gain and balance. With pan fully right, mono
    // therefore puts half the right channel on both sides.
    width.follow (getParameterValue ("width") / 100.0f, firstBlockPending);
    const bool mono = getParameterValue ("mono") >= 0.5f;

    // At a settled width of 1 the mid/side round trip would return its input, so it is skipped.
    // isMoving() is tested too because a glide that is just leaving 1 still has 1 as its current
    // value.
    if (right == nullptr || (width.current() == 1.0f && ! width.isMoving() && ! mono))
        return;

    for (int i = 0; i < n; ++i)
    {
        const float mid = (left[i] + right[i]) / 2.0f;
        // Advanced in mono as well, so a width glide runs on while it cannot be heard.
        const float w = width.next();

        if (mono)
        {
            left[i] = right[i] = mid;
        }
        else
        {
            // At width 200, w is 2: left 1 and right 0 give mid 0.5 and side 1, hence 1.5 and
            // -0.5. At width 0 both sides become mid.
            const float side = (left[i] - right[i]) / 2.0f * w;
            left[i] = mid + side;
            right[i] = mid - side;
        }
    }
}

//==============================================================================
OstrevaneChannelPan::Gains OstrevaneChannelPan::channelPanGains (float panLeft, float panRight, float depthDb) noexcept
{
    auto pair = [] (float p)
    {
        // Maps -1, 0 and 1 to 0, 45 and 90 degrees. The cosine is the share sent left and the sine
        // the share sent right, so their squares add up to 1 at any position.
        const float theta = (juce::jlimit (-1.0f, 1.0f, p) + 1.0f) * juce::MathConstants<float>::pi / 4.0f;
        return std::pair { std::cos (theta), std::sin (theta) };
    };

    const auto [ll, lr] = pair (panLeft);
    const auto [rl, rr] = pair (panRight);
    Gains g { ll, lr, rl, rr };

    if (std::abs (depthDb + 3.0f) < 0.0001f)
        return g;

    // The sine-cosine law gives a centred channel -3 dB; raising every share to
    // d / -3 makes that d dB while keeping the ends at 0 and 1.
    const double exponent = juce::jlimit (-6.0, -2.5, (double) depthDb) / -3.0;
    // A depth of -6 gives exponent 2, turning the centre's 0.707 into 0.5. Tiny values go straight
    // to 0 because the cosine at full right can round to just below zero, and pow() of a negative
    // base with a fractional exponent is not a number.
    auto law = [exponent] (float v) { return v < 1.0e-6f ? 0.0f : (float) std::pow ((double) v, exponent); };
    return { law (g.leftToLeft), law (g.leftToRight), law (g.rightToLeft), law (g.rightToRight) };
}

void OstrevaneChannelPan::prepare (double fs, int)
{
    const int ramp = (int) std::floor (0.02 * fs);
    for (auto* s : { &leftToLeft, &leftToRight, &rightToLeft, &rightToRight })
        s->reset (ramp);

    setTargets (true);
    // Starts from the present mute state, so a track that begins muted does not fade out first.
    lastMuteGain = trackMute->getCurrentValue() >= 0.5f ? 0.0f : 1.0f;
    hasSteppedBlock = steppingNow = startGainsTaken = false;
}

void OstrevaneChannelPan::applyToBuffer (const te::PluginRenderContext& rc)
{
    const auto blockStart = rc.editTime.getStart();

    if (rc.bufferNumSamples == 0)
    {
        // The graph steps this block: the first block after a start begins at the
        // curves' values where the block starts, every later one where the last ended.
        steppedBlockStart = blockStart;
        hasSteppedBlock = true;

        // The gains are taken now, while the parameters stand at the block's start.
        // startGainsTaken then stops rampOverCall() from replacing them with the values at the end
        // of the first step.
        if (firstBlockPending && rc.destBuffer != nullptr)
        {
            setTargets (true);
            startGainsTaken = true;
        }

        return;
    }

    // A call belongs to the announced block when its start time is exactly the same; any other
    // call takes the gliding path. hasSteppedBlock keeps the initial steppedBlockStart from
    // matching before a block has been announced. process() reads the result, so it is set before
    // the base class is called.
    steppingNow = hasSteppedBlock && blockStart == steppedBlockStart;
    OstrevanePlugin::applyToBuffer (rc);
}

void OstrevaneChannelPan::rampOverCall (float* left, float* right, int n) noexcept
{
    // Without gains from the block's start, the first step begins at its own target and so runs at
    // constant gain.
    if (firstBlockPending && ! startGainsTaken)
        setTargets (true);

    const auto target = channelPanGains (panL->getCurrentValue(), panR->getCurrentValue(), depth->getCurrentValue());
    const Gains start { leftToLeft.getCurrentValue(), leftToRight.getCurrentValue(),
                        rightToLeft.getCurrentValue(), rightToRight.getCurrentValue() };

    // Sample i of the step takes i / n of the way: the step's first sample has the
    // gains of its start, and the next step starts where this one's line arrives.
    const auto inverse = 1.0f / (float) n;

    for (int i = 0; i < n; ++i)
    {
        // With n = 4, t is 0, 0.25, 0.5 and 0.75; the target itself falls on the first sample of
        // the next step.
        const auto t = (float) i * inverse;
        const float ll = start.leftToLeft + (target.leftToLeft - start.leftToLeft) * t;
        const float lr = start.leftToRight + (target.leftToRight - start.leftToRight) * t;
        const float rl = start.rightToLeft + (target.rightToLeft - start.rightToLeft) * t;
        const float rr = start.rightToRight + (target.rightToRight - start.rightToRight) * t;
        // Both inputs are copied first, because each output needs both and the left one is
        // overwritten before the right is worked out.
        const float l = left[i], r = right[i];
        left[i] = ll * l + rl * r;
        right[i] = lr * l + rr * r;
    }

    // Parks the smoothers on the target. The next step reads its start from them, and a later call
    // on the gliding path carries on from the same gains.
    for (auto [smoother, value] : { std::pair { &leftToLeft, target.leftToLeft }, std::pair { &leftToRight, target.leftToRight },
                                    std::pair { &rightToLeft, target.rightToLeft }, std::pair { &rightToRight, target.rightToRight } })
        smoother->setCurrentAndTargetValue (value);

    startGainsTaken = false;
}

void OstrevaneChannelPan::setTargets (bool jump)
{
    const auto g = channelPanGains (panL->getCurrentValue(), panR->getCurrentValue(), depth->getCurrentValue());

    for (auto [smoother, value] : { std::pair { &leftToLeft, g.leftToLeft }, std::pair { &leftToRight, g.leftToRight },
                                    std::pair { &rightToLeft, g.rightToLeft }, std::pair { &rightToRight, g.rightToRight } })
    {
        if (jump)
            smoother->setCurrentAndTargetValue (value);
        else
            smoother->setTargetValue (value);
    }
}

void OstrevaneChannelPan::process (juce::AudioBuffer<float>& buffer, int n)
{
    // Mute is a separate gain applied after the pan, and it also works on a single channel, which
    // the pan leaves alone.
    const float muteGain = trackMute->getCurrentValue() >= 0.5f ? 0.0f : 1.0f;
    if (firstBlockPending)
        lastMuteGain = muteGain;

    const int channels = juce::jmin (2, buffer.getNumChannels());

    if (channels >= 2 && steppingNow)
    {
        rampOverCall (buffer.getWritePointer (0), buffer.getWritePointer (1), n);
    }
    else if (channels >= 2)
    {
        setTargets (firstBlockPending);
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);

        for (int i = 0; i < n; ++i)
        {
            const float ll = leftToLeft.getNextValue(), lr = leftToRight.getNextValue();
            const float rl = rightToLeft.getNextValue(), rr = rightToRight.getNextValue();
            const float l = left[i], r = right[i];
            left[i] = ll * l + rl * r;
            right[i] = lr * l + rr * r;
        }
    }

    // Both values are needed: a call that unmutes has a gain of 1 but must still fade up from 0.
    if (muteGain == 1.0f && lastMuteGain == 1.0f)
        return;

    if (! buffer.hasBeenCleared())
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            if (muteGain != lastMuteGain)
            {
                auto* data = buffer.getWritePointer (ch);
                // The fade lasts exactly one call. Muting with n = 4 multiplies by 1, 0.75, 0.5
                // and 0.25; the next call finds both gains at 0 and clears the samples instead.
                const float step = (muteGain - lastMuteGain) / (float) n;
                for (int k = 0; k < n; ++k)
                    data[k] *= lastMuteGain + (float) k * step;
            }
            else
            {
                buffer.clear (ch, 0, n);
            }
        }
    }

    // Updated even when the buffer was already clear, so that a mute change during silence does
    // not cause a fade later.
    lastMuteGain = muteGain;
}

//==============================================================================
void OstrevaneStereoImager::process (juce::AudioBuffer<float>& buffer, int n)
{
    if (buffer.getNumChannels() < 2)
        return;

    const float b = juce::jlimit (-1.0f, 1.0f, getParameterValue ("balance") / 100.0f);
    // Side gain and width multiply into one factor: +6 dB with width 50 is about 2 * 0.5, leaving
    // the side almost unchanged.
    sideScale.follow (dsp::gainFromDecibels (getParameterValue ("sideGain")) * getParameterValue ("width") / 100.0f, firstBlockPending);
    midScale.follow (dsp::gainFromDecibels (getParameterValue ("midGain")), firstBlockPending);
    // Balance is linear here, unlike the cosine in OstrevaneUtility: at 30 the left gain is 0.7
    // and the right stays 1.
    leftGain.follow (b > 0.0f ? 1.0f - b : 1.0f, firstBlockPending);
    rightGain.follow (b < 0.0f ? 1.0f + b : 1.0f, firstBlockPending);

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    for (int i = 0; i < n; ++i)
    {
        // Side and mid are both worked out before either channel is written. With the scales and
        // gains at 1, mid + side gives back left and mid - side gives back right.
        const float side = (left[i] - right[i]) / 2.0f * sideScale.next();
        const float mid = (left[i] + right[i]) / 2.0f * midScale.next();
        left[i] = (mid + side) * leftGain.next();
        right[i] = (mid - side) * rightGain.next();
    }
}

void OstrevaneStereoImager::prepare (double fs, int)
{
    const float b = juce::jlimit (-1.0f, 1.0f, getParameterValue ("balance") / 100.0f);
    // These formulas must match the ones in process(), or the smoothers would start away from the
    // values it asks for.
    sideScale.prepare (fs, dsp::gainRampSeconds, dsp::gainFromDecibels (getParameterValue ("sideGain")) * getParameterValue ("width") / 100.0f);
    midScale.prepare (fs, dsp::gainRampSeconds, dsp::gainFromDecibels (getParameterValue ("midGain")));
    leftGain.prepare (fs, dsp::gainRampSeconds, b > 0.0f ? 1.0f - b : 1.0f);
    rightGain.prepare (fs, dsp::gainRampSeconds, b < 0.0f ? 1.0f + b : 1.0f);
}

//==============================================================================
void OstrevaneStereoSpreader::prepare (double fs, int)
{
    // The longest delay is (1 + 0.5) * 100 ms = 150 ms, hence 0.15. The extra sample makes room
    // for the newest one, which is written before the read. At 48000 Hz that makes 7201.
    delayLine.prepare ((int) std::ceil (0.15 * fs) + 1);
    // Makes the next process() call start directly at its own delay, not at one left from before.
    fade.ready = false;
    allpassIn.fill (0.0f);
    allpassOut.fill (0.0f);
    dispersion.prepare (fs, dsp::gainRampSeconds, getParameterValue ("freqSpread") / 100.0f);
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
}

void OstrevaneStereoSpreader::process (juce::AudioBuffer<float>& buffer, int n)
{
    if (buffer.getNumChannels() < 2)
        return;

    // Spread scales the delay by 0.5 to 1.5, so even spread 0 delays the right channel. At 48000
    // Hz, spread 50 with 15 ms gives 720 samples, and spread 0 gives 360.
    const float d = (getParameterValue ("spread") / 100.0f + 0.5f) * getParameterValue ("delay") / 1000.0f * (float) sampleRate;
    dispersion.follow (getParameterValue ("freqSpread") / 100.0f, firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);

    if (! fade.ready)
        fade.initialise (d, sampleRate);
    fade.request (d);

    auto* right = buffer.getWritePointer (1);

    for (int i = 0; i < n; ++i)
    {
        const float x = right[i];
        float v = x;
        const float h = dispersion.next(), m = mix.next();
        // h from 0 to 1 takes t from 1 down to -0.9. The recursion is stable only while t lies
        // strictly between -1 and 1, which is why h = 0 bypasses the stages.
        const float t = 1.0f - 1.9f * h;

        if (h > 0.0f)
        {
            for (size_t k = 0; k < 4; ++k)
            {
                // A first-order all-pass: it shifts phase by frequency and leaves levels alone.
                // Four run in series, each with its own last input and output, and each feeds the
                // next through v.
                const float y = t * v + allpassIn[k] - t * allpassOut[k];
                allpassIn[k] = v;
                allpassOut[k] = y;
                v = y;
            }
        }

        // Written first, so the line is read d samples behind this sample.
        delayLine.write (v);
        const float wet = fade.read (delayLine, 1.0f);
        fade.advance();
        // The dry share is the untouched input x, with neither the dispersion nor the delay.
        right[i] = (1.0f - m) * x + m * wet;
    }
}

} // namespace ostrevane::processors
