/*
 * Turns MIDI and parameter values into the sound of a polyphonic two-oscillator synth and adds it
 * to the host's buffer. For each block, applyToBuffer() gathers the events, reads the parameters
 * into the block settings, and cuts the block into stretches that end where an event or an
 * arpeggiator step changes the voices. renderStretch() runs the voices into per-sample sums, which
 * then pass through drive, volume and filters shared by the voices. SynthDspState carries voices,
 * phases, glides and filter memory from block to block, so prepare() must come before rendering,
 * and readBlockParams() before the block's MIDI.
 */
#include "processors/instruments/OstrevaneSynth.h"

#include "base/DenormalGuard.h"

#include "processors/FilterLimits.h"
#include "te/Edit.h"

#include <cmath>
#include <cstring>

namespace ostrevane::processors
{

namespace
{
    // Eight more slots than voices may sound, so that a stolen voice can finish its short fade
    // while the note that displaced it already starts in another slot.
    constexpr int numVoiceSlots = 32;
    constexpr int maxSoundingVoices = 24;
    constexpr double twoPi = 6.283185307179586;

    bool isOn (float v) noexcept                { return v >= 0.5f; }
    // With the default rounding mode, ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    int roundEven (double v) noexcept           { return static_cast<int> (std::nearbyint (v)); }

