#include "te/devices/StallSafeDevice.h"

#include <iostream>

namespace te
{

namespace
{
    std::atomic<int> devicesLetGo { 0 };

    juce::uint32 millisecondCounter()   { return juce::Time::getMillisecondCounter(); }

    /** Device lines go to standard output and the session log, as the other device lines do. */
    void logLine (const juce::String& text)
    {
        std::cout << text << '\n';

        if (juce::Logger::getCurrentLogger() != nullptr)
            juce::Logger::writeToLog (text);
    }
}

StallSafeDevice::StallSafeDevice (std::unique_ptr<juce::AudioIODevice> d, juce::uint32 (*nowMs)())
    : juce::AudioIODevice (d->getName(), d->getTypeName()),
      inner (std::move (d)),
      clock (nowMs != nullptr ? nowMs : &millisecondCounter)
{
}

StallSafeDevice::~StallSafeDevice()
{
    close();
}

juce::uint32 StallSafeDevice::stuckAfterMs (double sampleRate, int blockSize) noexcept
{
    const auto blockMs = sampleRate > 0 && blockSize > 0 ? 1000.0 * blockSize / sampleRate : 0.0;
    return (juce::uint32) std::max (1000.0, 8.0 * blockMs);
}

bool StallSafeDevice::isStuck() const
{
    if (inner == nullptr || ! watching || ! inner->isOpen())
        return false;

    return clock() - lastBlockMs.load() > stuckAfterMs (inner->getCurrentSampleRate(), inner->getCurrentBufferSizeSamples());
}

int StallSafeDevice::getNumDevicesLetGo() noexcept
{
    return devicesLetGo.load();
}

//==============================================================================
juce::String StallSafeDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double sampleRate, int bufferSizeSamples)
{
    if (inner == nullptr)
        return "The audio device \"" + getName() + "\" stopped responding.";

    if (watching && inner->isOpen() && inputChannels == lastOpen.inputs && outputChannels == lastOpen.outputs
         && (sampleRate <= 0 || std::abs (sampleRate - inner->getCurrentSampleRate()) < 1.0)
         && (bufferSizeSamples <= 0 || bufferSizeSamples == inner->getCurrentBufferSizeSamples()))
        return {};

    // Opening again closes first, which would wait on (and then kill) a stuck thread.
    if (isStuck())
    {
        letGo();
        return "The audio device \"" + getName() + "\" stopped responding.";
    }

    watching = false;
    const auto error = inner->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);

    if (error.isEmpty())
    {
        lastOpen = { inputChannels, outputChannels, sampleRate, bufferSizeSamples };
        lastBlockMs.store (clock());
        watch();
    }

    return error;
}

void StallSafeDevice::close()
{
    if (inner == nullptr)
        return;

    if (isStuck())
    {
        letGo();
        return;
    }

    watching = false;
    user.store (nullptr);
    inner->close();
}

void StallSafeDevice::start (juce::AudioIODeviceCallback* callback)
{
    if (callback == nullptr)
    {
        stop();
        return;
    }

    if (inner == nullptr || ! inner->isOpen())
        return;

    // The device is told to stop first, so no block runs the old callback once the new
    // one is told it starts.
    if (watching)
        inner->stop();

    user.store (callback);
    watching = true;
    inner->start (this);
}

void StallSafeDevice::stop()
{
    if (inner == nullptr || ! watching)
        return;

    // The device stops calling this wrapper before it returns; the device manager's
    // callback hears it stopped through audioDeviceStopped.
    inner->stop();
    user.store (nullptr);
    watch();
}

juce::String StallSafeDevice::getLastError()
{
    return inner != nullptr ? inner->getLastError() : "The audio device \"" + getName() + "\" stopped responding.";
}

//==============================================================================
void StallSafeDevice::watch()
{
    if (inner == nullptr || ! inner->isOpen())
        return;

    // The time of the last block is kept: a device stopped while stuck stays stuck.
    watching = true;
    inner->start (this);
}

void StallSafeDevice::letGo()
{
    // Stopping only swaps the callback under the driver's lock, which its thread does not
    // hold while it is inside a write: this returns at once, and nothing of this wrapper
    // or of the device manager is reached by that thread afterwards.
    inner->stop();
    user.store (nullptr);
    watching = false;

    logLine ("[devices] '" + getName() + "' ran no block for "
             + juce::String (clock() - lastBlockMs.load()) + " ms: let go of without closing it (its thread stays inside the driver)");

    // Never closed or deleted: its thread may still use the device and the driver's handle.
    (void) inner.release();
    devicesLetGo.fetch_add (1);
}

void StallSafeDevice::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                        int numOutputs, int numSamples,
                                                        const juce::AudioIODeviceCallbackContext& context)
{
    lastBlockMs.store (clock(), std::memory_order_relaxed);

    if (auto* callback = user.load())
    {
        callback->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
        return;
    }

    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
}

void StallSafeDevice::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    if (auto* callback = user.load())
        callback->audioDeviceAboutToStart (this);
}

void StallSafeDevice::audioDeviceStopped()
{
    if (auto* callback = user.load())
        callback->audioDeviceStopped();
}

void StallSafeDevice::audioDeviceError (const juce::String& message)
{
    if (auto* callback = user.load())
        callback->audioDeviceError (message);
}

} // namespace te
