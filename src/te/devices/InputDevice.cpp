/*
 * Keeps the base state of a live input, passes instance registration to a pointer set the audio
 * thread reads under the shared epoch, and decides which targets hear the input.
 */
#include "te/devices/InputDevice.h"

namespace te
{

InputDevice::InputDevice (AudioThreadEpoch& e, DeviceType t, juce::String n, juce::String id)
    : epoch (e), type (t), name (std::move (n)), deviceID (std::move (id))
{
}

InputDevice::~InputDevice()
{
    // An instance outliving its device would be fed from freed memory.
    jassert (instances.size() == 0);
    // Release builds compile the assertion out, so leftover instances are still dropped here.
    instances.clear();
}

void InputDevice::setEnabled (bool shouldBeEnabled)
{
    // Pairs with the acquire load in isEnabled().
    enabled.store (shouldBeEnabled, std::memory_order_release);
}

bool InputDevice::addInstance (InputDeviceInstance* instance)
{
    return instances.add (instance);
}

void InputDevice::removeInstance (InputDeviceInstance* instance)
{
    instances.remove (instance);
}

bool shouldMonitorTarget (InputDevice::MonitorMode mode, bool monitoringSwitchOn, bool recordEnabled,
                          bool transportStoppedOrRecording) noexcept
{
    switch (mode)
    {
        case InputDevice::MonitorMode::on:          return true;
        // With the switch off, a record-enabled target gives true while stopped or recording, but
        // false during plain playback.
        case InputDevice::MonitorMode::automatic:   return monitoringSwitchOn || (recordEnabled && transportStoppedOrRecording);
        case InputDevice::MonitorMode::off:         return monitoringSwitchOn;
    }

    return false;
}

} // namespace te
