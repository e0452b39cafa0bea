#pragma once

#include "inputhealth/InputStallDetector.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>

namespace ostrevane::engine
{

/** Runs the engine's input stall check every 250 ms, and hears the open device report
    an error (it is one more callback of the device manager, adding no sound). */
class InputStallWatch final : private juce::Timer,
                              public juce::AudioIODeviceCallback
{
public:
    explicit InputStallWatch (std::function<void()> check) : onTick (std::move (check))   { startTimer (250); }
    ~InputStallWatch() override                                                            { stopTimer(); }

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override    { errorReported.store (false); stoppedByItself.store (false); }
    void audioDeviceError (const juce::String&) override            { errorReported.store (true); }

    /** The program stops devices on the message thread; a stop from any other thread is
        the driver's own (a JACK server that shut down closes its client there). */
    void audioDeviceStopped() override
    {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm == nullptr || ! mm->isThisTheMessageThread())
            stoppedByItself.store (true);
    }

    /** Whether the device reported an error since the last call. */
    bool takeErrorReport() noexcept                                 { return errorReported.exchange (false); }

    /** Whether the device stopped by itself since the last call. */
    bool takeStopByItself() noexcept                                { return stoppedByItself.exchange (false); }

    inputhealth::InputStallDetector detector;

private:
    std::function<void()> onTick;
    std::atomic<bool> errorReported { false }, stoppedByItself { false };

    void timerCallback() override                                   { onTick(); }
};

} // namespace ostrevane::engine
