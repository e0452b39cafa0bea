/*
 * Counts sample frames on the audio thread and marks the count at which sound last arrived, for
 * another thread to read. A device start stores the sample rate, each block then advances the
 * counters, and snapshot copies the four values out. A restart does not reset the counters, so
 * they make sense as differences between readings.
 */
#include "inputhealth/InputSignalProbe.h"

#include "base/DenormalGuard.h"

namespace ostrevane::inputhealth
{

InputSignalProbe::Snapshot InputSignalProbe::snapshot() const noexcept
{
    // These are four separate loads: a snapshot taken during a block may pair a new total with an
    // older last sound.
    return { totalSamples.load (std::memory_order_relaxed), lastSoundSample.load (std::memory_order_relaxed),
             sampleRate.load (std::memory_order_relaxed), inputChannels.load (std::memory_order_relaxed) };
}

bool InputSignalProbe::holdsSound (const float* const* inputs, int numInputs, int numSamples) noexcept
{
    for (int channel = 0; channel < numInputs; ++channel)
    {
        if (inputs[channel] == nullptr)
            continue;

        const auto range = juce::FloatVectorOperations::findMinAndMax (inputs[channel], numSamples);

        // Unordered comparisons: a NaN is not equal to zero, so it counts as sound.
        if (! (range.getStart() == 0.0f) || ! (range.getEnd() == 0.0f))
            return true;
    }

    return false;
}

void InputSignalProbe::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                         float* const* outputs, int numOutputs, int numSamples,
                                                         const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals noDenormals;

    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    if (numSamples <= 0)
        return;

    const auto sound = inputs != nullptr && holdsSound (inputs, numInputs, numSamples);
    // Only this callback writes the count, so a plain load and store is enough.
    const auto total = totalSamples.load (std::memory_order_relaxed) + numSamples;
    totalSamples.store (total, std::memory_order_relaxed);

    // Sound is dated by the end of its block: with 512-frame blocks from zero, sound anywhere in
    // the third gives 1536.
    if (sound)
        lastSoundSample.store (total, std::memory_order_relaxed);

    inputChannels.store (numInputs, std::memory_order_relaxed);
}

void InputSignalProbe::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    sampleRate.store (device != nullptr ? device->getCurrentSampleRate() : 0.0, std::memory_order_relaxed);
}

} // namespace ostrevane::inputhealth
