/*
 * Runs a chorus, flanger or phaser in place, the first two on a modulated delay line and the third
 * on a chain of all-pass filters. applyParameters only stores values; each process call copies
 * them, hands them to the chosen engine as ramp targets and then runs it. The sweep comes from the
 * engine's own oscillator, or, with tempo sync, from a curve that fillSyncLfo computes first.
 * prepare must come before process, as it sizes the per-channel state and the sweep buffers.
 */
#include "processors/fxdesigner/ModulationBlock.h"

#include "processors/FilterLimits.h"
#include "processors/fxdesigner/NoteValues.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    constexpr float twoPi = juce::MathConstants<float>::twoPi;

    void startRamp (juce::SmoothedValue<float>& ramp, int steps, float value) noexcept
    {
        ramp.reset (steps);
        ramp.setCurrentAndTargetValue (value);
    }

    // Ends a ramp at its target, so that after a reset no glide from before is heard.
    void snap (juce::SmoothedValue<float>& ramp) noexcept
    {
        ramp.setCurrentAndTargetValue (ramp.getTargetValue());
    }

    /** The engines' own sine LFO: sin(phase - π), then the phase advances. */
    float nextOscillatorValue (float& phase, juce::SmoothedValue<float>& frequency, float lfoSampleRate) noexcept
    {
        const float f = frequency.getNextValue();
        // Equal to -sin(phase): it starts at 0, falls to -1 after a quarter cycle and peaks after
        // three. fillSyncLfo uses the same shape, so both sources sweep alike.
        const float value = std::sin (phase - juce::MathConstants<float>::pi);
        // lfoSampleRate is the rate at which this is called, not always the audio rate: the phaser
        // calls it once per four samples.
        phase += twoPi * f / lfoSampleRate;
        while (phase >= twoPi)
            phase -= twoPi;
        return value;
    }

    juce::dsp::AudioBlock<float> leadingBlock (juce::AudioBuffer<float>& buffer, int channels) noexcept
    {
        return { buffer.getArrayOfWritePointers(), (size_t) channels, (size_t) buffer.getNumSamples() };
    }

    double frac (double x) noexcept        { return x - std::floor (x); }
}

//==============================================================================
void ModulationBlock::ChorusFlangerEngine::prepare (const juce::dsp::ProcessSpec& spec, bool flanger, float centreMs)
{
    isFlanger = flanger;
    centreDelayMs = juce::jlimit (1.0f, 100.0f, centreMs);
    sampleRate = spec.sampleRate;

    // 110 ms covers the widest chorus sweep: a centre limited to 100 ms plus 20 * 0.5 = 10 ms at a
    // depth of 1. At 48000 Hz that is 5280 samples.
    line.setMaximumDelayInSamples ((int) std::ceil (sampleRate * 110.0 / 1000.0));
    line.prepare (spec);

    mixer.setMixingRule (juce::dsp::DryWetMixingRule::linear);
    mixer.prepare (spec);

    feedback.assign (spec.numChannels, {});
    lastOutput.assign (spec.numChannels, 0.0f);
    delayTimes.assign (spec.maximumBlockSize, 0.0f);

    const int steps = (int) std::floor (sampleRate * 0.05);
    lfoSampleRate = (float) sampleRate;
    phase = 0.0f;
    // Starting values only: the block's prepare sets the real targets right after, and the ramps
    // reach them in 50 ms.
    startRamp (frequency, steps, 1.0f);
    startRamp (sweep, steps, 0.125f);
    for (auto& f : feedback)
        startRamp (f, steps, 0.0f);

    mixer.setWetMixProportion (0.5f);
    mixer.reset();
    line.reset();
}

void ModulationBlock::ChorusFlangerEngine::setFeedback (float value) noexcept
{
    // Each channel has its own ramp because the chorus processes channels one after another; a
    // shared ramp would be further along for the second.
    for (auto& f : feedback)
        f.setTargetValue (value);
}

void ModulationBlock::ChorusFlangerEngine::reset() noexcept
{
    std::fill (lastOutput.begin(), lastOutput.end(), 0.0f);
    line.reset();
    phase = 0.0f;
    snap (frequency);
    snap (sweep);
    for (auto& f : feedback)
        snap (f);
    mixer.reset();
}

