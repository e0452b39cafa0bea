/*
 * Modulates audio in place with a low-frequency wave, which drives the gain of the tremolo and
 * auto pan and the cutoff of the auto filter. `prepare` comes first: it sets the glides and the
 * phase that `process` carries from call to call. A call points the glides at the current
 * parameter values, then steps them along with the samples. The phase either accumulates in
 * `lfoPhase` at a rate in Hz or is derived from the tempo position, and the synced path still
 * stores its end phase there, so switching sync off carries on without a jump in phase.
 */
#include "processors/effects/LfoEffects.h"

#include "processors/effects/ModulationEffects.h"
#include "processors/fxdesigner/NoteValues.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneTremolo::OstrevaneTremolo (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // The ids are looked up as strings here and in `runStereoLfo`, so a renamed id must change in
    // both places. "rate", "waveform", "tempoSync" and "noteValue" are shared with the auto pan
    // through that function.
    addParameters ({
        { "rate", "Rate", 0.1f, 20.0f, 4.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "stereoPhase", "Stereo Phase", 0.0f, 180.0f, 0.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneTremolo::~OstrevaneTremolo() = default;

OstrevaneAutoPan::OstrevaneAutoPan (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "rate", "Rate", 0.1f, 10.0f, 2.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "phase", "Phase", 0.0f, 360.0f, 180.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneAutoPan::~OstrevaneAutoPan() = default;

OstrevaneAutoFilter::OstrevaneAutoFilter (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "frequency", "Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "resonance", "Resonance", 0.1f, 20.0f, 5.0f, 0.1f },
        { "filterType", "Type", 0.0f, 2.0f, 0.0f, 1.0f },
        { "lfoRate", "LFO Rate", 0.01f, 20.0f, 1.0f, 0.01f },
        { "lfoDepth", "LFO Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "lfoWaveform", "LFO Wave", 0.0f, 3.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f }
    });
}

OstrevaneAutoFilter::~OstrevaneAutoFilter() = default;

//==============================================================================
float lfoWaveValueSoftSquare (double phase, int waveform, double c) noexcept
{
    // Only waveform 2 is softened; the others, and a zero edge width, take the plain wave.
    if (waveform != 2 || c <= 0.0)
        return lfoWaveValue ((float) phase, waveform);

    const double x = phase - std::floor (phase);
    // The signed distance to the nearest edge of the square, positive in the first half cycle and
    // negative in the second, so it passes through 0 at both edges.
    const double v = x < 0.5 ? juce::jmin (0.5 - x, x) : -juce::jmin (1.0 - x, x - 0.5);
    // The edge spans `c` of a cycle, centred on the jump. With c = 0.004, x = 0.001 gives 0.001 /
    // 0.002 = 0.5, x = 0.999 gives -0.5, and x = 0.25 is limited to 1.
    return (float) juce::jlimit (-1.0, 1.0, v / (c * 0.5));
}

namespace
{
    int roundedChoice (float v) noexcept        { return (int) std::lround (v); }
    // Rounds down, so a negative position wraps upwards too: -0.25 gives 0.75.
    double fractionOf (double v) noexcept       { return v - std::floor (v); }

    /** Runs the tremolo's and auto pan's LFO over a call: free at "rate" Hz or locked to
        the tempo, handing each sample's left and right value to `apply`. The right
        channel's offset (in cycles) glides, so turning it never jumps the right LFO. */
    template <class Apply>
    void runStereoLfo (OstrevanePlugin& p, double& lfoPhase, double fs, int n, dsp::SmoothedParameter& offset, Apply&& apply)
    {
        const int waveform = roundedChoice (p.getParameterValue ("waveform"));

        if (p.getParameterValue ("tempoSync") < 0.5f)
        {
            const double rate = p.getParameterValue ("rate");
            // One millisecond as a fraction of a cycle: 4 Hz gives 0.004. The cap of a quarter
            // cycle leaves a very fast square room to reach full level between its edges.
            const double c = juce::jmin (juce::jmax (rate, 0.0) * 0.001, 0.25);

            for (int i = 0; i < n; ++i)
            {
                // `offset.next()` must run once per sample, even when the right value goes unused,
                // or the glide would lose its timing.
                apply (i, lfoWaveValueSoftSquare (lfoPhase, waveform, c), lfoWaveValueSoftSquare (lfoPhase + offset.next(), waveform, c));
                lfoPhase += rate / fs;
                if (lfoPhase >= 1.0) lfoPhase -= 1.0;
            }
            return;
        }

        const auto phase = p.getTempoSyncPhase (n, beatsOfNoteValue (p.getParameterValue ("noteValue")));
        const double c = juce::jmin (juce::jmax (phase.cyclesPerSample * fs, 0.0) * 0.001, 0.25);

        for (int i = 0; i < n; ++i)
        {
            // Computed from the sample position rather than summed up, so rounding errors do not
            // build up and the wave stays locked to the tempo.
            const double x = fractionOf ((double) (phase.startSample + i) * phase.cyclesPerSample + phase.phaseOffset);
            apply (i, lfoWaveValueSoftSquare (x, waveform, c), lfoWaveValueSoftSquare (x + offset.next(), waveform, c));
        }

        lfoPhase = fractionOf ((double) (phase.startSample + n) * phase.cyclesPerSample + phase.phaseOffset);
    }
}

//==============================================================================
void OstrevaneTremolo::prepare (double fs, int)
{
    lfoPhase = 0.0;
    depth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("depth") / 100.0f);
    // Degrees to cycles: 180 becomes 0.5.
    stereoOffset.prepare (fs, dsp::gainRampSeconds, getParameterValue ("stereoPhase") / 360.0f);
}

void OstrevaneTremolo::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    depth.follow (getParameterValue ("depth") / 100.0f, firstBlockPending);
    stereoOffset.follow (getParameterValue ("stereoPhase") / 360.0f, firstBlockPending);
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    runStereoLfo (*this, lfoPhase, sampleRate, n, stereoOffset,
                  [&] (int i, float vl, float vr)
                  {
                      // Taken once per sample and shared by both channels; a second `next()` would
                      // run the glide at double speed.
                      const float d = depth.next();
                      // The wave's peak leaves the level alone and its trough cuts by the full
                      // depth: at depth 0.5, 1 gives a gain of 1 and -1 gives 0.5.
                      left[i] *= 1.0f - d * (1.0f - (0.5f * vl + 0.5f));
                      if (right != nullptr)
                          right[i] *= 1.0f - d * (1.0f - (0.5f * vr + 0.5f));
                  });
}

//==============================================================================
void OstrevaneAutoPan::prepare (double fs, int)
{
    lfoPhase = 0.0;
    depth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("depth") / 100.0f);
    stereoOffset.prepare (fs, dsp::gainRampSeconds, getParameterValue ("phase") / 360.0f);
}

