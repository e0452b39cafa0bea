#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace ostrevane
{

/** Plays a live stream's buffer as it arrives, on the engine's audio device. Streams
    come with the live-stream commands; until then the player is never attached to the
    device, so detaching it on destruction has nothing to remove. */
class StreamingPreviewPlayer
{
public:
    StreamingPreviewPlayer (juce::AudioDeviceManager& devices, double rate)
        : deviceManager (devices), sampleRate (rate) {}

    ~StreamingPreviewPlayer()                        { detach(); }

    void detach()                                    {}
    bool isPlaying() const noexcept                  { return false; }
    double getSampleRate() const noexcept            { return sampleRate; }
    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }

private:
    juce::AudioDeviceManager& deviceManager;
    const double sampleRate;
};

} // namespace ostrevane
