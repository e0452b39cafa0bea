#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <functional>
#include <optional>

namespace ostrevane::devices
{

/** Plays a known pulse pattern through the open audio device while recording its input,
    then finds the pattern in both and reports how many samples the recording lags: the
    round trip from output to input.

    The audio callback only copies and sums, allocates nothing and never waits: when the
    message thread holds the state, the block is played silent and recorded as nothing.
*/
class LoopbackTester final : public juce::AudioIODeviceCallback,
                             private juce::Timer
{
public:
    using ResultCallback = std::function<void (std::optional<int> lagSamples)>;

    /** Adds itself to the device manager's callbacks. */
    LoopbackTester (juce::AudioDeviceManager&, ResultCallback);
    ~LoopbackTester() override;

    /** Installs the signal and starts playing, recording and the 50 ms timer. */
    void start (juce::AudioBuffer<float> signal);

    /** A run with no full recording after this long reports no lag. */
    void setTimeoutMs (double ms) noexcept                  { timeoutMs = ms; }

    static constexpr int signalLength = 16000;

    /** The 26 pulse positions: from seed 12345, gap 50 growing by a sixth plus 0..4. */
    static const std::vector<int>& calibrationPulsePositions();

    /** Noise of the given generator with a +0.99/-0.99 pair 10 samples after each pulse. */
    static juce::AudioBuffer<float> makeCalibrationSignal (juce::Random&);

    /** The lag at which the pulse pattern best matches the buffer's onsets, or -1. */
    static int findOnsetLag (const float* samples, int length);

    //==============================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}

    /** The timer's step, for tests that drive it. */
    void checkProgress()                                    { timerCallback(); }

private:
    juce::AudioDeviceManager& devices;
    ResultCallback onResult;

    juce::SpinLock lock;
    juce::AudioBuffer<float> signal { 1, 0 }, record;
    int playIndex = 0, recordIndex = -1;
    bool running = false, active = false;
    double startMs = 0, sampleRate = 0, timeoutMs = 8000.0;

    void timerCallback() override;
};

} // namespace ostrevane::devices