    /** A draw of -1..1 from the top 24 bits of a generator output. */
    float bipolarDraw (std::mt19937& generator) noexcept
    {
        // The shift leaves 0 to 16777215, so the result runs from -1 to just below 1. A generator
        // output of 0x80000000 gives exactly 0.
        return static_cast<float> ((generator() >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0);
    }

    // The change per sample that covers 0 to 1 in the given time: 10 ms at 48000 Hz is 480
    // samples, so 1/480. Times under 1 ms count as 1 ms, which also keeps a zero time from
    // dividing by zero.
    float envelopeStep (float ms, double rate) noexcept
    {
        return static_cast<float> (1.0 / (juce::jmax (ms / 1000.0, 0.001) * rate));
    }

    /** Advances an attack-decay-sustain-release envelope by one sample; true when its
        release has just completed. */
    [[gnu::always_inline]] inline bool advanceEnvelope (int32_t& stage, float& level, double& releaseProgress, float releaseStart,
                          float attack, float decay, float sustain, double releaseStep) noexcept
    {
        // Stages 0 and 3 fall to the default and hold the level, so a note keeps the sustain level
        // at which its decay ended, even if the setting moves later.
        switch (stage)
        {
            case 1:
                level += attack;
                if (level >= 1.0f) { level = 1.0f; stage = 2; }
                return false;

            case 2:
                // With sustain at 1 the decay step is 0, but the next test still ends the stage at
                // once, because a level of 1 already meets the sustain.
                level -= decay;
                if (level <= sustain) { level = sustain; stage = 3; }
                return false;

            case 4:
                // The release is a straight line from the level at key-up, so it takes the same
                // time from any level. Starting at 0.5, a quarter of the way through gives 0.75 *
                // 0.5 = 0.375.
                releaseProgress += releaseStep;
                if (releaseProgress >= 1.0)
                {
                    level = 0.0f;
                    // The stage is still 4 here. renderVoiceStretch() clears it for the amp
                    // envelope, which ends the voice, and ignores this answer for the filter
                    // envelope, whose voice may go on sounding with the filter level at 0.
                    return true;
                }

                level = static_cast<float> ((1.0 - releaseProgress) * releaseStart);
                return false;

            default:
                return false;
        }
    }

    /** The key, velocity and slot-independent random values of one note-on. */
    void seedVoiceRandoms (SynthVoice& v, int note, float velocity, size_t dustLength, double rate) noexcept
    {
        // Key and velocity alone pick the draws, so the same key struck equally hard gets the same
        // drift and the same place in the dust loop again. The unsigned products may wrap, which
        // is well defined.
        const auto k = static_cast<uint32_t> (juce::jlimit (0, 127, note)) * 0x1BBCD880u
                     + static_cast<uint32_t> (juce::jlimit (0, 127, roundEven (velocity * 127.0))) * 0x9E3779B1u;
        double u[6] {};

        for (uint32_t i = 1; i <= 5; ++i)
            u[i] = unitHash (k + i * 0x85EBCA77u);

        // Both rates are in Hz. For draws from 0 to 1, the first lies between 0.15 and 0.4 and the
        // second between 0.4 and 0.9.
        v.driftRate1 = 0.15 + 0.25 * u[1];
        v.driftRate2 = 0.4 + 0.5 * u[2];
        v.driftPhase1 = twoPi * u[3];
        v.driftPhase2 = twoPi * u[4];
        v.dustOffset = dustLength > 0 ? static_cast<uint64_t> (std::floor (u[5] * static_cast<double> (dustLength))) : 0;

        // Each drift sine is kept as a sine and cosine pair that turn() rotates by a fixed angle
        // per sample, so the voice loop needs no sine call. The turn values depend on the sample
        // rate: 0.4 Hz at 48000 Hz is 2 pi * 0.4 / 48000 radians a sample.
        v.driftSin1 = std::sin (v.driftPhase1);
        v.driftCos1 = std::cos (v.driftPhase1);
        v.driftSin2 = std::sin (v.driftPhase2);
        v.driftCos2 = std::cos (v.driftPhase2);
        v.driftTurnSin1 = std::sin (twoPi * v.driftRate1 / rate);
        v.driftTurnCos1 = std::cos (twoPi * v.driftRate1 / rate);
        v.driftTurnSin2 = std::sin (twoPi * v.driftRate2 / rate);
        v.driftTurnCos2 = std::cos (twoPi * v.driftRate2 / rate);
    }

    /** One sample's turn of a phasor (sin, cos). */
    void turn (double& s, double& c, double turnSin, double turnCos) noexcept
    {
        // Both new values need both old ones. Without the copies, the sine would be worked out
        // from the cosine that has already turned, and the pair would drift away from unit length.
        const double s0 = s, c0 = c;
        c = c0 * turnCos - s0 * turnSin;
        s = s0 * turnCos + c0 * turnSin;
    }

    // The exponent sets how much velocity matters: 0 gives full gain at any velocity, 1 is
    // proportional, and 2 turns a velocity of 0.5 into 0.25.
    float velocityGain (float v, float exponent) noexcept
    {
        return std::pow (juce::jlimit (0.0f, 1.0f, v), exponent);
    }

    // Fills a two-second loop with faint noise within 0.02 of zero, for draws from 0 to 1, and
    // lays 16 decaying clicks over it. The draws come from hashes of the index, not from a running
    // generator, so the oscillator and LFO noise sequences are left alone.
    void buildDustLoop (std::vector<float>& loop, double rate)
    {
        const int m = juce::jmax (1, roundEven (2.0 * rate));
        loop.assign (static_cast<size_t> (m), 0.0f);

        for (int t = 0; t < m; ++t)
            loop[(size_t) t] = static_cast<float> (0.02 * (2.0 * unitHash (0x526D5114u + static_cast<uint32_t> (t) * 0x85EBCA77u) - 1.0));

        // A click lasts 2 ms and falls with a time constant of 0.2 ms. At 48000 Hz that is 96
        // samples and 9.6 samples, so a click is cut off when it has fallen to about e to the
        // power of -10.
        const int width = juce::jmax (1, static_cast<int> (std::ceil (0.002 * rate)));

        for (uint32_t i = 0; i < 16; ++i)
        {
            const auto position = static_cast<int> (std::floor (m * unitHash (0x526D5114u + i * 0x9E3779B1u)));
            const double sign = unitHash (0x5E44E602u + i * 0x9E3779B1u) < 0.5 ? -1.0 : 1.0;
            const double amplitude = sign * (0.25 + 0.75 * unitHash (0xD8591B8Bu + i * 0x9E3779B1u));

            // The remainder wraps a click that starts near the end round to the front, so the loop
            // repeats without cutting it short.
            for (int k = 0; k < width; ++k)
                loop[(size_t) ((position + k) % m)] += static_cast<float> (amplitude * std::exp (-k / (0.0002 * rate)));
        }
    }
}

//==============================================================================
FilterSlopeStages decodeFilterSlope (float slopeDb) noexcept
{
    // Rounds to the nearest multiple of 6 dB: 14 gives 2 steps (12 dB), and 15 lies halfway and
    // goes up to 3 steps (18 dB).
    const int n = static_cast<int> (std::floor (juce::jlimit (0.0f, 24.0f, slopeDb) / 6.0f + 0.5f));

    // The slope is built from a two-pole filter (12 dB) and an extra stage, where 1 is first order
    // (6 dB) and 2 is a second two-pole (12 dB). Thus 18 dB is two-pole plus first order, and zero
    // steps bypass the filter.
    switch (n)
    {
        case 0:  return { false, 0 };
        case 1:  return { false, 1 };
        case 2:  return { true, 0 };
        case 3:  return { true, 1 };
        default: return { true, 2 };
    }
}

namespace
{
    // The limit of 0.015625 octaves equals 18.75 cents, well above the 10 cents that drift can
    // reach. The negated test also sends a NaN to the library, since a comparison with NaN is
    // false.
    [[gnu::always_inline]] inline float exp2NearZero (float x) noexcept
    {
        // Near 0 the library's single-precision exp2 reduces to this cubic in double
        // precision (its table step is 1/32, so the index is 0 and the scale 1); inline,
        // the per-voice drift avoids a library call each sample. Elsewhere the library answers.
        if (! (std::abs (x) < 0.015625f))
            return std::exp2 (x);

        const double r = x;
        // z carries the cubic and square terms, y the linear and constant ones, so an input of 0
        // gives exactly 1. oscillatorIncrements() repeats these constants in the same order; a
        // change here must be made there too, or its two loops would give different pitches.
        const double z = 0x1.c6af84b912394p-5 * r + 0x1.ebfce50fac4f3p-3;
        const double y = 0x1.62e42ff0c52d6p-1 * r + 1.0;
        return static_cast<float> (z * (r * r) + y);
    }
}

float smallExp2 (float x) noexcept
{
    return exp2NearZero (x);
}

namespace
{
    /** renderOscillator() inlined into the voice loop, where it runs twice per voice and sample. */
    [[gnu::always_inline]] inline float oscillatorSample (float phase, int shape, float pulseWidth, std::mt19937& noise) noexcept
    {
        // The voices keep their phases in 0..1: the library floor call is needed only
        // for a phase from outside that range (the result is the same either way).
        const float p = phase >= 0.0f && phase < 1.0f ? phase : phase - std::floor (phase);

        // At a phase of 0.25 the saw gives -0.5 and the triangle 0. The noise ignores the phase
        // and takes one draw per call, so the order of calls decides which voice gets which value.
        // A shape outside 0..3 is silent.
        switch (shape)
        {
            case 0:  return 2.0f * p - 1.0f;
            case 1:  return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
            case 2:  return p < pulseWidth ? 1.0f : -1.0f;
            case 3:  return bipolarDraw (noise);
            default: return 0.0f;
        }
    }
}

float renderOscillator (float phase, int shape, float pulseWidth, std::mt19937& noise) noexcept
{
    return oscillatorSample (phase, shape, pulseWidth, noise);
}

void SynthVoice::release() noexcept
{
    // The release starts from wherever the levels stand, so a key let go during the attack falls
    // from there without a jump. Calling this on a voice already in release would start the full
    // release time again.
    ampReleaseStart = ampLevel;
    filterReleaseStart = filterLevel;
    ampStage = filterStage = 4;
    ampReleaseProgress = filterReleaseProgress = 0.0;
}

//==============================================================================
SynthDspState::SynthDspState()
{
    voices.reserve (numVoiceSlots);
    // handleMidi() holds a note at most once in this list, so 128 places cover the MIDI range and
    // an insert needs no new memory while audio runs.
    heldNotes.reserve (128);

    for (auto* f : { &highPass, &highPassSecond })
        f->setType (juce::dsp::StateVariableTPTFilterType::highpass);

    for (auto* f : { &lowPass, &lowPassSecond })
        f->setType (juce::dsp::StateVariableTPTFilterType::lowpass);

    highPassFirstOrder.setType (juce::dsp::FirstOrderTPTFilterType::highpass);
    lowPassFirstOrder.setType (juce::dsp::FirstOrderTPTFilterType::lowpass);
    // The resonance knob drives the first two-pole filter alone. The second stays at 0.5, which
    // adds no peak of its own, so a 24 dB slope does not resonate twice.
    highPassSecond.setResonance (0.5f);
    lowPassSecond.setResonance (0.5f);
}

void SynthDspState::prepare (double rate, int blockSize)
{
    sampleRate = rate;
    // The constructor and reset() leave this list empty, with memory reserved. Until it is filled
    // here, noteOn() finds no slot and drops its note.
    voices.resize (numVoiceSlots);
    volumeRamp = {};

    for (auto* g : { &osc1Level, &osc2Level, &ringLevel, &driveGain, &vcaExponent, &modDepth })
        g->prepare (rate, dsp::gainRampSeconds, 0.0f);

    // The envelope amounts and the key tracking move the cutoffs: they glide as those do.
    for (auto* g : { &hpfCutoff, &lpfCutoff, &hpfResonance, &lpfResonance, &hpfEnv, &lpfEnv, &hpfKey, &lpfKey })
        g->prepare (rate, dsp::glideRampSeconds, 0.0f);

    // The zeros given to the glides above are placeholders: this flag makes the next
    // followGlides() jump straight to the knob values, where the first note would otherwise sweep
    // up from nothing.
    glidesPending = true;

    // One channel is enough, because the synth renders in mono and applyToBuffer() adds the same
    // samples to each output channel.
    const juce::dsp::ProcessSpec spec { rate, static_cast<juce::uint32> (juce::jmax (1, blockSize)), 1 };

    // A cutoff kept from another rate may sit above this rate's Nyquist limit.
    for (auto* f : { &highPass, &lowPass, &highPassSecond, &lowPassSecond })
    {
        // The cutoff goes in after prepare(), since the coefficients worked out from it depend on
        // the new sample rate.
        f->reset();
        f->prepare (spec);
        f->setCutoffFrequency (limitBelowNyquist (f->getCutoffFrequency(), rate));
    }

    for (auto* f : { &highPassFirstOrder, &lowPassFirstOrder })
    {
        f->prepare (spec);
        f->setCutoffFrequency (limitBelowNyquist (f->getCutoffFrequency(), rate));
    }

    highPassSecond.setResonance (0.5f);
    lowPassSecond.setResonance (0.5f);

    buildDustLoop (dustLoop, rate);

    highPassSlope = decodeFilterSlope (12.0f);
    lowPassSlope = highPassSlope;
    // No limited cutoff can equal -1, so the first update sets both filters, and applySlopes()
    // reads a value not above 0 as no cutoff yet. The zero countdown lets that update happen on
    // the first sample.
    lastHighPassCutoff = lastLowPassCutoff = -1.0f;
    filterCountdown = 0;
}

void SynthDspState::reset()
{
    // Everything goes back to its constructed state except the memory of three vectors and the
    // controller positions. The sample rate and the slots are not kept, so prepare() must run
    // again before notes can sound.
    auto kept = channel;
    auto keptVoices = std::move (voices);
    auto keptHeld = std::move (heldNotes);
    auto keptDust = std::move (dustLoop);

    *this = SynthDspState();

    // Clearing empties the vectors but keeps their capacity, which is why they were moved out
    // before the assignment that would have replaced them.
    keptVoices.clear();
    keptHeld.clear();
    keptDust.clear();
    voices = std::move (keptVoices);
    heldNotes = std::move (keptHeld);
    dustLoop = std::move (keptDust);
    voices.reserve (numVoiceSlots);
    heldNotes.reserve (128);

    // A controller is sent when it moves, not when playback restarts. Losing these values would
    // leave the synth out of step with the player's bend, wheel, volume and expression until the
    // next movement.
    channel.pitchBendRaw = kept.pitchBendRaw;
    channel.modWheel = kept.modWheel;
    channel.channelVolume = kept.channelVolume;
    channel.expression = kept.expression;
    channel.pitchBendRatio = kept.pitchBendRatio;
    channel.resetKeepingControllers();
}

void SynthDspState::noteOn (int note, float v) noexcept
{
    SynthVoice* quietest = nullptr;
    int sounding = 0;

    for (auto& voice : voices)
    {
        if (! voice.isSounding())
            continue;

        ++sounding;

        if (quietest == nullptr || voice.ampLevel < quietest->ampLevel)
            quietest = &voice;
    }

    // Stealing starts a fade and does not cut the voice, which would click. With 24 sounding, the
    // quietest begins to fade and the new note takes its place in the count. The fade length was
    // set by readBlockParams(), which must have run first.
    if (sounding >= maxSoundingVoices && quietest != nullptr)
        quietest->fadeRemaining = quietest->fadeLength = block.stealFadeLength;

    SynthVoice* slot = nullptr;

    for (auto& voice : voices)
        if (voice.ampStage == 0) { slot = &voice; break; }

    // With no idle slot, the fading voice with the fewest samples left gives way, as it has the
    // least sound left to lose.
    if (slot == nullptr)
        for (auto& voice : voices)
            if (voice.fadeRemaining > 0 && (slot == nullptr || voice.fadeRemaining < slot->fadeRemaining))
                slot = &voice;

    if (slot == nullptr)
        return;

    auto& s = *slot;
    // A voice whose release ended in the middle of a steal fade still has a count left here.
    // Uncleared, it would fade the new note out and end it.
    s.fadeRemaining = 0;
    s.ampStage = s.filterStage = 1;
    s.note = note;
    s.velocity = v;
    s.samplesSinceOn = 0;
    s.ampLevel = s.filterLevel = 0.0f;
    // No note has the number -1, so the first rendered sample works out the base frequencies
    // again. The oscillator phases are not touched: they go on from where the slot's last note
    // left them.
    s.cachedNote = -1;
    s.pedalHeld = false;
    // The velocity curves are applied once, at note-on, so turning a velocity knob changes later
    // notes and leaves the sounding ones as they are.
    s.ampVelocityGain = velocityGain (v, block.ampVelocityExponent);
    s.filterVelocityGain = velocityGain (v, block.filterVelocityExponent);
    seedVoiceRandoms (s, note, v, dustLoop.size(), sampleRate);
}

void SynthDspState::allNotesOff() noexcept
{
    // Silences the voices with neither release nor fade, and forgets held and pedalled keys so
    // that the arpeggiator has nothing to restart from. An index of -1 makes its next pattern
    // begin afresh.
    pedalHeldNotes.fill (false);
    heldNotes.clear();
    arpNote = arpIndex = -1;
    arpDirection = 1;
    arpRandomCounter = 0;

    for (auto& voice : voices)
    {
        voice.ampStage = voice.filterStage = 0;
        voice.fadeRemaining = 0;
    }
}

void SynthDspState::releaseNote (int note) noexcept
{
    for (auto& voice : voices)
        if (voice.isPlaying (note))
            voice.release();
}

void SynthDspState::releasePedalHeld() noexcept
{
    // With the arpeggiator on, keys let go under the pedal stayed in the held list and leave it
    // now. This loop and the voice loop below both run whatever the mode, because the arpeggiator
    // may have been switched while the pedal was down.
    for (int n = 0; n < 128; ++n)
    {
        if (! pedalHeldNotes[(size_t) n])
            continue;

        pedalHeldNotes[(size_t) n] = false;
        heldNotes.erase (std::remove (heldNotes.begin(), heldNotes.end(), n), heldNotes.end());
    }

    for (auto& voice : voices)
    {
        if (! voice.pedalHeld)
            continue;

        voice.pedalHeld = false;

        // A voice already in release is left alone, since release() would start its fall again
        // from the current level and draw out the tail.
        if (voice.ampStage != 0 && voice.ampStage != 4)
            voice.release();
    }
}

void SynthDspState::handleMidi (const juce::MidiMessage& m) noexcept
{
    const auto rate = static_cast<float> (sampleRate);

    if (m.isPitchWheel())
    {
        channel.handleController (m, rate, true);
        return;
    }

    if (m.isController())
    {
        const int cc = m.getControllerNumber();

        // Controllers 120 (all sound off) and 123 (all notes off) are treated alike. For the
        // others, a true answer from the channel state is taken as the pedal coming up.
        if (cc == 120 || cc == 123)
            allNotesOff();
        else if (channel.handleController (m, rate, true))
            releasePedalHeld();

        return;
    }

    const int note = m.getNoteNumber();

    // A note-on with velocity 0 is not accepted here and counts as a note-off in the test further
    // down, as the MIDI standard has it.
    if (m.isNoteOn (false))
    {
        const float v = m.getVelocity() / 127.0f;

        if (block.arpOn)
        {
            // A key struck again under the pedal is truly held once more. Dropping its mark keeps
            // the pedal's release from taking it out of the arpeggio.
            pedalHeldNotes[(size_t) note] = false;
            noteVelocities[(size_t) note] = v;
            // The list stays in rising order without duplicates, which the arpeggiator modes rely
            // on: adding 64 to 60 and 67 gives 60, 64, 67. A repeated key changes just its stored
            // velocity.
            auto at = std::lower_bound (heldNotes.begin(), heldNotes.end(), note);

            if (at == heldNotes.end() || *at != note)
                heldNotes.insert (at, note);
        }
        else
        {
            noteOn (note, v);
        }

        return;
    }

    if (! m.isNoteOff (true))
        return;

    // Under the pedal a key-up leaves a mark and ends nothing: on the note for the arpeggiator, on
    // the voices otherwise. releasePedalHeld() acts on the marks later.
    if (channel.sustainDown)
    {
        if (block.arpOn)
            pedalHeldNotes[(size_t) note] = true;
        else
            for (auto& voice : voices)
                if (voice.isPlaying (note))
                    voice.pedalHeld = true;

        return;
    }

    // Taking the key off the list does not stop the arpeggiator's sounding note. The next
    // arpStep() releases it, so the note keeps its full step length.
    if (block.arpOn)
        heldNotes.erase (std::remove (heldNotes.begin(), heldNotes.end(), note), heldNotes.end());
    else
        releaseNote (note);
}

void SynthDspState::arpStep() noexcept
{
    // Each step first ends the note of the step before. This has to come before the noteOn() at
    // the end: with a single key held, both have the same number, and the new voice would
    // otherwise be released too.
    if (arpNote >= 0)
        releaseNote (arpNote);
    else if (heldNotes.empty())
        return;

    if (heldNotes.empty())
    {
        arpIndex = -1;
        arpDirection = 1;
        arpRandomCounter = 0;
        arpNote = -1;
        return;
    }

    const int c = static_cast<int> (heldNotes.size());

    switch (block.arpMode)
    {
        case 1:
            // Walks downwards and wraps. With three notes, the start value -1 is read as 3 and
            // gives index 2, followed by 1, 0 and 2 again.
            arpIndex = ((arpIndex < 0 ? c : arpIndex) - 1 + c) % c;
            break;

        case 2:
            if (arpIndex < 0)
            {
                arpIndex = 0;
                arpDirection = 1;
            }
            else
            {
                // The end notes are not repeated: three notes run 0, 1, 2, 1, 0, 1. With a single
                // note both limits meet at 0, and the index stays there.
                arpIndex += arpDirection;

                if (arpIndex >= c - 1)      { arpIndex = c - 1; arpDirection = -1; }
                else if (arpIndex <= 0)     { arpIndex = 0; arpDirection = 1; }
            }
            break;

        case 3:
            if (c <= 1)
            {
                arpIndex = 0;
            }
            else
            {
                // The counter is hashed, not drawn from a generator, and returns to 0 when the
                // keys are all up, so each new chord gets the same sequence. The hash is scaled to
                // the list: half of the 32-bit range with 4 notes gives index 2.
                uint32_t h = arpRandomCounter++ + 0x415250u;
                h ^= h >> 16;
                h *= 0x45D9F3Bu;
                h ^= h >> 16;
                h *= 0x45D9F3Bu;
                h ^= h >> 16;
                arpIndex = juce::jlimit (0, c - 1, static_cast<int> (std::floor (h / 4294967296.0 * c)));
            }
            break;

        default:
            arpIndex = (arpIndex + 1) % c;
            break;
    }

    // A note list that shrank since the last step leaves an index past its end.
    arpIndex = juce::jlimit (0, c - 1, arpIndex);
    arpNote = heldNotes[(size_t) arpIndex];
    noteOn (arpNote, noteVelocities[(size_t) arpNote]);
}

void SynthDspState::applySlopes (FilterSlopeStages hp, FilterSlopeStages lp) noexcept
{
    auto apply = [] (FilterSlopeStages next, FilterSlopeStages& current, auto& twoPole, auto& firstOrder, auto& second, float lastCutoff)
    {
        // This runs for each block. Returning early on an unchanged slope keeps the filter memory
        // going from one block to the next.
        if (next == current)
            return;

        // A two-pole filter coming back into use still remembers the signal from when it last ran,
        // which would be heard as a burst. It needs no new cutoff, because updateFilterCutoffs()
        // sets it even while it is bypassed.
        if (next.useTwoPole && ! current.useTwoPole)
            twoPole.reset();

        if (next.extraStage != current.extraStage)
        {
            firstOrder.reset();
            second.reset();

            // updateFilterCutoffs() moves just the extra stage in use, and just when the cutoff
            // changes. A stage switched on under a still cutoff would keep an old frequency if it
            // did not receive the last one here.
            if (lastCutoff > 0.0f)
            {
                firstOrder.setCutoffFrequency (lastCutoff);
                second.setCutoffFrequency (lastCutoff);
            }
        }

        current = next;
    };

    apply (hp, highPassSlope, highPass, highPassFirstOrder, highPassSecond, lastHighPassCutoff);
    apply (lp, lowPassSlope, lowPass, lowPassFirstOrder, lowPassSecond, lastLowPassCutoff);
}

void SynthDspState::followGlides() noexcept
{
    const auto& b = block;
    // True for the first block after prepare(): the glides then start at their values. The flag is
    // cleared at once, so later blocks glide.
    const bool snap = glidesPending;
    glidesPending = false;

    osc1Level.follow (b.osc1Level, snap);
    osc2Level.follow (b.osc2Level, snap);
    ringLevel.follow (b.ringLevel, snap);
    driveGain.follow (b.driveGain, snap);
    hpfCutoff.follow (b.hpfCutoff, snap);
    lpfCutoff.follow (b.lpfCutoff, snap);
    hpfResonance.follow (b.hpfResonance, snap);
    lpfResonance.follow (b.lpfResonance, snap);
    vcaExponent.follow (b.vcaExponent, snap);
    modDepth.follow (b.modDepth, snap);
    hpfEnv.follow (b.hpfEnv, snap);
    lpfEnv.follow (b.lpfEnv, snap);
    hpfKey.follow (b.hpfKey, snap);
    lpfKey.follow (b.lpfKey, snap);

    if (snap)
    {
        highPass.setResonance (b.hpfResonance);
        lowPass.setResonance (b.lpfResonance);
    }
}

void SynthDspState::updateFilterCutoffs (float hpSum, float lpSum, int count, float hpBase, float lpBase,
                                         float hpResonance, float lpResonance) noexcept
{
    // With no voice sounding, the knobs alone set the cutoffs, and clearing the count lets the
    // filters follow them on each sample.
    if (count == 0)
        filterCountdown = 0;

    // Between updates the filters keep their coefficients. At 48000 Hz, one update in 16 samples
    // is still 3000 a second.
    if (--filterCountdown > 0)
        return;

    filterCountdown = 16;

    auto limited = [this] (float f)
    {
        // Clamping lets a NaN through, as its comparisons are false, and once inside a filter it
        // would stay in the feedback and spoil the sound from then on.
        if (std::isnan (f))
            f = 20000.0f;

        return limitBelowNyquist (juce::jlimit (20.0f, 20000.0f, f), sampleRate);
    };

    // The voices share one pair of filters, so their wanted cutoffs are averaged: 1000 and 3000 Hz
    // give 2000 Hz. Limits apply to this mean, not to the single voices.
    const float hp = limited (count > 0 ? hpSum / static_cast<float> (count) : hpBase);
    const float lp = limited (count > 0 ? lpSum / static_cast<float> (count) : lpBase);

    // The resonances follow at the cutoffs' pace; a still one costs nothing.
    if (hpResonance != highPass.getResonance())
        highPass.setResonance (hpResonance);

    if (lpResonance != lowPass.getResonance())
        lowPass.setResonance (lpResonance);

    // Setting a cutoff recalculates the filter's coefficients, so an unchanged value is skipped.
    // Of the extra stages, the one in use is the only one to follow.
    if (hp != lastHighPassCutoff)
    {
        highPass.setCutoffFrequency (hp);
        if (highPassSlope.extraStage == 1) highPassFirstOrder.setCutoffFrequency (hp);
        if (highPassSlope.extraStage == 2) highPassSecond.setCutoffFrequency (hp);
        lastHighPassCutoff = hp;
    }

    if (lp != lastLowPassCutoff)
    {
        lowPass.setCutoffFrequency (lp);
        if (lowPassSlope.extraStage == 1) lowPassFirstOrder.setCutoffFrequency (lp);
        if (lowPassSlope.extraStage == 2) lowPassSecond.setCutoffFrequency (lp);
        lastLowPassCutoff = lp;
    }
}

namespace
{
    /** The per-sample sums of a stretch, in voice order. */
    struct StretchSums
    {
        // The arrays start out with undefined values, so the caller clears the sums and counts for
        // the samples it renders. highPass and lowPass are totals of cutoffs in Hz, filled where
        // cutoffsDue is set and left at zero elsewhere.
        float voice[SynthDspState::maxStretch], highPass[SynthDspState::maxStretch], lowPass[SynthDspState::maxStretch];
        // The two counts part on the sample where a release ends: that voice is in
        // soundingAtStart, which scales the level, but not in count, which divides the cutoffs.
        // Voices in a steal fade are in neither.
        int count[SynthDspState::maxStretch], soundingAtStart[SynthDspState::maxStretch];
        bool cutoffsDue[SynthDspState::maxStretch];
        // The gliding knobs at each sample of the stretch, the same for every voice.
        float osc1Level[SynthDspState::maxStretch], osc2Level[SynthDspState::maxStretch], ringLevel[SynthDspState::maxStretch];
        float driveGain[SynthDspState::maxStretch], hpfCutoff[SynthDspState::maxStretch], lpfCutoff[SynthDspState::maxStretch];
        float hpfResonance[SynthDspState::maxStretch], lpfResonance[SynthDspState::maxStretch];
        float vcaExponent[SynthDspState::maxStretch], modDepth[SynthDspState::maxStretch];
        float hpfEnv[SynthDspState::maxStretch], lpfEnv[SynthDspState::maxStretch], hpfKey[SynthDspState::maxStretch], lpfKey[SynthDspState::maxStretch];
    };

