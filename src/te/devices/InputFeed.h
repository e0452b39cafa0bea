#pragma once

#include "te/devices/AudioThreadEpoch.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <array>

namespace te
{

class InputDevice;

/** Hands each block of live input to the input devices' instances, at the start of
    the device callback and before the playback graph runs, so live input reaches the
    graph in the same block.

    The device list is published to the audio thread by read-copy-update; its epoch is
    the one every instance and consumer set of these devices waits on.
*/
class InputFeed
{
public:
    static constexpr int maxDevices = 256;
    static constexpr int maxDeviceChannels = 256;

    InputFeed();
    ~InputFeed();

    AudioThreadEpoch& getEpoch() noexcept       { return epoch; }

    /** Message thread: the devices to feed. On return, devices no longer listed are
        not touched by the audio thread. */
    void setDevices (const juce::Array<InputDevice*>&);

    /** Before callbacks start (message thread): maps device input channels to the
        callback's packed channel list. */
    void prepare (const juce::BigInteger& activeInputChannels);

    /** Audio thread: one block. `inputs` are the active input channels, packed. */
    void processBlock (const float* const* inputs, int numInputs, int numFrames) noexcept;

    /** Blocks fed since construction. Any thread. */
    juce::int64 getNumBlocks() const noexcept   { return numBlocks.load (std::memory_order_relaxed); }

private:
    AudioThreadEpoch epoch;
    RcuPointerSet<InputDevice, maxDevices> devices { epoch };
    std::array<std::atomic<int>, maxDeviceChannels> channelMap;
    std::atomic<juce::int64> numBlocks { 0 };

    JUCE_DECLARE_NON_COPYABLE (InputFeed)
};

} // namespace te
