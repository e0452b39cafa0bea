/*
 * Four modulation effects that add their parameters in the constructor, set up lines, phases and
 * smoothers in prepare, then work in place, sample by sample, in process. Chorus, flanger and
 * vibrato move the read point of a delay line, while the phaser sweeps a chain of all-pass stages.
 * prepare must run before process, because it sizes the lines, and phases and feedback carry over
 * from block to block. At most two channels are processed, and each effect ends in a linear
 * dry/wet blend.
 */
#include "processors/effects/ModulationEffects.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneChorus::OstrevaneChorus (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // "voices" holds the number of voices less one, so the default of 1 gives two.
    addParameters ({
        { "rate", "Rate", 0.1f, 5.0f, 1.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 40.0f, 1.0f },
        { "delay", "Delay", 5.0f, 50.0f, 20.0f, 0.1f },
        { "voices", "Voices", 0.0f, 3.0f, 1.0f, 1.0f },
        { "spread", "Spread", 0.0f, 100.0f, 100.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevaneChorus::~OstrevaneChorus() = default;

OstrevanePhaser::OstrevanePhaser (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // Mode 1 follows the input's envelope and any other value runs the LFO. "stages" is an index
    // into the table in stageCount, so the default of 2 means six stages.
    addParameters ({
        { "mode", "Mode", 0.0f, 2.0f, 0.0f, 1.0f },
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, 1.0f },
        { "centerFreq", "Center Freq", 100.0f, 4000.0f, 1000.0f, 1.0f },
        { "stages", "Stages", 0.0f, 4.0f, 2.0f, 1.0f },
        { "feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevanePhaser::~OstrevanePhaser() = default;

OstrevaneFlanger::OstrevaneFlanger (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // The top of "delay", 20 ms, times the sweep's largest factor of 9 sets the line length in
    // prepare, so raising it means lengthening the lines too.
    addParameters ({
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Manual", 0.5f, 20.0f, 5.0f, 0.1f },
        { "feedback", "Feedback", 0.0f, 95.0f, 50.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f }
    });
}

OstrevaneFlanger::~OstrevaneFlanger() = default;

OstrevaneVibrato::OstrevaneVibrato (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 15.0f, 5.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 30.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 1.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f }
    });
}

OstrevaneVibrato::~OstrevaneVibrato() = default;

//==============================================================================
float lfoWaveValue (float phase, int waveform) noexcept
{
    // Wraps a phase of any size or sign into one cycle: 1.25 becomes 0.25 and -0.25 becomes 0.75.
    const float x = phase - std::floor (phase);

    switch (waveform)
    {
        case 0:  return std::sin (juce::MathConstants<float>::twoPi * x);
        // Phases 0, 0.25, 0.5 and 0.75 give -1, 0, 1 and 0, a quarter cycle behind the sine.
        case 1:  return x < 0.5f ? 4.0f * x - 1.0f : 3.0f - 4.0f * x;
        case 2:  return x < 0.5f ? 1.0f : -1.0f;
        case 3:  return 2.0f * x - 1.0f;
        default: return 0.0f;
    }
}

namespace
{
    int roundedChoice (float v) noexcept     { return (int) std::lround (v); }

    // A line read after this tick's write: a delay of 0 is the sample just written.
    float readAfterPush (const dsp::RingDelay& line, float delay) noexcept
    {
        // The limit comes before the added 1, so the line is asked for an offset between 1 and its
        // capacity.
        return line.read (juce::jlimit (0.0f, (float) (line.getCapacity() - 1), delay) + 1.0f);
    }
}

//==============================================================================
OstrevaneChorus::VoiceGains OstrevaneChorus::voiceGains (int n, float spread) noexcept
{
    VoiceGains g;
    g.left.fill (1.0f);
    g.right.fill (1.0f);
    // Keeps the power of voices that differ from one another about level: four voices are each
    // scaled by 0.5.
    g.norm = 1.0f / std::sqrt ((float) n);

    // Also keeps the divisor n - 1 from being zero.
    if (n > 1)
    {
        for (int k = 0; k < n; ++k)
        {
            // h is the voice's place from -spread to +spread. The far side is turned down by a
            // cosine and the near side stays at 1: three voices at full spread get left gains of
            // 1, 1, 0 and right gains of 0, 1, 1.
            const float h = spread * (2.0f * (float) k / (float) (n - 1) - 1.0f);
            const float c = std::cos (std::abs (h) * juce::MathConstants<float>::halfPi);
            g.left[(size_t) k] = h > 0.0f ? c : 1.0f;
            g.right[(size_t) k] = h < 0.0f ? c : 1.0f;
        }
    }

    return g;
}

void OstrevaneChorus::prepare (double fs, int)
{
    // A fixed length that does not follow the rate: the longest delay, 50 ms plus a 5 ms swing,
    // takes 2640 samples at 48 kHz.
    for (auto& voice : voiceDelayLines)
        for (auto& line : voice)
            line.prepare (192001);

    // With equal phases all voices would read the same delay and add up to one louder voice.
    voicePhases = { 0.0f, 0.25f, 0.5f, 0.75f };
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
    depth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("depth"));
    centre.prepare (fs, dsp::glideRampSeconds, getParameterValue ("delay"));
    spread.prepare (fs, dsp::gainRampSeconds, getParameterValue ("spread") / 100.0f);
}

void OstrevaneChorus::process (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const int n = juce::jlimit (1, 4, roundedChoice (getParameterValue ("voices")) + 1);
    const float rateStep = getParameterValue ("rate") / (float) sampleRate;
    const float fs = (float) sampleRate;

    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    depth.follow (getParameterValue ("depth"), firstBlockPending);
    centre.follow (getParameterValue ("delay"), firstBlockPending);
    spread.follow (getParameterValue ("spread") / 100.0f, firstBlockPending);
    // Worked out for each block, as the voice count can change while spread is at rest.
    auto gains = voiceGains (n, spread.current());

    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = left[i], xR = right != nullptr ? right[i] : xL;
        float wetL = 0.0f, wetR = 0.0f;
        // Stepped outside the voice loop, so a ramp takes the same time for any voice count.
        const float m = mix.next(), depthNow = depth.next(), centreNow = centre.next();

        if (spread.isMoving())
            gains = voiceGains (n, spread.next());

        for (int k = 0; k < n; ++k)
        {
            auto& phase = voicePhases[(size_t) k];
            const float lfo = std::sin (juce::MathConstants<float>::twoPi * phase);
            phase += rateStep;
            if (phase >= 1.0f) phase -= 1.0f;

            auto& lines = voiceDelayLines[(size_t) k];
            lines[0].write (xL);
            lines[1].write (xR);
            // Depth is still in percent, and 100 swings the delay 5 ms either way. Around the
            // shortest centre of 5 ms that spans 0 to 10 ms, so it does not go negative. Depth 40
            // around 20 ms gives 18 to 22 ms, or 864 to 1056 samples at 48 kHz.
            const float d = (depthNow * 0.05f * lfo + centreNow) / 1000.0f * fs;
            wetL += gains.left[(size_t) k] * readAfterPush (lines[0], d);
            wetR += gains.right[(size_t) k] * readAfterPush (lines[1], d);
        }

        left[i] = gains.norm * wetL * m + (1.0f - m) * xL;
        if (right != nullptr)
            right[i] = gains.norm * wetR * m + (1.0f - m) * xR;
    }
}

//==============================================================================
void OstrevaneFlanger::prepare (double fs, int)
{
    // The longest sweep is 20 ms times 9, or 0.18 s: 8640 samples at 48 kHz, plus a margin of
    // five.
    for (auto& line : delayLine)
        line.prepare ((int) std::ceil (0.18 * fs) + 4 + 1);

    lfoPhase = 0.0;
    feedbackSamples.fill (0.0f);

    const int ramp = (int) std::floor (0.05 * fs);
    // Sets the ramp length in samples, 2400 at 48 kHz. The calls below then place each smoother at
    // its parameter, so playback does not start with a glide.
    for (auto* s : { &delaySmoothed, &depthSmoothed, &feedbackSmoothed, &mixSmoothed })
        s->reset (ramp);

    delaySmoothed.setCurrentAndTargetValue (getParameterValue ("delay"));
    depthSmoothed.setCurrentAndTargetValue (getParameterValue ("depth") / 100.0f);
    feedbackSmoothed.setCurrentAndTargetValue (getParameterValue ("feedback") / 100.0f);
    mixSmoothed.setCurrentAndTargetValue (getParameterValue ("mix") / 100.0f);
}

void OstrevaneFlanger::process (juce::AudioBuffer<float>& buffer, int n)
{
    delaySmoothed.setTargetValue (getParameterValue ("delay"));
    depthSmoothed.setTargetValue (getParameterValue ("depth") / 100.0f);
    feedbackSmoothed.setTargetValue (getParameterValue ("feedback") / 100.0f);
    mixSmoothed.setTargetValue (getParameterValue ("mix") / 100.0f);

    // A parameter changed since prepare takes effect at once on the first block.
    if (firstBlockPending)
        for (auto* s : { &delaySmoothed, &depthSmoothed, &feedbackSmoothed, &mixSmoothed })
            s->setCurrentAndTargetValue (s->getTargetValue());

    const double rate = getParameterValue ("rate");
    const double k = std::log (9.0);
    const int channels = juce::jmin (2, buffer.getNumChannels());
    const float maxDelay = (float) getDelayCapacity();

    for (int i = 0; i < n; ++i)
    {
        const double lfo = std::sin (juce::MathConstants<double>::twoPi * lfoPhase);
        lfoPhase += rate / sampleRate;
        lfoPhase -= std::floor (lfoPhase);

        const float D = delaySmoothed.getNextValue();
        const float p = depthSmoothed.getNextValue();
        // The factor on D is 9 to the power p * lfo, so the sweep covers the same ratio above and
        // below: a depth of 50 % around 5 ms runs from 1.67 to 15 ms.
        const float d = juce::jlimit (0.0f, maxDelay, (float) (std::exp (p * lfo * k) * D * sampleRate / 1000.0));
        const float g = feedbackSmoothed.getNextValue();
        const float m = mixSmoothed.getNextValue();

        for (int c = 0; c < channels; ++c)
        {
            auto& x = buffer.getWritePointer (c)[i];
            // The feedback comes from the sample before, since this sample's output can only be
            // read after the write. The parameter's top of 95 keeps g below 1.
            delayLine[(size_t) c].write (x - g * feedbackSamples[(size_t) c]);
            const float y = readAfterPush (delayLine[(size_t) c], d);
            feedbackSamples[(size_t) c] = y;
            // x refers to the buffer itself, so this replaces the input and must follow the write
            // to the line.
            x = (1.0f - m) * x + m * y;
        }
    }
}

//==============================================================================
int OstrevanePhaser::stageCount (float stages) noexcept
{
    static constexpr int counts[] = { 2, 4, 6, 8, 12, 12 };
    // Out-of-range values take an end entry: -3 gives 2 stages and 9 gives 12.
    return counts[juce::jlimit (0, 5, roundedChoice (stages))];
}

void OstrevanePhaser::prepare (double fs, int)
{
    // Clears all twelve stages, as a later block may use more of them than the present setting
    // does.
    for (auto& s : leftStages)  s.s = 0.0f;
    for (auto& s : rightStages) s.s = 0.0f;
    lfoPhase = envelope = feedbackLeft = feedbackRight = 0.0f;

    depth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("depth") / 100.0f);
    sensitivity.prepare (fs, dsp::gainRampSeconds, getParameterValue ("sensitivity") / 100.0f);
    feedback.prepare (fs, dsp::gainRampSeconds, getParameterValue ("feedback") / 100.0f);
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
    centre.prepare (fs, dsp::glideRampSeconds, getParameterValue ("centerFreq"));
}

