#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <utility>
#include <vector>

namespace ostrevane::engine
{

/** What a device change needs before it can be applied: which devices of which driver
    type to build (on a worker, for the types whose drivers are slow to create), what to
    do on the message thread first, and how long to let the driver settle. A change with
    no plan is applied directly on the message thread. */
struct DeviceCreationPlan
{
    juce::AudioIODeviceType* audioDeviceType = nullptr;
    juce::String inputDeviceName, outputDeviceName;

    /** The device the change is about, for messages. */
    juce::String targetDeviceName;

    /** (output, input) single-direction devices built first, for a rate comparison. */
    std::vector<std::pair<juce::String, juce::String>> prebuildDevices;

    /** Message thread, before the worker or the settle wait starts. */
    std::function<void()> prepareStep;
    int settleMs = 0;

    bool hasChannelSetup = false;
    juce::BigInteger inputChannels, outputChannels;
    double openSampleRate = 0;

    /** Names no device: close, wait and then change on the message thread. */
    bool settleOnly = false;
};

} // namespace ostrevane::engine
