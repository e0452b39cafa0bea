#include "te/devices/HeadlessAudioIODeviceType.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace te
{

HeadlessAudioIODeviceType::HeadlessAudioIODeviceType()
    : juce::AudioIODeviceType (typeName)
{
    DeviceSpec a;
    a.name = "Dev A";
    specs.add (a);
}

HeadlessAudioIODeviceType::~HeadlessAudioIODeviceType() = default;

void HeadlessAudioIODeviceType::setDevices (juce::Array<DeviceSpec> newSpecs)
{
    specs = std::move (newSpecs);
    callDeviceChangeListeners();
}

juce::StringArray HeadlessAudioIODeviceType::getDeviceNames (bool) const
{
    juce::StringArray names;

    for (auto& s : specs)
        names.add (s.name);

    return names;
}

int HeadlessAudioIODeviceType::getDefaultDeviceIndex (bool) const
{
    return specs.isEmpty() ? -1 : 0;
}

int HeadlessAudioIODeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool) const
{
    return device != nullptr ? getDeviceNames().indexOf (device->getName()) : -1;
}

juce::AudioIODevice* HeadlessAudioIODeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    const auto& wanted = outputName.isNotEmpty() ? outputName : inputName;

    for (auto& s : specs)
        if (s.name == wanted)
            return new HeadlessAudioIODevice (s, clock);

    return nullptr;
}

//==============================================================================
HeadlessAudioIODevice::Pacing HeadlessAudioIODevice::nextBlockDue (std::chrono::nanoseconds due, std::chrono::nanoseconds period,
                                                                   std::chrono::nanoseconds now) noexcept
{
    const auto next = due + period;

    if (now > next + period)
        return { now, true };

    return { next, false };
}

std::chrono::nanoseconds HeadlessAudioIODevice::blockPeriod (int bufferSize, double sampleRate) noexcept
{
    const auto seconds = sampleRate > 0.0 ? bufferSize / sampleRate : 0.0;
    return std::max (std::chrono::nanoseconds (1), std::chrono::nanoseconds ((std::int64_t) std::llround (seconds * 1.0e9)));
}

//==============================================================================
/** Stands in for the sound card's interrupt: wakes once per block period. */
class HeadlessAudioIODevice::ClockThread : public juce::Thread
{
public:
    explicit ClockThread (HeadlessAudioIODevice& d) : juce::Thread ("HeadlessAudio"), device (d) {}

    void run() override
    {
        using clock = std::chrono::steady_clock;
        const auto period = blockPeriod (device.bufferSize, device.sampleRate);
        auto due = clock::now().time_since_epoch();

        while (! threadShouldExit())
        {
            device.runOneBlock (nullptr, nullptr);

            const auto pacing = nextBlockDue (due, period, clock::now().time_since_epoch());

            if (pacing.xrun)
                device.xruns.fetch_add (1);

            due = pacing.nextDue;
            std::this_thread::sleep_until (clock::time_point (std::chrono::duration_cast<clock::duration> (due)));
        }
    }

private:
    HeadlessAudioIODevice& device;
};

//==============================================================================
HeadlessAudioIODevice::HeadlessAudioIODevice (const HeadlessAudioIODeviceType::DeviceSpec& s,
                                              HeadlessAudioIODeviceType::Clock c)
    : juce::AudioIODevice (s.name, HeadlessAudioIODeviceType::typeName),
      spec (s), clock (c)
{
}

HeadlessAudioIODevice::~HeadlessAudioIODevice()
{
    close();
}

juce::StringArray HeadlessAudioIODevice::getOutputChannelNames()
{
    juce::StringArray names;

    for (int i = 0; i < spec.numOutputs; ++i)
        names.add ("Output " + juce::String (i + 1));

    return names;
}

juce::StringArray HeadlessAudioIODevice::getInputChannelNames()
{
    juce::StringArray names;

    for (int i = 0; i < spec.numInputs; ++i)
        names.add ("Input " + juce::String (i + 1));

    return names;
}