void OstrevaneAutoPan::process (juce::AudioBuffer<float>& buffer, int n)
{
    // Panning needs a pair, so a mono buffer passes through unchanged and the LFO stands still.
    if (buffer.getNumChannels() < 2)
        return;

    depth.follow (getParameterValue ("depth") / 100.0f, firstBlockPending);
    stereoOffset.follow (getParameterValue ("phase") / 360.0f, firstBlockPending);
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    runStereoLfo (*this, lfoPhase, sampleRate, n, stereoOffset,
                  [&] (int i, float vl, float vr)
                  {
                      const float d = depth.next();
                      // Here the peak cuts and the trough leaves the level alone, the reverse of
                      // the tremolo. At depth 0.5 and a phase of 180 degrees, a sine peak on the
                      // left gives gains of 0.5 and 1. The lower limit keeps a wave value below -1
                      // from boosting.
                      left[i] *= 1.0f - d * juce::jmax (0.0f, 0.5f * vl + 0.5f);
                      right[i] *= 1.0f - d * juce::jmax (0.0f, 0.5f * vr + 0.5f);
                  });
}

//==============================================================================
float OstrevaneAutoFilter::qualityFor (int filterType, float r) noexcept
{
    // The band-pass takes the resonance as its Q directly; the other types read it as decibels, so
    // 20 becomes a Q of 10.
    return filterType == 2 ? r : std::pow (10.0f, r / 20.0f);
}

dsp::Biquad OstrevaneAutoFilter::design (int filterType, float fc, float q, double fs) noexcept
{
    // The cutoff can reach 20 kHz, which is above half the sample rate at 32 kHz, for example.
    fc = dsp::limitBelowNyquist (fc, fs);

    switch (filterType)
    {
        case 1:  return dsp::Biquad::fromArray (dsp::Designs::makeHighPass (fs, fc, q));
        case 2:  return dsp::Biquad::fromArray (dsp::Designs::makeBandPass (fs, fc, q));
        default: return dsp::Biquad::fromArray (dsp::Designs::makeLowPass (fs, fc, q));
    }
}

void OstrevaneAutoFilter::prepare (double fs, int block)
{
    for (auto& f : filter) f.reset();
    lfoPhase = 0.0;
    // Zero makes the next free-running call start a new LFO step at once.
    controlCountdown = 0;

    if (dryBuffer.getNumChannels() != 2 || dryBuffer.getNumSamples() != block)
        dryBuffer.setSize (2, block);

    frequency.prepare (fs, dsp::glideRampSeconds, getParameterValue ("frequency"));
    resonance.prepare (fs, dsp::glideRampSeconds, getParameterValue ("resonance"));
    lfoDepth.prepare (fs, dsp::gainRampSeconds, getParameterValue ("lfoDepth") / 100.0f);
    mix.prepare (fs, dsp::gainRampSeconds, getParameterValue ("mix") / 100.0f);
}