void OstrevanePhaser::process (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const int mode = roundedChoice (getParameterValue ("mode"));
    const int n = stageCount (getParameterValue ("stages"));
    const float rate = getParameterValue ("rate");
    depth.follow (getParameterValue ("depth") / 100.0f, firstBlockPending);
    sensitivity.follow (getParameterValue ("sensitivity") / 100.0f, firstBlockPending);
    feedback.follow (getParameterValue ("feedback") / 100.0f, firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    centre.follow (getParameterValue ("centerFreq"), firstBlockPending);
    const float fs = (float) sampleRate;
    const float attackCoef = std::exp (-1.0f / (0.01f * fs));
    // The release lasts one LFO period, so the rate also sets how fast the envelope falls: 0.5 Hz
    // gives 2 s. The inner floor prevents a division by zero.
    const float releaseCoef = std::exp (-1.0f / (juce::jmax (1.0f / juce::jmax (rate, 0.01f), 0.01f) * fs));

    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = left[i], xR = right != nullptr ? right[i] : xL;
        // The louder channel drives one envelope, so both sides sweep together. It is tracked in
        // LFO mode too, so a switch to mode 1 starts from the present level.
        const float level = juce::jmax (std::abs (xL), std::abs (xR));
        envelope += (level - envelope) * (1.0f - (level > envelope ? attackCoef : releaseCoef));
        const float depthNow = depth.next(), sensitivityNow = sensitivity.next(), feedbackNow = feedback.next();
        const float m = mix.next(), centreNow = centre.next();

        float G;
        if (mode == 1)
        {
            // Silence gives 0, the bottom of the sweep and not its centre. At a sensitivity of 50
            // % the top needs a level of 1, at 100 % a level of 0.5.
            G = juce::jlimit (0.0f, 1.0f, sensitivityNow * envelope * 2.0f);
        }
        else
        {
            G = 0.5f + 0.5f * std::sin (juce::MathConstants<float>::twoPi * lfoPhase);
            lfoPhase += rate / fs;
            if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
        }

        // The sweep is even in octaves, up to two either way: at full depth a centre of 1000 Hz
        // runs from 250 to 4000 Hz.
        const float fc = dsp::limitBelowNyquist (juce::jlimit (20.0f, 20000.0f, centreNow * std::exp2 ((2.0f * G - 1.0f) * 2.0f * depthNow)), sampleRate);
        lastSweep = fc;
        // tan corrects for the frequency warping of the bilinear transform, and g is the gain that
        // Stage uses. A quarter of the sample rate gives t = 1 and g = 0.5.
        const double t = std::tan (juce::MathConstants<double>::pi * fc / sampleRate);
        const float g = (float) (t / (1.0 + t));

        // Adds the chain's output of the previous sample. All-pass stages leave the level of a
        // steady tone unchanged, so the limit of 0.95 keeps the loop gain below 1.
        float yL = xL + feedbackNow * feedbackLeft;
        float yR = xR + feedbackNow * feedbackRight;

        for (int k = 0; k < n; ++k)
        {
            yL = leftStages[(size_t) k].process (yL, g);
            yR = rightStages[(size_t) k].process (yR, g);
        }

        feedbackLeft = yL;
        feedbackRight = yR;
        left[i] = (1.0f - m) * xL + m * yL;
        if (right != nullptr)
            right[i] = (1.0f - m) * xR + m * yR;
    }
}