    void fillGlides (SynthDspState& d, StretchSums& sums, int length) noexcept
    {
        // A knob that glides has to appear in four places: prepared in prepare(), given its target
        // in followGlides(), filled here, and read by the voices or the output from these arrays.
        d.osc1Level.fill (sums.osc1Level, length);
        d.osc2Level.fill (sums.osc2Level, length);
        d.ringLevel.fill (sums.ringLevel, length);
        d.driveGain.fill (sums.driveGain, length);
        d.hpfCutoff.fill (sums.hpfCutoff, length);
        d.lpfCutoff.fill (sums.lpfCutoff, length);
        d.hpfResonance.fill (sums.hpfResonance, length);
        d.lpfResonance.fill (sums.lpfResonance, length);
        d.vcaExponent.fill (sums.vcaExponent, length);
        d.modDepth.fill (sums.modDepth, length);
        d.hpfEnv.fill (sums.hpfEnv, length);
        d.lpfEnv.fill (sums.lpfEnv, length);
        d.hpfKey.fill (sums.hpfKey, length);
        d.lpfKey.fill (sums.lpfKey, length);
    }

    using Floats = float __attribute__ ((vector_size (16)));
    using Doubles = double __attribute__ ((vector_size (32)));

    /** The phase increments f / rate of both oscillators, four samples at a time, while
        the drift stays within exp2NearZero's cubic (always, at up to 10 cents): lane by
        lane the same operations as one sample at a time. Answers how many samples it
        did; the caller does the rest. */
    int oscillatorIncrements (float base1, float base2, const float* pitch, const float* drift, float driftCents, float rate,
                              int length, float* increment1, float* increment2) noexcept
    {
        int i = 0;

        for (; i + 4 <= length; i += 4)
        {
            Floats p, f1, f2;
            // Copying the bytes loads four floats from an address of any alignment without
            // breaking the aliasing rules.
            std::memcpy (&p, pitch + i, sizeof (p));
            f1 = base1 * p;
            f2 = base2 * p;

            if (drift != nullptr)
            {
                Floats d;
                std::memcpy (&d, drift + i, sizeof (d));
                const Floats x = d * driftCents / 1200.0f;
                const Floats magnitude = x < 0.0f ? -x : x;
                const auto inRange = magnitude < 0.015625f;

                // One lane out of range, or a NaN, ends the fast loop. The scalar loop in
                // renderVoiceStretch() takes over from the first sample of this group.
                if (! (inRange[0] && inRange[1] && inRange[2] && inRange[3]))
                    break;

                // Widened to double and narrowed once at the end, as in exp2NearZero(), so that
                // both ways round alike and a stretch sounds the same wherever the fast loop
                // stops.
                const auto r = __builtin_convertvector (x, Doubles);
                const Doubles z = 0x1.c6af84b912394p-5 * r + 0x1.ebfce50fac4f3p-3;
                const Doubles y = 0x1.62e42ff0c52d6p-1 * r + 1.0;
                const auto factor = __builtin_convertvector (z * (r * r) + y, Floats);
                f1 *= factor;
                f2 *= factor;
            }

            const Floats i1 = f1 / rate, i2 = f2 / rate;
            std::memcpy (increment1 + i, &i1, sizeof (i1));
            std::memcpy (increment2 + i, &i2, sizeof (i2));
        }

        return i;
    }