void OstrevaneAutoFilter::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if (channels == 0)
        return;

    const int filterType = roundedChoice (getParameterValue ("filterType"));
    const float rate = getParameterValue ("lfoRate");
    const int waveform = roundedChoice (getParameterValue ("lfoWaveform"));

    frequency.follow (getParameterValue ("frequency"), firstBlockPending);
    resonance.follow (getParameterValue ("resonance"), firstBlockPending);
    lfoDepth.follow (getParameterValue ("lfoDepth") / 100.0f, firstBlockPending);
    mix.follow (getParameterValue ("mix") / 100.0f, firstBlockPending);

    // The dry signal is needed while the mix still glides, even towards fully wet. It must be
    // copied before the filter overwrites the buffer.
    const bool blends = mix.isMoving() || mix.target() < 0.999f;

    if (blends)
        for (int ch = 0; ch < channels; ++ch)
            dryBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    auto design = [&] (double phase, float f0, float r, float depth)
    {
        // Full depth sweeps two octaves either way. From 1000 Hz at depth 0.5, a wave value of 1
        // gives 2000 Hz and -1 gives 500 Hz.
        const float fc = juce::jlimit (20.0f, 20000.0f, f0 * std::exp2 (lfoWaveValue ((float) phase, waveform) * depth * 2.0f));
        coefficients = OstrevaneAutoFilter::design (filterType, fc, qualityFor (filterType, r), sampleRate);
    };

    // While the knobs glide, the filter is designed afresh at every sample of the
    // glide; otherwise once per 32-sample step of the LFO.
    auto filterChunk = [&] (int start, int length, double phase)
    {
        if (! (frequency.isMoving() || resonance.isMoving() || lfoDepth.isMoving()))
        {
            design (phase, frequency.current(), resonance.current(), lfoDepth.current());

            for (int ch = 0; ch < channels; ++ch)
                filter[(size_t) ch].process (coefficients, buffer.getWritePointer (ch) + start, length);

            return;
        }

        // Only the knobs move within the chunk; the LFO phase stays fixed. Both channels share one
        // design per sample, so the glides step once for the pair.
        for (int i = start; i < start + length; ++i)
        {
            design (phase, frequency.next(), resonance.next(), lfoDepth.next());

            for (int ch = 0; ch < channels; ++ch)
            {
                auto& x = buffer.getWritePointer (ch)[i];
                x = filter[(size_t) ch].processSample (coefficients, x);
            }
        }

        for (int ch = 0; ch < channels; ++ch)
            filter[(size_t) ch].flush();
    };

    if (getParameterValue ("tempoSync") < 0.5f)
    {
        for (int h = 0; h < n;)
        {
            // A step may straddle calls. With n = 48 from a fresh start, chunks of 32 and 16 are
            // filtered, and the next call spends the remaining 16 samples on the same
            // `controlPhase`. `lfoPhase` already holds the start of the following step.
            if (controlCountdown < 1)
            {
                controlPhase = lfoPhase;
                controlCountdown = 32;
                lfoPhase = fractionOf (lfoPhase + rate * 32.0 / sampleRate);
            }

            const int length = juce::jmin (n - h, controlCountdown);
            filterChunk (h, length, controlPhase);
            controlCountdown -= length;
            h += length;
        }
    }
    else
    {
        const auto phase = getTempoSyncPhase (n, beatsOfNoteValue (getParameterValue ("noteValue")));

        for (int h = 0; h < n;)
        {
            const auto index = phase.startSample + h;
            // Ends the chunk at the next multiple of 32 in the synced position: index 40 gives 24
            // samples. The double remainder keeps this right before zero, where index -5 gives 5.
            const int length = juce::jmin (n - h, 32 - (int) (((index % 32) + 32) % 32));
            filterChunk (h, length, fractionOf ((double) index * phase.cyclesPerSample + phase.phaseOffset));
            h += length;
        }

        // Drops any step left over from free running, so switching sync off starts from the
        // `lfoPhase` stored next instead of an old `controlPhase`.
        controlCountdown = 0;
        lfoPhase = fractionOf ((double) (phase.startSample + n) * phase.cyclesPerSample + phase.phaseOffset);
    }

    if (blends)
        dsp::blendWithDry (buffer, dryBuffer, channels, n, mix);
}

} // namespace ostrevane::processors
