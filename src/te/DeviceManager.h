#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace te
{

/** Owns the audio and MIDI devices the engine plays through.

    The program installs its own device types and adds its own callbacks to
    `deviceManager`; JUCE sums the outputs of all callbacks.
*/
class DeviceManager
{
public:
    DeviceManager();
    ~DeviceManager();

    /** Output names a track's output may hold besides a device's own name. */
    static constexpr const char* defaultAudioOutputName = "(default audio output)";
    static constexpr const char* noOutputName = "(no output)";

    juce::AudioDeviceManager deviceManager;

private:
    JUCE_DECLARE_NON_COPYABLE (DeviceManager)
};

} // namespace te