    [[gnu::always_inline]] inline Floats limited (Floats v, float low, float high) noexcept
    {
        // Adding a number to a zero vector spreads it over the four lanes.
        return v < low ? Floats {} + low : (high < v ? Floats {} + high : v);   // juce::jlimit lane by lane
    }

    // The default is the pulse, and there is no silent case: addVoiceValues() lets shapes 0 to 2
    // through and nothing else.
    [[gnu::always_inline]] inline Floats waveform (Floats p, int shape, Floats width) noexcept
    {
        const Floats one = Floats {} + 1.0f;

        switch (shape)
        {
            case 0:  return 2.0f * p - 1.0f;
            case 1:  return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
            default: return p < width ? one : -one;
        }
    }

    /** A voice's values added to the sums four samples at a time, for the saw, triangle and
        pulse with their phases in 0..1 and no crackle; lane by lane the same operations
        as one sample at a time. Answers how many samples it did. */
    int addVoiceValues (const SynthBlockParams& b, const float* phase1, const float* phase2, const float* envelope, const float* amount,
                        const float* shaped, float velocityGain, const float* gain, const float* fade, int length, StretchSums& stretch) noexcept
    {
        // Dust needs a table lookup per sample, noise needs its draws in order, and unknown shapes
        // are silent. An answer of 0 leaves the whole stretch to the scalar loop.
        if (b.dustLevel > 0.0f || b.shape1 < 0 || b.shape1 > 2 || b.shape2 < 0 || b.shape2 > 2)
            return 0;

        int i = 0;

        for (; i + 4 <= length; i += 4)
        {
            Floats p1, p2, e, a, level, g, f, sum, l1, l2, lr;
            float* const sums = stretch.voice;
            std::memcpy (&p1, phase1 + i, sizeof (p1));
            std::memcpy (&p2, phase2 + i, sizeof (p2));
            const auto inside = (p1 >= 0.0f) & (p1 < 1.0f) & (p2 >= 0.0f) & (p2 < 1.0f);

            // A phase outside 0..1 has to be wrapped first, which the scalar loop does, so the
            // fast loop stops before this group.
            if (! (inside[0] && inside[1] && inside[2] && inside[3]))
                break;

            std::memcpy (&e, envelope + i, sizeof (e));
            std::memcpy (&a, amount + i, sizeof (a));
            std::memcpy (&level, shaped + i, sizeof (level));
            std::memcpy (&g, gain + i, sizeof (g));
            std::memcpy (&f, fade + i, sizeof (f));
            std::memcpy (&sum, sums + i, sizeof (sum));
            std::memcpy (&l1, stretch.osc1Level + i, sizeof (l1));
            std::memcpy (&l2, stretch.osc2Level + i, sizeof (l2));
            std::memcpy (&lr, stretch.ringLevel + i, sizeof (lr));

            const Floats half = Floats {} + 0.5f;
            // The envelope moves the width about its middle: a width of 0.5 with e = 1 and the
            // full amount gives 0.5 + 0.4 * 0.5 = 0.7. The limits of 0.05 and 0.95 keep the pulse
            // from flattening into a constant level.
            const Floats w1 = b.shape1 != 2 ? half : limited (b.pulseWidth1 + 0.4f * (e - 0.5f) * b.envToShape1 + (b.modOsc1Shape ? 0.4f * a : Floats {} + 0.0f), 0.05f, 0.95f);
            const Floats w2 = b.shape2 != 2 ? half : limited (b.pulseWidth2 + 0.4f * (e - 0.5f) * b.envToShape2 + (b.modOsc2Shape ? 0.4f * a : Floats {} + 0.0f), 0.05f, 0.95f);
            const Floats o1 = waveform (p1, b.shape1, w1);
            const Floats o2 = waveform (p2, b.shape2, w2);
            const Floats x = o1 * l1 + o2 * l2 + o1 * o2 * lr;
            // The factors follow the order of the scalar loop's last line. Float products round
            // differently in another order, so a reordering must be made in both places.
            sum += x * level * velocityGain * g * f;
            std::memcpy (sums + i, &sum, sizeof (sum));
        }

        return i;
    }

