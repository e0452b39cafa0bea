/*
 * Adds a reverberant tail to up to two channels, working in place on the buffer. A block is copied
 * aside as the dry signal, delayed, summed to one feed, run through eight parallel combs per
 * channel and four all-passes in series, then low-cut, high-cut and mixed with the dry copy. Most
 * stages have a fast route for still settings and a per-sample one for gliding settings. prepare
 * must run before process, because it sizes the delay lines and the dry buffer and sets the base
 * delays from which updateCombTuning works.
 */
#include "processors/effects/OstrevaneReverb.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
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
    // The names must stand in the order of the Param indices used to read them.
    parameter = ParameterReader<7> (*this, { "size", "decay", "damping", "predelay", "mix", "tailLowCut", "tailHighCut" });
}

OstrevaneReverb::~OstrevaneReverb() = default;

double OstrevaneReverb::getTailLength() const
{
    // Decay is the time to fall by 60 dB, so 70/60 of it reaches -70 dB. The defaults, 2 s and 20
    // ms, give about 2.35 s.
    return parameter[Param::decay] * 70.0 / 60.0 + parameter[Param::predelay] * 0.001;
}

namespace
{
    // Delays in samples at 44.1 kHz, scaled to the actual rate where they are used.
    constexpr int combTunings[8] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
    constexpr int allpassTunings[4] = { 556, 441, 341, 225 };
    // Samples added to the right channel's delays, so the two sides, fed with the same mono sum,
    // give different tails.
    constexpr int stereoSpread = 23;

    constexpr int chunk = 128;       // samples per pass through the network
}

