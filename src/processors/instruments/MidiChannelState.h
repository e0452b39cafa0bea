#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>

namespace ostrevane::processors
{

/** The MIDI controller record every built-in instrument keeps: pitch bend, modulation
    wheel, volume (CC7), expression (CC11), the sustain pedal, and the channel gain that
    follows volume and expression with a 10 ms ramp while the instrument sounds and
    jumps at once while it is silent. Audio thread only. */
struct MidiChannelState
{
    int32_t pitchBendRaw = 8192;
    int32_t modWheel = 0;
    int32_t channelVolume = 127;
    int32_t expression = 127;
    bool sustainDown = false;
    float pitchBendRatio = 1.0f;
    float vibratoPhase = 0.0f;
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    float gainStep = 0.0f;
    int32_t gainRampRemaining = 0;
    bool outputSilent = true;

    /** The gain volume and expression ask for: (CC7 / 127)^2 x (CC11 / 127)^2. */
    float computeTargetGain() const noexcept;

    /** Retargets the channel gain: at once while silent, else over 10 ms. */
    void updateGain (float sampleRate) noexcept;

    /** Applies a pitch bend or controller. `fullSet` instruments also take pitch bend,
        the modulation wheel and the sustain pedal. True tells the caller to release
        the notes the pedal holds (pedal lifted, or CC121 while it was down). */
    bool handleController (const juce::MidiMessage&, float sampleRate, bool fullSet) noexcept;

    /** One output sample through the channel gain; remembers whether it was silent. */
    float applyGain (float sample) noexcept
    {
        if (gainRampRemaining > 0)
        {
            currentGain += gainStep;

            if (--gainRampRemaining == 0)
                currentGain = targetGain;
        }

        const float y = sample * currentGain;
        outputSilent = std::abs (y) < 1.0e-7f;
        return y;
    }

    /** Back to rest after a release: controller values stay, pedal up, no ramp. */
    void resetKeepingControllers() noexcept;
};

/** A level that moves linearly to each new target over a fixed time; the first block
    after a reset starts at its target. */
struct BlockRamp
{
    float target = 0.0f, current = 0.0f, step = 0.0f;
    bool initialised = false;
    int remaining = 0;

    static constexpr double rampSeconds = 0.05;

    /** Called once per block with the level the knob holds now. The first call takes
        it at once; a new value starts a ramp of 50 ms from where the level is, the same
        length whatever the block size, so a render is the same at any block size. */
    void setTarget (float x, double sampleRate) noexcept
    {
        if (! initialised)
        {
            target = current = x;
            initialised = true;
            return;
        }

        if (x == target)
            return;

        target = x;
        remaining = juce::jmax (1, (int) std::floor (rampSeconds * sampleRate));
        step = (target - current) / (float) remaining;
    }

    float next() noexcept
    {
        if (remaining > 0 && --remaining == 0)
            current = target;
        else if (remaining > 0)
            current += step;

        return current;
    }
};

/** The samplers' pan law at pan q (-1 left .. 1 right): a mono sample moves along a
    quarter circle; a stereo sample keeps its image at the centre and folds one side into
    the other towards the edges. */
struct SamplePanGains
{
    float monoLeft = 1.0f, monoRight = 1.0f, stereoLeft = 1.0f, stereoRight = 1.0f;

    void setPan (double q) noexcept
    {
        const double mono = (q * 0.5 + 0.5) * juce::MathConstants<double>::halfPi;
        const double stereo = (q <= 0.0 ? q + 1.0 : q) * juce::MathConstants<double>::halfPi;
        monoLeft = (float) std::cos (mono);
        monoRight = (float) std::sin (mono);
        stereoLeft = (float) std::cos (stereo);
        stereoRight = (float) std::sin (stereo);
    }
};

/** The integer hash the instruments draw their fixed random values from. */
constexpr uint32_t lowbias32 (uint32_t x) noexcept
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

/** lowbias32 as a fraction 0 <= u < 1. */
constexpr double unitHash (uint32_t x) noexcept
{
    return lowbias32 (x) / 4294967296.0;
}

/** Adds one stereo frame to an instrument's output: a mono output takes the average, and
    channels past the second take the average too. */
inline void addStereoFrame (juce::AudioBuffer<float>& buffer, int index, float left, float right) noexcept
{
    const auto channels = buffer.getNumChannels();

    if (channels == 1)
    {
        buffer.addSample (0, index, (left + right) * 0.5f);
        return;
    }

    if (channels < 2)
        return;

    buffer.addSample (0, index, left);
    buffer.addSample (1, index, right);

    for (int c = 2; c < channels; ++c)
        buffer.addSample (c, index, (left + right) * 0.5f);
}

} // namespace ostrevane::processors