    /** Runs one voice through a stretch and adds what it gives to the sums. The work is
        split into passes: the envelopes and the drift phasors, then the frequencies, then
        the oscillator phases, then the waveforms. Only the first and third carry state
        from sample to sample; the long chain from the drift to a sample's value is
        worked out for many samples side by side. Each value is the same expression on
        the same operands as when a voice rendered one sample at a time. */
    template <int maxLength>
    [[gnu::always_inline]] inline void renderVoiceStretch (SynthVoice& v, const SynthBlockParams& b, const float* lfo, const float* pitch,
                                                           float rate, int length, const std::vector<float>& dustLoop,
                                                           std::mt19937& oscillatorNoise, StretchSums& sums) noexcept
    {
        float envelope[maxLength], amount[maxLength], drift[maxLength], gain[maxLength], shaped[maxLength], fade[maxLength];
        float increment1[maxLength], increment2[maxLength], phase1[maxLength], phase2[maxLength];
        // A zero drift skips the pitch factor, not the phasors that produce it.
        const bool drifting = b.driftCents > 0.0f;
        // Taken before the first pass advances the count, because the dust lookup in the last pass
        // needs the position at which the stretch began.
        const auto firstIndex = v.samplesSinceOn;
        int rendered = 0;

        for (int i = 0; i < length; ++i)
        {
            // Read before the fade counts down, so a voice being stolen stays out of both counts
            // for its whole fade and neither lowers the level nor pulls on the filters.
            const bool sounding = v.fadeRemaining <= 0;

            if (sounding)
                ++sums.soundingAtStart[i];

            if (advanceEnvelope (v.ampStage, v.ampLevel, v.ampReleaseProgress, v.ampReleaseStart,
                                 b.ampAttackStep, b.ampDecayStep, b.ampSustain, b.ampReleaseStep))
            {
                // The release completed: nothing from this sample on.
                v.ampStage = 0;
                advanceEnvelope (v.filterStage, v.filterLevel, v.filterReleaseProgress, v.filterReleaseStart,
                                 b.filterAttackStep, b.filterDecayStep, b.filterSustain, b.filterReleaseStep);
                break;
            }

            advanceEnvelope (v.filterStage, v.filterLevel, v.filterReleaseProgress, v.filterReleaseStart,
                             b.filterAttackStep, b.filterDecayStep, b.filterSustain, b.filterReleaseStep);

            // Velocity scales the filter envelope here, so the cutoffs, the pulse widths and the
            // modulation source all receive the scaled value.
            const float e = v.filterLevel * v.filterVelocityGain;
            float source;

            // Sources that run from 0 to 1 are stretched to -1..1, the range of the LFO: an
            // envelope at 0.75 gives 0.5.
            switch (b.modSource)
            {
                case 0:  source = 2.0f * e - 1.0f; break;
                case 1:  source = 2.0f * v.ampLevel - 1.0f; break;
                case 2:  source = lfo[i]; break;
                default: source = 2.0f * v.velocity - 1.0f; break;
            }

            const float a = source * sums.modDepth[i];
            envelope[i] = e;
            amount[i] = a;

            // Three exp2 calls are saved on samples where neither the note nor an octave setting
            // has changed. The octave values are in semitones.
            if (v.note != v.cachedNote || b.octave1 != v.cachedOsc1Offset || b.octave2 != v.cachedOsc2Offset)
            {
                // Note 69 is 440 Hz, so note 60 with no offset gives about 261.6 Hz. The key ratio
                // below is measured from note 60 instead: note 72 gives 2.
                v.osc1BaseHz = static_cast<float> (440.0 * std::exp2 ((v.note + b.octave1 - 69) / 12.0));
                v.osc2BaseHz = static_cast<float> (440.0 * std::exp2 ((v.note + b.octave2 - 69) / 12.0));
                v.keyRatio = static_cast<float> (std::exp2 ((v.note - 60) / 12.0));
                v.cachedNote = v.note;
                v.cachedOsc1Offset = b.octave1;
                v.cachedOsc2Offset = b.octave2;
            }

            // sin (2 pi rate tau + phase) at this voice's sample count, from its phasors.
            if (drifting)
                drift[i] = static_cast<float> (0.6 * v.driftSin1 + 0.4 * v.driftSin2);

            ++v.samplesSinceOn;
            // The phasors turn even with drift off, so raising the knob in the middle of a note
            // finds them where its sample count says they should be.
            turn (v.driftSin1, v.driftCos1, v.driftTurnSin1, v.driftTurnCos1);
            turn (v.driftSin2, v.driftCos2, v.driftTurnSin2, v.driftTurnCos2);

            if (sounding)
            {
                if (sums.cutoffsDue[i])
                {
                    // Key tracking scales the knob, and the envelope and modulation add up to
                    // 10000 Hz each way. A knob at 1000 Hz, note 72 (ratio 2) and tracking 0.5
                    // give 1500 Hz; an envelope of 0.5 at amount 0.2 adds 1000 Hz.
                    sums.highPass[i] += sums.hpfCutoff[i] * (1.0f + (v.keyRatio - 1.0f) * sums.hpfKey[i]) + e * sums.hpfEnv[i] * 10000.0f + (b.modHpf ? a * 10000.0f : 0.0f);
                    sums.lowPass[i] += sums.lpfCutoff[i] * (1.0f + (v.keyRatio - 1.0f) * sums.lpfKey[i]) + e * sums.lpfEnv[i] * 10000.0f + (b.modLpf ? a * 10000.0f : 0.0f);
                }

                ++sums.count[i];
            }

            gain[i] = juce::jlimit (0.0f, 2.0f, b.modVca ? 1.0f + a : 1.0f);
            // The curve changes only with the level: a sustained voice reuses it.
            const float level = juce::jlimit (0.0f, 1.0f, v.ampLevel);

            const float exponent = sums.vcaExponent[i];

            // Both values have to match, because a gliding exponent bends the curve under a steady
            // level.
            if (level != v.shapedFor || exponent != v.shapedExponent)
            {
                v.shapedFor = level;
                v.shapedExponent = exponent;
                v.shapedLevel = std::pow (level, exponent);
            }

            shaped[i] = v.shapedLevel;
            fade[i] = 1.0f;

            if (v.fadeRemaining > 0)
            {
                // Counting down before dividing makes the fade land on silence: a length of 240
                // starts at 239/240 and ends at 0, so freeing the slot does not click.
                --v.fadeRemaining;
                fade[i] = static_cast<float> (v.fadeRemaining) / static_cast<float> (v.fadeLength);
            }

            // The later passes stop at this count, so the samples after a voice's end get nothing
            // from it, and neither does the sample on which its release completes.
            rendered = i + 1;

            // A steal fade that ran out ends the voice after this sample.
            if (! sounding && v.fadeRemaining == 0)
            {
                v.ampStage = v.filterStage = 0;
                break;
            }
        }

        int firstScalar = 0;

        // Pitch modulation needs an exp2 of its own for each sample, so it stays with the scalar
        // loop. The length test keeps four-lane loads away from one-element arrays.
        if (maxLength >= 4 && ! b.modOsc1Pitch && ! b.modOsc2Pitch)
            firstScalar = oscillatorIncrements (v.osc1BaseHz * b.fine1, v.osc2BaseHz * b.fine2, pitch, drifting ? drift : nullptr,
                                                b.driftCents, rate, rendered, increment1, increment2);

        for (int i = firstScalar; i < rendered; ++i)
        {
            float f1 = v.osc1BaseHz * b.fine1 * pitch[i];
            float f2 = v.osc2BaseHz * b.fine2 * pitch[i];

            if (drifting)
            {
                const float factor = exp2NearZero (drift[i] * b.driftCents / 1200.0f);
                f1 *= factor;
                f2 *= factor;
            }

            // An amount of 1 is one octave: 0.5 multiplies the frequency by about 1.414, and -1
            // halves it.
            if (b.modOsc1Pitch) f1 *= std::exp2 (amount[i]);
            if (b.modOsc2Pitch) f2 *= std::exp2 (amount[i]);

            increment1[i] = f1 / rate;
            increment2[i] = f2 / rate;
        }

        {
            float p1 = v.osc1Phase, p2 = v.osc2Phase;

            for (int i = 0; i < rendered; ++i)
            {
                p1 += increment1[i];
                p2 += increment2[i];
                // One subtraction is enough while the increment stays below 1, that is, while the
                // frequency is under the sample rate. For a phase beyond that, the waveform passes
                // check the range themselves.
                if (p1 >= 1.0f) p1 -= 1.0f;
                if (p2 >= 1.0f) p2 -= 1.0f;
                phase1[i] = p1;
                phase2[i] = p2;
            }

            v.osc1Phase = p1;
            v.osc2Phase = p2;
        }

        const int firstValue = maxLength < 4 ? 0 : addVoiceValues (b, phase1, phase2, envelope, amount, shaped, v.ampVelocityGain, gain, fade, rendered, sums);

        // Picks up where the fast loop stopped: of 10 samples it may have done 8, which leaves 8
        // and 9.
        for (int i = firstValue; i < rendered; ++i)
        {
            const float e = envelope[i], a = amount[i];
            // Only the pulse reads its width.
            const float w1 = b.shape1 != 2 ? 0.5f : juce::jlimit (0.05f, 0.95f, b.pulseWidth1 + 0.4f * (e - 0.5f) * b.envToShape1 + (b.modOsc1Shape ? 0.4f * a : 0.0f));
            const float w2 = b.shape2 != 2 ? 0.5f : juce::jlimit (0.05f, 0.95f, b.pulseWidth2 + 0.4f * (e - 0.5f) * b.envToShape2 + (b.modOsc2Shape ? 0.4f * a : 0.0f));
            // Oscillator 1 must come before oscillator 2, as with noise they draw from the same
            // generator.
            const float o1 = oscillatorSample (phase1[i], b.shape1, w1, oscillatorNoise);
            const float o2 = oscillatorSample (phase2[i], b.shape2, w2, oscillatorNoise);

            float x = o1 * sums.osc1Level[i] + o2 * sums.osc2Level[i] + o1 * o2 * sums.ringLevel[i];

            // The voice reads the loop from its own offset by its sample count, so notes with
            // different offsets do not crackle at the same moments.
            if (b.dustLevel > 0.0f && ! dustLoop.empty())
                x += b.dustLevel * dustLoop[(size_t) ((v.dustOffset + firstIndex + (uint64_t) i) % dustLoop.size())];

            sums.voice[i] += x * shaped[i] * v.ampVelocityGain * gain[i] * fade[i];
        }
    }
}

float SynthDspState::nextLfo() noexcept
{
    const auto& b = block;
    // The value belongs to the phase before the step, so a cycle begins exactly at phase 0.
    const float p = lfoPhase;
    float lfo;

    switch (b.lfoShape)
    {
        case 0:  lfo = 2.0f * p - 1.0f; break;
        case 1:  lfo = p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p; break;
        case 2:  lfo = p < 0.5f ? 1.0f : -1.0f; break;
        default: lfo = lfoHeldValue; break;
    }

    lfoPhase += b.lfoStep;

    if (lfoPhase >= 1.0f)
    {
        // The floor removes whole cycles, however many one step covered. The held value is drawn
        // on each wrap in whatever shape, so the random shape has a current one when it is chosen.
        lfoPhase -= std::floor (lfoPhase);
        lfoHeldValue = bipolarDraw (lfoNoise);
    }

    return lfo;
}

float SynthDspState::nextPitch() noexcept
{
    const auto rate = static_cast<float> (sampleRate);
    float pitch = channel.pitchBendRatio;

    if (channel.modWheel > 0 && rate > 0.0f)
    {
        // The wheel sets the vibrato depth, up to 50 cents at 127, and the phase step below makes
        // it 5 Hz. With the wheel at 0 the phase stands still and the bend ratio passes unchanged.
        const float cents = std::sin (static_cast<float> (twoPi) * channel.vibratoPhase) * (channel.modWheel * 50.0f / 127.0f);
        pitch *= std::exp2 (cents / 1200.0f);
        channel.vibratoPhase += 5.0f / rate;

        if (channel.vibratoPhase >= 1.0f)
            channel.vibratoPhase -= 1.0f;
    }

    return pitch;
}

float SynthDspState::outputSample (float voiceSum, int soundingAtStart, float drive) noexcept
{
    // Takes one step of the volume ramp, so this must run exactly once for each output sample.
    const float volume = volumeRamp.next();
    // Dividing by the root of the voice count evens out the loudness: four voices are halved. At
    // least 1 is used, for when just fading voices remain. Volume comes after the saturation, so
    // it does not alter the amount of distortion.
    float y = std::tanh (voiceSum * drive * 1.35f / std::sqrt (static_cast<float> (juce::jmax (1, soundingAtStart)))) * volume;

    if (highPassSlope.useTwoPole)           y = highPass.processSample (0, y);
    if (highPassSlope.extraStage == 1)      y = highPassFirstOrder.processSample (0, y);
    else if (highPassSlope.extraStage == 2) y = highPassSecond.processSample (0, y);
    if (lowPassSlope.useTwoPole)            y = lowPass.processSample (0, y);
    if (lowPassSlope.extraStage == 1)       y = lowPassFirstOrder.processSample (0, y);
    else if (lowPassSlope.extraStage == 2)  y = lowPassSecond.processSample (0, y);

    y *= 0.63f;

    // Bends peaks above 0.5 so that they stay within 0.85: 0.85 becomes 0.5 + 0.35 * tanh (1),
    // about 0.77. The slope at 0.5 is 1, so the curve joins the straight part without a corner.
    if (std::abs (y) > 0.5f)
        y = std::copysign (0.5f + 0.35f * std::tanh ((std::abs (y) - 0.5f) / 0.35f), y);

    return channel.applyGain (y);
}

// Rendering voice by voice would let the first voice take the draws of later samples before the
// second had its first one, changing the noise with the stretch length.
int SynthDspState::longestStretch() const noexcept
{
    // The noise oscillators draw from one generator in voice order within each sample.
    return block.shape1 != 3 && block.shape2 != 3 ? maxStretch : 1;
}

float SynthDspState::renderOneSample() noexcept
{
    // A single sample gains nothing from copies of the voices and the block's values, and
    // its passes reduce to the straight sequence of one sample.
    const float lfo = nextLfo();
    const float pitch = nextPitch();
    StretchSums sums;
    sums.voice[0] = sums.highPass[0] = sums.lowPass[0] = 0.0f;
    sums.count[0] = sums.soundingAtStart[0] = 0;
    // updateFilterCutoffs() counts down before it tests, so 1 or less now means that it will read
    // the sums on this sample.
    sums.cutoffsDue[0] = filterCountdown <= 1;
    fillGlides (*this, sums, 1);

    for (auto& v : voices)
        if (v.ampStage != 0)
            renderVoiceStretch<1> (v, block, &lfo, &pitch, static_cast<float> (sampleRate), 1, dustLoop, oscillatorNoise, sums);

    updateFilterCutoffs (sums.highPass[0], sums.lowPass[0], sums.count[0], sums.hpfCutoff[0], sums.lpfCutoff[0],
                         sums.hpfResonance[0], sums.lpfResonance[0]);
    return outputSample (sums.voice[0], sums.soundingAtStart[0], sums.driveGain[0]);
}

void SynthDspState::renderStretch (float* out, int length) noexcept
{
    // Each voice runs through the whole stretch before the next. Nothing outside the
    // voices reads them within a stretch: the LFO and the pitch come first, the per-sample
    // sums are added in voice order, and the shared filters run last. The voice and the
    // block's values are worked on as local copies, so that the sums written as it goes
    // cannot be taken for them and the voice's state stays in registers.
    jassert (length > 0 && length <= maxStretch);

    if (length == 1)
    {
        *out = renderOneSample();
        return;
    }

    const auto rate = static_cast<float> (sampleRate);
    const SynthBlockParams b = block;

    float lfo[maxStretch], pitch[maxStretch];
    StretchSums sums;
    // This copy foretells on which samples the filters will update; the real counter moves later,
    // in updateFilterCutoffs(). Both must keep the same period of 16.
    int countdown = filterCountdown;

    for (int i = 0; i < length; ++i)
    {
        lfo[i] = nextLfo();
        pitch[i] = nextPitch();
        sums.voice[i] = sums.highPass[i] = sums.lowPass[i] = 0.0f;
        sums.count[i] = sums.soundingAtStart[i] = 0;
        // The filters follow the voices' mean cutoff only every 16th sample: the sums are
        // needed only when that count runs out. The voices that take part only leave
        // during a stretch (their release ends), so the countdown runs as it would with
        // one of them left until the first sample none is: from there the sums go unread.
        sums.cutoffsDue[i] = countdown <= 1;
        // Starting from 3, the sums are due at sample 2 and then at sample 18.
        countdown = countdown - 1 > 0 ? countdown - 1 : 16;
    }

    fillGlides (*this, sums, length);

    for (auto& slot : voices)
    {
        if (slot.ampStage == 0)
            continue;

        SynthVoice v = slot;
        renderVoiceStretch<maxStretch> (v, b, lfo, pitch, rate, length, dustLoop, oscillatorNoise, sums);
        slot = v;
    }

    // The filters and the volume ramp carry memory from sample to sample, so they run in time
    // order once the voices are complete. The cutoffs are updated before the sample that uses
    // them.
    for (int i = 0; i < length; ++i)
    {
        updateFilterCutoffs (sums.highPass[i], sums.lowPass[i], sums.count[i], sums.hpfCutoff[i], sums.lpfCutoff[i],
                             sums.hpfResonance[i], sums.lpfResonance[i]);
        out[i] = outputSample (sums.voice[i], sums.soundingAtStart[i], sums.driveGain[i]);
    }
}

//==============================================================================
OstrevaneSynth::OstrevaneSynth (te::PluginCreationInfo info)
    : OstrevaneInstrumentPlugin (info),
      dsp (std::make_unique<SynthDspState>()),
      tempoPosition (std::make_unique<te::tempo::Sequence::Position> (edit.tempoSequence.getInternalSequence()))
{
    // The ids are the keys that readBlockParams(), prepare() and getTailLength() look up, so a
    // rename must be made there as well. Choices such as shapes, modes and the arpeggiator rate
    // are plain numbers that those readers round.
    addParameters ({
        { "osc1Range",        "Osc 1 Range",       -2.0f,  2.0f,      0.0f,  1.0f },
        { "osc1Shape",        "Osc 1 Shape",        0.0f,  3.0f,      0.0f,  1.0f },
        { "osc1PulseWidth",   "Osc 1 PW",           5.0f,  95.0f,     50.0f, 1.0f },
        { "osc1Fine",         "Osc 1 Fine",        -100.0f, 100.0f,   0.0f,  1.0f },
        { "osc1EnvToShape",   "Osc 1 Env->Shape",   0.0f,  100.0f,    0.0f,  1.0f },
        { "osc2Range",        "Osc 2 Range",       -2.0f,  2.0f,      0.0f,  1.0f },
        { "osc2Shape",        "Osc 2 Shape",        0.0f,  3.0f,      0.0f,  1.0f },
        { "osc2PulseWidth",   "Osc 2 PW",           5.0f,  95.0f,     50.0f, 1.0f },
        { "osc2Fine",         "Osc 2 Fine",        -100.0f, 100.0f,   0.0f,  1.0f },
        { "osc2EnvToShape",   "Osc 2 Env->Shape",   0.0f,  100.0f,    0.0f,  1.0f },
        { "osc1Level",        "Osc 1 Level",        0.0f,  100.0f,    80.0f, 1.0f },
        { "osc2Level",        "Osc 2 Level",        0.0f,  100.0f,    0.0f,  1.0f },
        { "drive",            "Drive",              0.0f,  100.0f,    0.0f,  1.0f },
        { "ringMod",          "Ring Mod",           0.0f,  100.0f,    0.0f,  1.0f },
        { "hpfSlope",         "HPF Slope",          0.0f,  24.0f,     12.0f, 1.0f },
        { "hpfCutoff",        "HPF Cutoff",         20.0f, 20000.0f,  20.0f, 1.0f },
        { "hpfResonance",     "HPF Resonance",      0.0f,  100.0f,    0.0f,  1.0f },
        { "hpfEnvAmount",     "HPF Env Amount",    -100.0f, 100.0f,   0.0f,  1.0f },
        { "hpfKeyTracking",   "HPF Key Tracking",   0.0f,  100.0f,    0.0f,  1.0f },
        { "lpfSlope",         "LPF Slope",          0.0f,  24.0f,     12.0f, 1.0f },
        { "lpfCutoff",        "LPF Cutoff",         20.0f, 20000.0f,  20000.0f, 1.0f },
        { "lpfResonance",     "LPF Resonance",      0.0f,  100.0f,    0.0f,  1.0f },
        { "lpfEnvAmount",     "LPF Env Amount",    -100.0f, 100.0f,   0.0f,  1.0f },
        { "lpfKeyTracking",   "LPF Key Tracking",   0.0f,  100.0f,    0.0f,  1.0f },
        { "drift",            "Drift",              0.0f,  100.0f,    0.0f,  1.0f },
        { "dust",             "Dust",               0.0f,  100.0f,    0.0f,  1.0f },
        { "volume",           "Volume",             0.0f,  100.0f,    80.0f, 1.0f },
        { "vcaShape",         "VCA Shape",          0.0f,  100.0f,    50.0f, 1.0f },
        { "env1Attack",       "Filter Attack",      1.0f,  100000.0f, 10.0f, 1.0f },
        { "env1Decay",        "Filter Decay",       1.0f,  100000.0f, 200.0f, 1.0f },
        { "env1Sustain",      "Filter Sustain",     0.0f,  100.0f,    50.0f, 1.0f },
        { "env1Release",      "Filter Release",     1.0f,  100000.0f, 300.0f, 1.0f },
        { "env1Velocity",     "Filter Velocity",    0.0f,  100.0f,    0.0f,  1.0f },
        { "env2Attack",       "Amp Attack",         1.0f,  100000.0f, 5.0f,  1.0f },
        { "env2Decay",        "Amp Decay",          1.0f,  100000.0f, 100.0f, 1.0f },
        { "env2Sustain",      "Amp Sustain",        0.0f,  100.0f,    70.0f, 1.0f },
        { "env2Release",      "Amp Release",        1.0f,  100000.0f, 200.0f, 1.0f },
        { "env2Velocity",     "Amp Velocity",       0.0f,  100.0f,    50.0f, 1.0f },
        { "lfoRate",          "LFO Rate",           0.1f,  20.0f,     5.0f,  0.1f },
        { "lfoShape",         "LFO Shape",          0.0f,  3.0f,      0.0f,  1.0f },
        { "modSource",        "Mod Source",         0.0f,  3.0f,      0.0f,  1.0f },
        { "modDepth",         "Mod Depth",          0.0f,  100.0f,    0.0f,  1.0f },
        { "modDestOsc1Pitch", "Mod Osc1 Pitch",     0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestOsc2Pitch", "Mod Osc2 Pitch",     0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestOsc1Shape", "Mod Osc1 Shape",     0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestOsc2Shape", "Mod Osc2 Shape",     0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestHpfCutoff", "Mod HPF",            0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestLpfCutoff", "Mod LPF",            0.0f,  1.0f,      0.0f,  1.0f },
        { "modDestVca",       "Mod VCA",            0.0f,  1.0f,      0.0f,  1.0f },
        { "arpEnabled",       "Arp Enabled",        0.0f,  1.0f,      0.0f,  1.0f },
        { "arpRate",          "Arp Rate",           0.0f,  4.0f,      2.0f,  1.0f },
        { "arpMode",          "Arp Mode",           0.0f,  3.0f,      0.0f,  1.0f },
    });
}

OstrevaneSynth::~OstrevaneSynth()
{
    tempoPosition.reset();
    dsp.reset();
}

double OstrevaneSynth::getTailLength() const
{
    // The releases are in milliseconds and the answer in seconds: 300 and 200 give 0.3.
    return juce::jmax (getParameterValue ("env1Release"), getParameterValue ("env2Release")) * 0.001;
}

void OstrevaneSynth::prepare (double rate, int size)
{
    dsp->prepare (rate, size);
    // dsp->prepare() has just set both slopes to 12 dB. Storing the knobs' slopes directly means
    // that the first block sees no slope change.
    dsp->highPassSlope = decodeFilterSlope (getParameterValue ("hpfSlope"));
    dsp->lowPassSlope = decodeFilterSlope (getParameterValue ("lpfSlope"));
}

void OstrevaneSynth::release()
{
    dsp->reset();
}

void OstrevaneSynth::readBlockParams() noexcept
{
    // Turns the knob values into the units of the render loops once per block, so that those loops
    // look up no parameters.
    auto& b = dsp->block;
    const double rate = sampleRate;
    auto p = [this] (const char* id) { return getParameterValue (id); };

    b.osc1Level = p ("osc1Level") / 100.0f;
    b.osc2Level = p ("osc2Level") / 100.0f;
    b.ringLevel = p ("ringMod") / 100.0f;
    // Runs from 1 with the drive knob at 0 to 9 at 100.
    b.driveGain = 1.0f + 0.08f * p ("drive");
    dsp->volumeRamp.setTarget (p ("volume") / 100.0f, sampleRate);
    // The middle setting gives an exponent of 1.1; the ends give 1.7, which makes low levels
    // quieter, and 0.5, which makes them louder.
    b.vcaExponent = 1.7f - 1.2f * p ("vcaShape") / 100.0f;

    b.ampSustain = p ("env2Sustain") / 100.0f;
    b.ampAttackStep = envelopeStep (p ("env2Attack"), rate);
    // Scaled by the distance to fall, so that the decay time holds for any sustain. At 48000 Hz,
    // 100 ms and a sustain of 0.7 cover the drop of 0.3 in 4800 samples.
    b.ampDecayStep = (1.0f - b.ampSustain) * envelopeStep (p ("env2Decay"), rate);
    b.ampReleaseStep = 1.0 / (juce::jmax (p ("env2Release") / 1000.0, 0.001) * rate);
    b.filterSustain = p ("env1Sustain") / 100.0f;
    b.filterAttackStep = envelopeStep (p ("env1Attack"), rate);
    b.filterDecayStep = (1.0f - b.filterSustain) * envelopeStep (p ("env1Decay"), rate);
    b.filterReleaseStep = 1.0 / (juce::jmax (p ("env1Release") / 1000.0, 0.001) * rate);

    // A knob at 50 gives 5.5. At 100 the sum would be 10.5, and the limit makes it 10.
    b.hpfResonance = juce::jlimit (0.5f, 10.0f, 0.5f + p ("hpfResonance") / 10.0f);
    b.lpfResonance = juce::jlimit (0.5f, 10.0f, 0.5f + p ("lpfResonance") / 10.0f);
    dsp->applySlopes (decodeFilterSlope (p ("hpfSlope")), decodeFilterSlope (p ("lpfSlope")));

    b.shape1 = roundEven (p ("osc1Shape"));
    b.shape2 = roundEven (p ("osc2Shape"));
    b.pulseWidth1 = juce::jlimit (0.05f, 0.95f, p ("osc1PulseWidth") / 100.0f);
    b.pulseWidth2 = juce::jlimit (0.05f, 0.95f, p ("osc2PulseWidth") / 100.0f);
    // The range knob is in octaves and becomes whole semitones: 1 gives 12.
    b.octave1 = roundEven (p ("osc1Range") * 12.0);
    b.octave2 = roundEven (p ("osc2Range") * 12.0);
    b.fine1 = std::exp2 (p ("osc1Fine") / 1200.0f);
    b.fine2 = std::exp2 (p ("osc2Fine") / 1200.0f);
    b.envToShape1 = p ("osc1EnvToShape") / 100.0f;
    b.envToShape2 = p ("osc2EnvToShape") / 100.0f;
    // Gives the greatest drift in cents, from 0 to 10, which stays inside the fast range of
    // exp2NearZero().
    b.driftCents = juce::jlimit (0.0f, 100.0f, p ("drift")) * 0.1f;
    b.dustLevel = juce::jlimit (0.0f, 100.0f, p ("dust")) * 0.001f;
    b.hpfCutoff = p ("hpfCutoff");
    b.lpfCutoff = p ("lpfCutoff");
    b.hpfEnv = p ("hpfEnvAmount") / 100.0f;
    b.lpfEnv = p ("lpfEnvAmount") / 100.0f;
    b.hpfKey = p ("hpfKeyTracking") / 100.0f;
    b.lpfKey = p ("lpfKeyTracking") / 100.0f;

    b.modSource = roundEven (p ("modSource"));
    b.modDepth = p ("modDepth") / 100.0f;
    b.modOsc1Pitch = isOn (p ("modDestOsc1Pitch"));
    b.modOsc2Pitch = isOn (p ("modDestOsc2Pitch"));
    b.modOsc1Shape = isOn (p ("modDestOsc1Shape"));
    b.modOsc2Shape = isOn (p ("modDestOsc2Shape"));
    b.modHpf = isOn (p ("modDestHpfCutoff"));
    b.modLpf = isOn (p ("modDestLpfCutoff"));
    b.modVca = isOn (p ("modDestVca"));

    b.lfoStep = static_cast<float> (p ("lfoRate") / rate);
    b.lfoShape = juce::jlimit (0, 3, roundEven (p ("lfoShape")));

    // Step lengths in beats. The default rate of 2 picks 0.25, four steps to a beat.
    static constexpr double stepBeats[] { 1.0, 0.5, 0.25, 0.125, 0.0625 };
    b.arpOn = isOn (p ("arpEnabled"));
    b.arpStepBeats = stepBeats[juce::jlimit (0, 4, roundEven (p ("arpRate")))];
    b.arpMode = roundEven (p ("arpMode"));

    // A steal fade lasts 5 ms, 240 samples at 48000 Hz. At least 1 is needed, because the voices
    // divide by this length.
    b.stealFadeLength = juce::jmax (1, static_cast<int> (rate * 0.005));
    b.ampVelocityExponent = juce::jlimit (0.0f, 100.0f, p ("env2Velocity")) / 50.0f;
    b.filterVelocityExponent = juce::jlimit (0.0f, 100.0f, p ("env1Velocity")) / 50.0f;

    // Comes last, since the glides take their targets from the block values written above.
    dsp->followGlides();
}

void OstrevaneSynth::applyToBuffer (const te::PluginRenderContext& rc)
{
    const ScopedFlushDenormals noDenormals;   // voices and filters decay without turning subnormal
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;
    const int s0 = rc.bufferStartSample;

    if (buffer == nullptr || n < 1 || sampleRate <= 0.0)
        return;

    const auto& events = gatherBlockMidi (rc, n);
    readBlockParams();

    auto& d = *dsp;
    const bool arpOn = d.block.arpOn;
    const double t0 = rc.editTime.getStart().inSeconds();
    const double t1 = rc.editTime.getEnd().inSeconds();
    // While the transport moves forward, the arpeggiator follows the beats of the edit; otherwise
    // it counts samples at the tempo found at the block's start time.
    const bool synced = rc.isPlaying && t0 < t1;
    const double secondsPerSample = synced ? (t1 - t0) / n : 1.0 / sampleRate;
    double freeStep = 1.0;

    if (arpOn)
    {
        tempoPosition->set (te::TimePosition::fromSeconds (t0));
        const double bpm = tempoPosition->getTempo();
        // The part of a step that one sample covers. At 120 bpm and 48000 Hz, a quarter of a beat
        // is 6000 samples, so 1/6000. The two lower limits keep a tempo near zero from upsetting
        // the division.
        freeStep = 1.0 / juce::jmax (1.0, sampleRate * 60.0 * d.block.arpStepBeats / juce::jmax (bpm, 1.0));

        // On a change between transport and free running, the last beat and the phase no longer
        // mean anything, so both are dropped.
        if (synced != d.arpTempoSynced)
        {
            d.arpHasLastBeat = false;
            d.arpPhase = 0.0;
            d.arpTempoSynced = synced;
        }
    }

    size_t next = 0;
    const int channels = buffer->getNumChannels();
    const int longest = d.longestStretch();
    float out[SynthDspState::maxStretch];
    int pending = 0;

    // Samples wait in a stretch until a MIDI event or an arpeggiator step changes the
    // voices; they render before that change, as a stretch of up to `longest` samples.
    auto renderPending = [&] (int end)
    {
        // Two events may leave nothing to render between them, and renderStretch() requires a
        // length above 0.
        if (pending == 0)
            return;

        d.renderStretch (out, pending);

        for (int ch = 0; ch < channels; ++ch)
        {
            // The waiting samples are those just before `end`: with end 40 and 8 pending, they go
            // to 32 up to 39. They are added to what the buffer already holds.
            auto* dest = buffer->getWritePointer (ch, s0 + end - pending);

            for (int i = 0; i < pending; ++i)
                dest[i] += out[i];
        }

        pending = 0;
    };

    for (int j = 0; j < n; ++j)
    {
        if (next < events.size() && events[next].samplePosition <= j)
        {
            renderPending (j);

            // Applies the events due at this sample together and in their order, and relies on
            // their positions rising. As this comes before the arpeggiator, a key pressed on the
            // very sample of a step takes part in it.
            for (; next < events.size() && events[next].samplePosition <= j; ++next)
                d.handleMidi (events[next].message);
        }

        if (arpOn)
        {
            bool fire = false;

            if (synced)
            {
                tempoPosition->set (te::TimePosition::fromSeconds (t0 + j * secondsPerSample));
                const double beat = tempoPosition->getBeats().inBeats();
                const double bpm = tempoPosition->getTempo();
                // Normally the beat of the sample before. After a jump or a fresh start, one
                // sample's worth of beats is subtracted instead, so skipped grid lines do not
                // fire, while a start exactly on beat 0 does.
                const double previous = d.arpHasLastBeat && beat > d.arpLastBeat && beat - d.arpLastBeat < 0.01
                                          ? d.arpLastBeat
                                          : beat - bpm / 60.0 * secondsPerSample;
                const double step = d.block.arpStepBeats;
                // Fires when the beat passes a multiple of the step: with steps of 0.25, going
                // from 0.2499 to 0.2501 moves the floor from 0 to 1. The small addition lets a
                // beat that rounding left just under the line count as on it.
                fire = std::floor (beat / step + 1.0e-7) > std::floor (previous / step + 1.0e-7);
                d.arpHasLastBeat = true;
                d.arpLastBeat = beat;
            }
            else if (d.heldNotes.empty() && d.arpNote < 0)
            {
                // While nothing is held or sounding, the phase waits at a full step, so the first
                // key plays on the sample where it arrives.
                d.arpPhase = 1.0;
            }
            else
            {
                // Steps of 1/6000 add up to a hair under 1 after 6000 samples: a step
                // that is due must not slip a sample late.
                if (d.arpPhase >= 1.0 - 1.0e-9)
                {
                    // Subtracting, not zeroing, carries the remainder into the next step, so steps
                    // that are not a whole number of samples keep the right average rate.
                    d.arpPhase -= 1.0;
                    fire = true;
                }

                d.arpPhase += freeStep;
            }

            if (fire)
            {
                renderPending (j);
                d.arpStep();
            }
        }

        if (++pending == longest)
            renderPending (j + 1);
    }

    // Nothing may wait beyond the block, because the next one brings a new buffer and new
    // settings.
    renderPending (n);
}

} // namespace ostrevane::processors
