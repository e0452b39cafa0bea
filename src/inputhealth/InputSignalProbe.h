#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace ostrevane::inputhealth
{

/** Counts the input sample frames the open audio device delivers and remembers when the
    last one that was not exact digital zero arrived.

    Added to the engine's device manager as an extra callback. It writes silence to its
    outputs (it never adds sound). The block callback allocates nothing, takes no lock
    and stops scanning at the first input channel that holds sound. Its four values are
    atomics the message thread reads without a lock. */
class InputSignalProbe final : public juce::AudioIODeviceCallback
{
public:
    struct Snapshot
    {
        juce::int64 totalSamples = 0;
        juce::int64 lastSoundSample = -1;
        double sampleRate = 0.0;
        int inputChannels = 0;
    };

    Snapshot snapshot() const noexcept;

    /** The device manager the probe is added to (not owned), or null. */
    juce::AudioDeviceManager* deviceManager = nullptr;

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                           float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}
    void audioDeviceError (const juce::String&) override {}

    /** The block test on its own: whether any channel holds a sample that is not exact
        zero (a NaN counts as sound). */
    static bool holdsSound (const float* const* inputs, int numInputs, int numSamples) noexcept;

private:
    std::atomic<juce::int64> totalSamples { 0 }, lastSoundSample { -1 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> inputChannels { 0 };
};

} // namespace ostrevane::inputhealth
