/*
 * Turns pitch bend and controller messages into the state an instrument plays from.
 * handleController stores the values it accepts, and volume or expression changes go on to
 * updateGain, which sets up the ramp that applyGain steps through sample by sample. applyGain in
 * turn records whether its output was silent, and updateGain reads that to choose between a jump
 * and a ramp.
 */
#include "processors/instruments/MidiChannelState.h"

#include <cmath>

namespace ostrevane::processors
{

float MidiChannelState::computeTargetGain() const noexcept
{
    const float v = static_cast<float> (juce::jlimit (0, 127, channelVolume)) / 127.0f;
    const float x = static_cast<float> (juce::jlimit (0, 127, expression)) / 127.0f;
    return v * v * x * x;
}

void MidiChannelState::updateGain (float sampleRate) noexcept
{
    targetGain = computeTargetGain();
    const int n = sampleRate > 0.0f ? static_cast<int> (std::lround (sampleRate * 0.01f)) : 0;

    if (outputSilent || n <= 0)
    {
        currentGain = targetGain;
        gainRampRemaining = 0;
        return;
    }

    // 480 samples at 48 kHz. A ramp restarted midway sets off from currentGain, so the level makes
    // no jump.
    gainRampRemaining = n;
    gainStep = (targetGain - currentGain) / static_cast<float> (n);
}

bool MidiChannelState::handleController (const juce::MidiMessage& m, float sampleRate, bool fullSet) noexcept
{
    if (m.getRawDataSize() < 3)
        return false;

    const auto* data = m.getRawData();
    const int status = data[0] & 0xF0;

    if (status == 0xE0)
    {
        if (fullSet)
        {
            pitchBendRaw = (data[2] << 7) | data[1];
            // Centre 8192 gives 0 semitones and ratio 1; raw 0 gives -2 semitones, a ratio of
            // about 0.891.
            const double semitones = (juce::jmin (pitchBendRaw, 16383) - 8192) / 8192.0 * 2.0;
            pitchBendRatio = static_cast<float> (std::pow (2.0, semitones / 12.0));
        }

        return false;
    }

    if (status != 0xB0)
        return false;

    const int value = data[2];

    switch (data[1])
    {
        case 1:
            if (fullSet)
                modWheel = value;
            return false;

        case 7:
            channelVolume = value;
            updateGain (sampleRate);
            return false;

        case 11:
            expression = value;
            updateGain (sampleRate);
            return false;

        case 64:
        {
            if (! fullSet)
                return false;

            if (sustainDown && value < 64)
            {
                sustainDown = false;
                return true;
            }

            sustainDown = value >= 64;
            return false;
        }

        case 121:
        {
            // Worked out before sustainDown is cleared below, or the caller would not be told to
            // release the held notes. channelVolume keeps its value.
            const bool release = fullSet && sustainDown;
            pitchBendRaw = 8192;
            modWheel = 0;
            pitchBendRatio = 1.0f;
            expression = 127;
            sustainDown = false;
            updateGain (sampleRate);
            return release;
        }

        default:
            return false;
    }
}

void MidiChannelState::resetKeepingControllers() noexcept
{
    sustainDown = false;
    vibratoPhase = 0.0f;
    currentGain = targetGain = computeTargetGain();
    gainStep = 0.0f;
    gainRampRemaining = 0;
    // Counts as silent, so a volume change before the next sample jumps instead of ramping.
    outputSilent = true;
}

} // namespace ostrevane::processors