void ModulationBlock::ChorusFlangerEngine::process (juce::AudioBuffer<float>& buffer, const float* externalLfo) noexcept
{
    // Limited to what prepare sized; channels and samples beyond that stay as they came in.
    const int channels = juce::jmin (buffer.getNumChannels(), (int) lastOutput.size());
    const int n = juce::jmin (buffer.getNumSamples(), (int) delayTimes.size());

    if (channels <= 0 || n <= 0)
        return;

    for (int i = 0; i < n; ++i)
    {
        // With an external curve, the engine's phase and frequency ramp stand still.
        const float lfo = externalLfo != nullptr ? externalLfo[i] : nextOscillatorValue (phase, frequency, lfoSampleRate);
        const float v = sweep.getNextValue();
        const float x = v * lfo;
        // The flanger sweeps upwards from 1 ms, the chorus to both sides of its centre. At a depth
        // of 0.35 the sweep is 0.175, which gives the flanger 1 to 6 ms and a chorus centred on 8
        // ms 4.5 to 11.5 ms.
        const float ms = isFlanger ? (x + v) * 14.2857141f + 1.0f : x * 20.0f + centreDelayMs;
        // The delays are worked out once for all channels, so they move together and the ramps
        // advance once per sample. The floor of 1 ms matters for deep chorus sweeps, where 8 - 10
        // would be negative.
        delayTimes[(size_t) i] = juce::jmax (ms, 1.0f) * (float) sampleRate / 1000.0f;
    }

    auto block = leadingBlock (buffer, channels).getSubBlock (0, (size_t) n);
    // The dry signal must be taken before the loop below overwrites the buffer.
    mixer.pushDrySamples (block);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* s = buffer.getWritePointer (ch);
        auto& fb = feedback[(size_t) ch];
        float last = lastOutput[(size_t) ch];

        for (int i = 0; i < n; ++i)
        {
            // Feedback is subtracted, so a positive amount returns inverted. Each push is paired
            // with one pop, which keeps the line's read and write positions in step.
            line.pushSample (ch, s[i] - last);
            const float y = line.popSample (ch, delayTimes[(size_t) i]);
            s[i] = y;
            last = y * fb.getNextValue();
        }

        // Carries the feedback sample into the next buffer, so that the loop does not break at the
        // boundary.
        lastOutput[(size_t) ch] = last;
    }

    mixer.mixWetSamples (block);
}

//==============================================================================
void ModulationBlock::PhaserEngine::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = spec.sampleRate;

    for (auto& stage : stages)
    {
        stage.setType (juce::dsp::FirstOrderTPTFilterType::allpass);
        stage.prepare (spec);
    }

    mixer.setMixingRule (juce::dsp::DryWetMixingRule::linear);
    mixer.prepare (spec);
    feedback.assign (spec.numChannels, {});
    lastOutput.assign (spec.numChannels, 0.0f);
    // One cutoff per four samples, plus one because a buffer can start on an update point: 5
    // samples can hold updates at 0 and 4.
    cutoffs.assign ((size_t) (spec.maximumBlockSize / 4 + 1), 0.0f);

    // The oscillator and sweep step at a quarter of the audio rate, so their 50 ms ramps have 600
    // steps at 48000 Hz, while the feedback ramp, read at every sample, has 2400.
    lfoSampleRate = (float) (sampleRate * 0.25);
    phase = 0.0f;
    startRamp (frequency, (int) std::floor (lfoSampleRate * 0.05), 1.0f);
    startRamp (sweep, (int) std::floor (sampleRate * 0.25 * 0.05), 0.25f);
    for (auto& f : feedback)
        startRamp (f, (int) std::floor (sampleRate * 0.05), 0.0f);

    mixer.setWetMixProportion (0.5f);
    mixer.reset();
    for (auto& stage : stages)
        stage.reset();
    updateCounter = 0;
}

void ModulationBlock::PhaserEngine::setFeedback (float value) noexcept
{
    for (auto& f : feedback)
        f.setTargetValue (value);
}