juce::String HeadlessAudioIODevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                          double rate, int blockSize)
{
    close();

    if (rate <= 0)
        rate = spec.sampleRates.contains (44100.0) || spec.sampleRates.isEmpty() ? 44100.0 : spec.sampleRates.getFirst();

    if (blockSize <= 0)
        blockSize = spec.defaultBufferSize;

    if (! spec.sampleRates.isEmpty() && ! spec.sampleRates.contains (rate))
        return lastError = "Sample rate " + juce::String (rate) + " is not supported by " + getName();

    if (! spec.bufferSizes.isEmpty() && ! spec.bufferSizes.contains (blockSize))
        return lastError = "Buffer size " + juce::String (blockSize) + " is not supported by " + getName();

    sampleRate = rate;
    bufferSize = blockSize;
    activeInputs = inputChannels;
    activeInputs.setRange (spec.numInputs, std::max (0, activeInputs.getHighestBit() + 1 - spec.numInputs), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (spec.numOutputs, std::max (0, activeOutputs.getHighestBit() + 1 - spec.numOutputs), false);

    inputBuffer.setSize (std::max (1, activeInputs.countNumberOfSetBits()), bufferSize);
    inputBuffer.clear();
    outputBuffer.setSize (std::max (1, activeOutputs.countNumberOfSetBits()), bufferSize);
    inputPointers.calloc ((size_t) inputBuffer.getNumChannels());

    lastError.clear();
    opened = true;
    return {};
}

void HeadlessAudioIODevice::close()
{
    stop();
    opened = false;
}

void HeadlessAudioIODevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! opened || newCallback == nullptr)
        return;

    stop();

    newCallback->audioDeviceAboutToStart (this);
    blocksProcessed = 0;
    callback = newCallback;

    if (clock == HeadlessAudioIODeviceType::Clock::realTime)
    {
        thread = std::make_unique<ClockThread> (*this);

        juce::Thread::RealtimeOptions options;
        options.priority = 8;

        // Without the right to real-time scheduling, a normal high-priority thread
        // still keeps time well enough for a machine without a sound card.
        if (! thread->startRealtimeThread (options))
            thread->startThread (juce::Thread::Priority::highest);
    }
}

void HeadlessAudioIODevice::stop()
{
    if (thread != nullptr)
    {
        thread->stopThread (2000);
        thread.reset();
    }

    while (stepping.load())
        std::this_thread::yield();

    if (auto* old = callback.exchange (nullptr))
        old->audioDeviceStopped();
}

bool HeadlessAudioIODevice::step (const float* const* inputs, juce::AudioBuffer<float>* outputs)
{
    if (clock != HeadlessAudioIODeviceType::Clock::stepped)
        return false;

    stepping = true;
    const auto ran = callback.load() != nullptr;

    if (ran)
        runOneBlock (inputs, outputs);

    stepping = false;
    return ran;
}

void HeadlessAudioIODevice::runOneBlock (const float* const* inputs, juce::AudioBuffer<float>* outputs) noexcept
{
    auto* cb = callback.load();

    if (cb == nullptr)
        return;

    const auto numIns = activeInputs.countNumberOfSetBits();
    const auto numOuts = activeOutputs.countNumberOfSetBits();

    for (int i = 0; i < numIns; ++i)
        inputPointers[i] = (inputs != nullptr && inputs[i] != nullptr) ? inputs[i] : inputBuffer.getReadPointer (i);

    outputBuffer.clear();

    const juce::AudioIODeviceCallbackContext context;
    cb->audioDeviceIOCallbackWithContext (inputPointers.get(), numIns,
                                          outputBuffer.getArrayOfWritePointers(), numOuts,
                                          bufferSize, context);

    float peak = 0.0f;

    for (int ch = 0; ch < numOuts; ++ch)
        peak = std::max (peak, outputBuffer.getMagnitude (ch, 0, bufferSize));

    lastOutputPeak.store (peak);

    if (outputs != nullptr)
    {
        outputs->setSize (std::max (1, numOuts), bufferSize, false, false, true);

        for (int ch = 0; ch < numOuts; ++ch)
            outputs->copyFrom (ch, 0, outputBuffer, ch, 0, bufferSize);
    }

    blocksProcessed.fetch_add (1);
}

} // namespace te