//==============================================================================
void OstrevaneVibrato::prepare (double fs, int)
{
    // The longest delay is 5 ms, just 960 samples even at 192 kHz.
    for (auto& line : delayLine)
        line.prepare (4411);
    lfoPhase = 0.0;
    depth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("depth") / 100.0f);
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
}

void OstrevaneVibrato::process (juce::AudioBuffer<float>& buffer, int n)
{
    depth.follow (getParameterValue ("depth") / 100.0f, firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);
    const int waveform = roundedChoice (getParameterValue ("waveform"));
    const double step = getParameterValue ("rate") / sampleRate;
    const float fs = (float) sampleRate;
    const int channels = juce::jmin (2, buffer.getNumChannels());

    for (int i = 0; i < n; ++i)
    {
        // The wave is shifted to 0..1, so the delay runs from 0 to depth * 5 ms: 30 % peaks at 1.5
        // ms, 72 samples at 48 kHz. The change in delay is what bends the pitch.
        const float d = depth.next() * (0.5f * lfoWaveValue ((float) lfoPhase, waveform) + 0.5f) * 5.0f / 1000.0f * fs;
        const float m = mix.next();

        for (int c = 0; c < channels; ++c)
        {
            auto& x = buffer.getWritePointer (c)[i];
            delayLine[(size_t) c].write (x);
            x = (1.0f - m) * x + m * readAfterPush (delayLine[(size_t) c], d);
        }

        // Advanced after the channel loop, so both channels share one delay curve.
        lfoPhase += step;
        if (lfoPhase >= 1.0) lfoPhase -= 1.0;
    }
}

} // namespace ostrevane::processors