void ModulationBlock::PhaserEngine::reset() noexcept
{
    std::fill (lastOutput.begin(), lastOutput.end(), 0.0f);
    for (auto& stage : stages)
        stage.reset();
    phase = 0.0f;
    snap (frequency);
    snap (sweep);
    for (auto& f : feedback)
        snap (f);
    mixer.reset();
    updateCounter = 0;
}

void ModulationBlock::PhaserEngine::process (juce::AudioBuffer<float>& buffer, const float* externalLfo) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), (int) lastOutput.size());
    const int n = buffer.getNumSamples();
    const int u = updateCounter;

    if (channels <= 0 || n <= 0)
        return;

    // The cutoffs of this call's update points (every fourth sample of the running cycle).
    const int first = (4 - u) % 4;
    // With the counter at 3 and 10 samples, first is 1 and there are (10 - 1 - 1) / 4 + 1 = 3
    // points, at samples 1, 5 and 9.
    const int points = first < n ? juce::jmin ((n - 1 - first) / 4 + 1, (int) cutoffs.size()) : 0;

    for (int k = 0; k < points; ++k)
    {
        const float lfo = externalLfo != nullptr ? externalLfo[first + 4 * k] : nextOscillatorValue (phase, frequency, lfoSampleRate);
        cutoffs[(size_t) k] = phaserCutoff (lfo * sweep.getNextValue(), sampleRate);
    }

    auto block = leadingBlock (buffer, channels);
    mixer.pushDrySamples (block);

    // Sample by sample over the channels, so that each update point sets the six shared
    // cutoffs once for every channel: each channel starts the call at the cutoff the
    // stages had and follows the same sequence of cutoffs.
    int counter = u, k = 0;

    for (int i = 0; i < n; ++i)
    {
        // Past the last computed cutoff the stages keep the one they have.
        if (counter == 0 && k < points)
        {
            for (auto& stage : stages)
                stage.setCutoffFrequency (cutoffs[(size_t) k]);
            ++k;
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* s = buffer.getWritePointer (ch);
            float x = s[i] - lastOutput[(size_t) ch];

            for (auto& stage : stages)
                x = stage.processSample (ch, x);

            s[i] = x;
            lastOutput[(size_t) ch] = x * feedback[(size_t) ch].getNextValue();
        }

        counter = (counter + 1) & 3;
    }

    mixer.mixWetSamples (block);
    // Keeps the four-sample cycle running across buffers of any length: after 10 samples from 3 it
    // is 1, so the next update falls on sample 3, four after the last.
    updateCounter = (u + n) % 4;
}

//==============================================================================
float ModulationBlock::phaserMaximumCutoff (double fs) noexcept
{
    // 20 kHz applies at 44100 Hz, where 0.49 of the rate is 21609; at 32000 Hz the limit is 15680.
    return juce::jmin ((float) (fs * 0.49), 20000.0f);
}

float ModulationBlock::phaserCutoff (float p, double fs) noexcept
{
    const float low = std::log10 (20.0f);
    const float high = std::log10 (phaserMaximumCutoff (fs));
    // The sweep is even in pitch, not in hertz: between 20 Hz and 20 kHz, p = 0 gives the
    // geometric middle, about 632 Hz, and p = -0.5 or 0.5 the ends.
    return limitBelowNyquist (std::pow (10.0f, (high - low) * juce::jlimit (0.0f, 1.0f, p + 0.5f) + low), fs);
}

//==============================================================================
ModulationBlock::ModulationBlock (Kind k, const GeneratedModuleSpec& module)
    : kind (k),
      params ({ { { "rateHz", defaultModulationRate (module) }, { "depth", 0.35 },
                  { "feedback", defaultModulationFeedback (module) }, { "mix", 0.35 },
                  { "tempoSync", 0.0 }, { "noteValue", 2.0 } } })
{
    // The copies are filled here as well because prepare takes its ramp targets from them without
    // reading params.
    applyParameters (module);
    readCopies();
}

void ModulationBlock::applyParameters (const GeneratedModuleSpec& module)
{
    params.read (module);
}