void OstrevaneReverb::prepare (double fs, int block)
{
    // 1640 is the longest comb, 1617 + 23, and 1.5 the largest size scale. The two extra samples
    // leave room for the tap at whole + 1 that a gliding delay reads. At 48 kHz this comes to
    // 2680.
    const int combLength = (int) std::ceil (fs * 1640.0 * 1.5 / 44100.0) + 2;

    for (int c = 0; c < 2; ++c)
    {
        combLanes[(size_t) c].prepare (combLength);

        for (int j = 0; j < 8; ++j)
        {
            auto& comb = combs[(size_t) c][(size_t) j];
            comb.baseDelay = combTunings[j] + stereoSpread * c;
            // Delay changes ramp over 50 ms and feedback changes over 10 ms.
            comb.delaySamples.reset ((int) std::floor (0.05 * fs));
            comb.feedback.reset ((int) std::floor (0.01 * fs));
        }

        for (int k = 0; k < 4; ++k)
        {
            // Whole-number arithmetic that rounds down: 556 at 48 kHz becomes 605. The product is
            // formed before the division to keep the precision.
            const int length = juce::jmax (1, ((allpassTunings[k] + stereoSpread * c) * (int) fs) / 44100);
            allpasses[(size_t) c][(size_t) k].prepare (length);
        }
    }

    // Needs the base delays and ramp lengths set above. It starts the combs at their tuning
    // instead of gliding there.
    updateCombTuning (parameter[Param::size], parameter[Param::decay], true);

    dampingSmoothed.reset ((int) std::floor (0.01 * fs));
    // The knob's 0 to 100 maps to 0 to 0.4, so the default 50 gives 0.2.
    dampingSmoothed.setCurrentAndTargetValue (parameter[Param::damping] / 100.0f * 0.4f);
    mix.prepare (fs, dsp::gainRampSeconds, parameter[Param::mix] / 100.0f);
    lowCutFrequency.prepare (fs, dsp::glideRampSeconds, parameter[Param::tailLowCut]);
    highCutFrequency.prepare (fs, dsp::glideRampSeconds, parameter[Param::tailHighCut]);

    // A fixed size for every rate; the longest pre-delay, 200 ms, takes 38400 samples at 192 kHz.
    for (auto& line : preDelayLines)
        line.prepare (96000);

    // Makes the next process call start the fade at the pre-delay knob's value at that time.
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
    // Size 0 to 100 scales the delays by 0.5 to 1.5.
    const float scale = juce::jlimit (0.0f, 100.0f, size) / 100.0f + 0.5f;

    for (auto& channel : combs)
    {
        for (auto& comb : channel)
        {
            const int d = juce::jmax (1, (int) std::floor (comb.baseDelay * fs * scale / 44100.0));
            // After decay seconds the signal has gone round fs * decay / d times, and this gain
            // makes that add up to -60 dB whatever the comb's length. With d = 1116 at 44.1 kHz
            // and a decay of 2 s, g is about 0.916. The lower limit on decay prevents a division
            // by zero.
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

bool OstrevaneReverb::tuningGlides (int channels) const noexcept
{
    if (dampingSmoothed.isSmoothing())
        return true;

    // Only the channels in use count. With one channel the right-hand ramps are never advanced, so
    // checking them would hold runCombs on its slow path.
    for (int c = 0; c < channels; ++c)
        for (const auto& comb : combs[(size_t) c])
            if (comb.delaySamples.isSmoothing() || comb.feedback.isSmoothing())
                return true;

    return false;
}

// The comb sums of `n` samples into `left` (and `right`, or none for one channel).
void OstrevaneReverb::runCombs (const float* input, float* left, float* right, int n) noexcept
{
    const int channels = right != nullptr ? 2 : 1;
    float* const outputs[] = { left, right };

    if (! tuningGlides (channels))
    {
        const float damping = dampingSmoothed.getTargetValue();
        std::array<std::array<int, 8>, 2> delays;
        std::array<dsp::CombLanes::Tick, 2> ticks;

        for (int c = 0; c < channels; ++c)
        {
            std::array<float, 8> gains;

            for (size_t j = 0; j < 8; ++j)
            {
                // A delay at rest is a whole number, since updateCombTuning rounds it down, so the
                // cast loses nothing.
                delays[(size_t) c][j] = (int) combs[(size_t) c][j].delaySamples.getCurrentValue();
                gains[j] = combs[(size_t) c][j].feedback.getTargetValue();
            }

            // The eight gains travel as two groups of four, one group per vector.
            ticks[(size_t) c] = { damping, dsp::loadLanes (gains.data()), dsp::loadLanes (gains.data() + 4) };
        }

        if (channels == 2)
        {
            dsp::CombLanes::processTwo (combLanes[0], delays[0], ticks[0], left, combLanes[1], delays[1], ticks[1], right, input, n);
        }
        else
        {
            const auto& tick = ticks[0];
            combLanes[0].process (delays[0], input, left, n, [&tick] (int) { return tick; });
        }

        return;
    }

    // A size, decay or damping change glides: sample by sample, a fractional delay
    // interpolating between the two taps around it.
    for (int i = 0; i < n; ++i)
    {
        // Drawn once per sample, outside the channel loop, so both channels share one damping
        // ramp.
        const float damping = dampingSmoothed.getNextValue();

        for (int c = 0; c < channels; ++c)
        {
            auto& lanes = combLanes[(size_t) c];
            float sum = 0.0f;

            for (int j = 0; j < 8; ++j)
            {
                auto& comb = combs[(size_t) c][(size_t) j];
                float y;

                if (! comb.delaySamples.isSmoothing())
                {
                    y = lanes.tap (j, (int) comb.delaySamples.getCurrentValue());
                }
                else
                {
                    // A delay of 1116.25 takes three quarters of tap 1116 and one quarter of tap
                    // 1117.
                    const float d = comb.delaySamples.getNextValue();
                    const int whole = (int) d;
                    const float fraction = d - (float) whole;
                    const float newer = lanes.tap (j, whole);
                    y = newer + (lanes.tap (j, whole + 1) - newer) * fraction;
                }

                // The tap is read before the line is fed, and the lines move on only after all
                // eight have been fed, as advance applies to the whole set.
                lanes.feed (j, y, damping, comb.feedback.getNextValue(), input[i]);
                sum += y;
            }

            lanes.advance();
            outputs[c][i] = sum;
        }
    }
}

void OstrevaneReverb::cutTail (juce::AudioBuffer<float>& buffer, int channels, int n, dsp::SmoothedParameter& frequency,
                               bool highPass, dsp::Biquad& design, std::array<dsp::BiquadState, 2>& states, bool& active) noexcept
{
    auto designAt = [this, highPass] (float f)
    {
        return highPass ? dsp::butterworthHighPass (sampleRate, f) : dsp::butterworthLowPass (sampleRate, f);
    };

    const bool moving = frequency.isMoving();
    // At the end stops, 20 Hz for the low cut and 20 kHz for the high cut, the filter is skipped
    // altogether. A moving glide still counts as in use, so turning a knob to its stop runs the
    // ramp out before the filter drops away.
    const bool inUse = moving || (highPass ? frequency.current() > 20.0f : frequency.current() < 20000.0f);

    // The states were left as they stood when the filter was last in use, so they are cleared
    // before it joins in again.
    if (inUse && ! active)
    {
        for (auto& s : states) s.reset();

        // A low-pass switched in from rest would start its output at a fraction of the
        // input, a jump: it starts as if its input had held the first sample (a
        // high-pass from rest already passes that sample on).
        if (! highPass)
        {
            const auto c = designAt (frequency.current());

            for (int ch = 0; ch < channels; ++ch)
            {
                const float x = buffer.getSample (ch, 0);
                // These are the states a constant input x settles to when the output is x as well,
                // which holds because a low-pass has a gain of 1 at 0 Hz. The first output is then
                // b0 * x + s1 = x.
                states[(size_t) ch].s2 = c.b2 * x - c.a2 * x;
                states[(size_t) ch].s1 = c.b1 * x - c.a1 * x + states[(size_t) ch].s2;
            }
        }
    }

    active = inUse;

    if (! inUse)
        return;

    if (! moving)
    {
        design = designAt (frequency.current());
        for (int ch = 0; ch < channels; ++ch)
            states[(size_t) ch].process (design, buffer.getWritePointer (ch), n);
        return;
    }

    float* const samples[] = { buffer.getWritePointer (0), channels >= 2 ? buffer.getWritePointer (1) : nullptr };

    for (int i = 0; i < n; ++i)
    {
        // One step of the glide serves both channels of the sample.
        design = designAt (frequency.next());

        for (int ch = 0; ch < channels; ++ch)
            samples[ch][i] = states[(size_t) ch].processSample (design, samples[ch][i]);
    }

    for (auto& s : states) s.flush();
}

void OstrevaneReverb::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    mix.follow (parameter[Param::mix] / 100.0f, firstBlockPending);
    lowCutFrequency.follow (parameter[Param::tailLowCut], firstBlockPending);
    highCutFrequency.follow (parameter[Param::tailHighCut], firstBlockPending);
    // The pre-delay in samples: 20 ms at 48 kHz is 960.
    const float t = (float) sampleRate * parameter[Param::predelay] / 1000.0f;
    const float size = parameter[Param::size];
    const float decay = parameter[Param::decay];

    // The first block jumps to its tuning. Later ones set new targets only on a change.
    if (firstBlockPending)
        updateCombTuning (size, decay, true);
    else if (size != lastSize || decay != lastDecay)
        updateCombTuning (size, decay, false);

    dampingSmoothed.setTargetValue (parameter[Param::damping] / 100.0f * 0.4f);
    if (firstBlockPending)
        dampingSmoothed.setCurrentAndTargetValue (dampingSmoothed.getTargetValue());

    if (! preDelayFade.ready)
        preDelayFade.initialise (t, sampleRate);
    preDelayFade.request (t);

    // Has to come before the pre-delay, which overwrites the buffer. It holds as many samples as
    // the block size given to prepare.
    for (int ch = 0; ch < channels; ++ch)
        dryBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    auto* left = buffer.getWritePointer (0);
    auto* right = channels >= 2 ? buffer.getWritePointer (1) : nullptr;

    // The pre-delay writes first, so a delay of 0 passes the sample straight through.
    // At a still delay the whole block is written, then each sample's read after its
    // write is taken.
    const float preDelayRead = preDelayFade.current + 1.0f;

    if (! preDelayFade.isCrossfading() && preDelayLines[0].canReadBehind (preDelayRead, n))
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            // The whole input must be in the line before the read, which writes over the same
            // buffer.
            preDelayLines[(size_t) ch].writeAll (buffer.getReadPointer (ch), n);
            preDelayLines[(size_t) ch].readBehind (preDelayRead, buffer.getWritePointer (ch), n);
        }
    }
    else for (int i = 0; i < n; ++i)
    {
        preDelayLines[0].write (left[i]);
        left[i] = preDelayFade.read (preDelayLines[0], 1.0f);

        if (right != nullptr)
        {
            preDelayLines[1].write (right[i]);
            right[i] = preDelayFade.read (preDelayLines[1], 1.0f);
        }

        // Advanced after both channels have read, so they share one position in the crossfade.
        preDelayFade.advance();
    }

    // Then the combs over a stretch, each all-pass over it, and the wet gain: every line
    // sees its samples in the order of a per-sample loop, so the result is that loop's.
    for (int start = 0; start < n; start += chunk)
    {
        // For n = 300 the stretches are 128, 128 and 44 samples.
        const int m = juce::jmin (chunk, n - start);
        float* l = left + start;
        float* r = right != nullptr ? right + start : nullptr;
        std::array<float, chunk> input;
        const dsp::Lanes4 inputGain = dsp::broadcastLanes (0.015f);
        int i = 0;

        // The sides are added without halving, so equal channels drive the combs twice as hard as
        // a single one.
        if (r != nullptr)
            for (; i + 4 <= m; i += 4)
                dsp::storeLanes (input.data() + i, (dsp::loadLanes (l + i) + dsp::loadLanes (r + i)) * inputGain);
        else
            for (; i + 4 <= m; i += 4)
                dsp::storeLanes (input.data() + i, dsp::loadLanes (l + i) * inputGain);

        // Takes the up to three samples left over when m is not a multiple of four, with the same
        // gain.
        for (; i < m; ++i)
            input[(size_t) i] = (r != nullptr ? l[i] + r[i] : l[i]) * 0.015f;

        // The feed sits in its own array because the comb sums overwrite l and r.
        runCombs (input.data(), l, r, m);

        for (auto& allpass : allpasses[0])
            allpass.process (l, m);
        juce::FloatVectorOperations::multiply (l, 3.0f, m);

        if (r != nullptr)
        {
            for (auto& allpass : allpasses[1])
                allpass.process (r, m);
            juce::FloatVectorOperations::multiply (r, 3.0f, m);
        }
    }

    // The cuts act on the wet signal only, ahead of the mix, so the dry share stays unfiltered.
    cutTail (buffer, channels, n, lowCutFrequency, true, lowCut, lowCutState, lowCutActive);
    cutTail (buffer, channels, n, highCutFrequency, false, highCut, highCutState, highCutActive);

    if (mix.isMoving())
    {
        dsp::blendWithDry (buffer, dryBuffer, channels, n, mix);
        return;
    }

    // A linear mix: at 30 % the output is 0.3 of the wet signal plus 0.7 of the dry.
    const float wetShare = mix.current();
    const dsp::Lanes4 wetGain = dsp::broadcastLanes (wetShare), dryGain = dsp::broadcastLanes (1.0f - wetShare);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* wet = buffer.getWritePointer (ch);
        const auto* dry = dryBuffer.getReadPointer (ch);
        int i = 0;

        for (; i + 4 <= n; i += 4)
            dsp::storeLanes (wet + i, wetGain * dsp::loadLanes (wet + i) + dryGain * dsp::loadLanes (dry + i));

        for (; i < n; ++i)
            wet[i] = wetShare * wet[i] + (1.0f - wetShare) * dry[i];
    }
}

} // namespace ostrevane::processors
