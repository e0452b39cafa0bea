/*
 * Routes each callback's input to the instances of the enabled devices. prepare first maps device
 * channels to positions in the callback's packed list, and setDevices publishes the devices to
 * feed. processBlock then walks that list inside one epoch pass: MIDI devices drain their
 * messages, and wave devices have their channels looked up in the map and delivered as one view. A
 * wave device that cannot be fed has its instances' current block invalidated, so old sample
 * pointers are not read again.
 */
#include "te/devices/InputFeed.h"

#include "te/devices/InputDeviceInstance.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"

namespace te
{

InputFeed::InputFeed()
{
    // Until a device says otherwise, channel i of the device is channel i of the callback.
    for (int i = 0; i < maxDeviceChannels; ++i)
        channelMap[(size_t) i].store (i, std::memory_order_relaxed);
}

InputFeed::~InputFeed()
{
    devices.clear();
}

void InputFeed::setDevices (const juce::Array<InputDevice*>& newDevices)
{
    devices.replaceAll (newDevices);
}

void InputFeed::prepare (const juce::BigInteger& active)
{
    // Counts active channels only, because the callback leaves inactive ones out. With channels 0,
    // 2 and 3 active, the map holds 0, -1, 1, 2, and device channel 3 is read from inputs[2].
    int packed = 0;

    for (int i = 0; i < maxDeviceChannels; ++i)
        channelMap[(size_t) i].store (active[i] ? packed++ : -1, std::memory_order_relaxed);
}

void InputFeed::processBlock (const float* const* inputs, int numInputs, int numFrames) noexcept
{
    // Opened before the device list is read and held until return, so the instance lists and
    // consumer sets reached through it are used within the same pass.
    const AudioThreadEpoch::ScopedPass pass (epoch);
    numBlocks.fetch_add (1, std::memory_order_relaxed);

    const auto* list = devices.read();

    if (list == nullptr)
        return;

    for (auto* device : *list)
    {
        if (! device->isEnabled())
        {
            // Nothing from a disabled input this callback: its instances must not read
            // the last block it delivered.
            if (device->isMidi())
                static_cast<MidiInputDevice*> (device)->clearMessagesForCurrentBlock();
            else if (device->getDeviceType() == InputDevice::waveDevice)
                if (const auto* instances = device->getInstancesForAudioThread())
                    for (auto* instance : *instances)
                        instance->invalidateCurrentBlock();

            continue;
        }

        switch (device->getDeviceType())
        {
            case InputDevice::physicalMidiDevice:
            case InputDevice::virtualMidiDevice:
                static_cast<MidiInputDevice*> (device)->drainForBlock();
                break;

            case InputDevice::waveDevice:
            {
                const auto* instances = device->getInstancesForAudioThread();

                if (instances == nullptr)
                    break;

                if (inputs == nullptr)
                {
                    for (auto* instance : *instances)
                        instance->invalidateCurrentBlock();

                    break;
                }

                const auto& channels = static_cast<WaveInputDevice*> (device)->getChannelList();
                // This array lives on the stack and the view below points into it, which is why
                // deliverAudio has to copy the pointers it keeps.
                std::array<const float*, 2> data {};
                int numChannels = 0;

                for (auto deviceChannel : channels)
                {
                    const auto index = juce::isPositiveAndBelow (deviceChannel, maxDeviceChannels)
                                           ? channelMap[(size_t) deviceChannel].load (std::memory_order_relaxed) : -1;

                    // One unusable channel drops the whole device for this block. If a stereo
                    // device lists channels 0 and 1 and channel 1 is inactive, its lookup gives -1
                    // and neither side is delivered. A third listed channel has the same effect,
                    // as data holds two.
                    if (! juce::isPositiveAndBelow (index, numInputs) || numChannels >= (int) data.size())
                    {
                        numChannels = 0;
                        break;
                    }

                    data[(size_t) numChannels++] = inputs[index];
                }

                // Reached both after a failed lookup and for a device whose channel list is empty.
                if (numChannels == 0)
                {
                    for (auto* instance : *instances)
                        instance->invalidateCurrentBlock();

                    break;
                }

                const InputDeviceInstance::AudioBlockView view { data.data(), 0, numChannels, numFrames };

                for (auto* instance : *instances)
                    instance->deliverAudio (view);

                break;
            }

            case InputDevice::trackWaveDevice:
            case InputDevice::trackMidiDevice:
                // Fed from the playback graph, which produces the track's output.
                break;
        }
    }
}

} // namespace te