void ModulationBlock::readCopies() noexcept
{
    tempoSynced = params[tempoSync] >= 0.5;
    noteBeats = beatsOfNoteValue (params[noteValue]);
    // A synced rate is one cycle per note value: 120 bpm and 2 beats give 120 / 60 / 2 = 1 Hz.
    rate = tempoSynced ? (float) juce::jlimit (0.001, 99.0, tempo / 60.0 / noteBeats) : params.asFloat (rateHz);
    depth = params.asFloat (depthParam);
    feedback = params.asFloat (feedbackParam);
    mix = params.asFloat (mixParam);
}

void ModulationBlock::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = spec.sampleRate;
    syncLfo.assign (spec.maximumBlockSize, 0.0f);
    freePhase = 0.0;

    if (kind == phaser)
    {
        phaserEngine.prepare (spec);
        phaserEngine.frequency.setTargetValue (rate);
        phaserEngine.sweep.setTargetValue (depth * 0.5f);
        phaserEngine.setFeedback (feedback);
        phaserEngine.mixer.setWetMixProportion (mix);
    }
    else
    {
        chorusEngine.prepare (spec, kind == flanger, 8.0f);
        chorusEngine.frequency.setTargetValue (rate);
        chorusEngine.sweep.setTargetValue (depth * 0.5f);
        chorusEngine.setFeedback (feedback);
        chorusEngine.mixer.setWetMixProportion (mix);
    }
}

void ModulationBlock::reset()
{
    chorusEngine.reset();
    phaserEngine.reset();
    freePhase = 0.0;
}

void ModulationBlock::setTempo (double bpm)
{
    // A tempo of zero or less is ignored, so the last good one stays in use.
    if (bpm <= 0.0 || bpm == tempo)
        return;

    tempo = bpm;
    if (tempoSynced)
        rate = (float) juce::jlimit (0.001, 99.0, tempo / 60.0 / noteBeats);
}

void ModulationBlock::fillSyncLfo (int numSamples) noexcept
{
    // Guards the divisions below against a note length of zero.
    const double b = juce::jmax (noteBeats, 1.0e-6);
    double increment, start;

    if (transport.isPlaying)
    {
        // While playing, the phase comes from the song position, so the sweep falls in the same
        // place each time a passage plays: beat 2.5 with a 2-beat cycle is 1.25 cycles, a quarter
        // of the way in.
        increment = transport.beatsPerSample / b;
        start = transport.ppqPosition / b;
    }
    else
    {
        increment = tempo / (sampleRate * 60.0 * b);
        start = freePhase;
    }

    const int count = juce::jmin (numSamples, (int) syncLfo.size());
    // Each phase is computed from the start rather than summed, so rounding does not build up.
    // frac uses floor, so positions before zero wrap correctly too: -0.25 becomes 0.75.
    for (int i = 0; i < count; ++i)
        syncLfo[(size_t) i] = (float) -std::sin (juce::MathConstants<double>::twoPi * frac (start + i * increment));

    // Updated while playing as well, so that when the transport stops the sweep runs on from where
    // it was.
    freePhase = frac (start + numSamples * increment);
}

void ModulationBlock::process (juce::AudioBuffer<float>& buffer)
{
    // Must come first: it decides whether the synced curve is needed and refreshes the note length
    // that fillSyncLfo divides by.
    readCopies();

    const float* external = nullptr;
    if (tempoSynced)
    {
        fillSyncLfo (buffer.getNumSamples());
        external = syncLfo.data();
    }

    if (kind == phaser)
    {
        phaserEngine.frequency.setTargetValue (rate);
        phaserEngine.sweep.setTargetValue (depth * 0.5f);
        phaserEngine.setFeedback (feedback);
        phaserEngine.mixer.setWetMixProportion (mix);
        phaserEngine.process (buffer, external);
    }
    else
    {
        chorusEngine.frequency.setTargetValue (rate);
        chorusEngine.sweep.setTargetValue (depth * 0.5f);
        chorusEngine.setFeedback (feedback);
        chorusEngine.mixer.setWetMixProportion (mix);
        chorusEngine.process (buffer, external);
    }
}

} // namespace ostrevane::processors
