#pragma once

#include "te/devices/AudioThreadEpoch.h"

#include <juce_core/juce_core.h>
#include <atomic>

namespace te
{

class InputDeviceInstance;

/** A source of live input: a pair of device channels, a track's output, or a MIDI input.

    Devices belong to the DeviceManager and live across Edits. Each Edit that plays
    makes an InputDeviceInstance of a device; the device keeps the set of its instances
    so the audio thread can hand every input block to them.
*/
class InputDevice
{
public:
    /** In this order; the program compares the numbers. */
    enum DeviceType
    {
        waveDevice,
        trackWaveDevice,
        physicalMidiDevice,
        virtualMidiDevice,
        trackMidiDevice
    };

    /** Which targets hear the input live.
        - on: every target;
        - automatic: targets whose monitoring switch is on, plus record-enabled
          targets while the transport is stopped or recording;
        - off: only targets whose monitoring switch is on. */
    enum class MonitorMode { off, automatic, on };

    static constexpr int maxInstances = 8;

    InputDevice (AudioThreadEpoch&, DeviceType, juce::String name, juce::String deviceID);
    virtual ~InputDevice();

    DeviceType getDeviceType() const noexcept           { return type; }
    const juce::String& getName() const noexcept        { return name; }
    const juce::String& getDeviceID() const noexcept    { return deviceID; }
    bool isMidi() const noexcept                        { return type >= physicalMidiDevice; }

    bool isEnabled() const noexcept                     { return enabled.load (std::memory_order_acquire); }
    virtual void setEnabled (bool);

    MonitorMode getMonitorMode() const noexcept         { return monitorMode.load (std::memory_order_relaxed); }
    void setMonitorMode (MonitorMode m) noexcept        { monitorMode.store (m, std::memory_order_relaxed); }

    //==============================================================================
    /** Message thread; instances register themselves (at most maxInstances). */
    bool addInstance (InputDeviceInstance*);
    void removeInstance (InputDeviceInstance*);
    int getNumInstances() const noexcept                { return instances.size(); }

    /** Audio thread, inside an epoch pass. */
    const RcuPointerSet<InputDeviceInstance, maxInstances>::Snapshot* getInstancesForAudioThread() const noexcept   { return instances.read(); }

    AudioThreadEpoch& getEpoch() const noexcept         { return epoch; }

private:
    AudioThreadEpoch& epoch;
    const DeviceType type;
    const juce::String name, deviceID;
    std::atomic<bool> enabled { true };
    std::atomic<MonitorMode> monitorMode { MonitorMode::automatic };
    RcuPointerSet<InputDeviceInstance, maxInstances> instances { epoch };

    JUCE_DECLARE_NON_COPYABLE (InputDevice)
};

/** The live-monitoring rule for one target (see InputDevice::MonitorMode). */
bool shouldMonitorTarget (InputDevice::MonitorMode, bool monitoringSwitchOn, bool recordEnabled,
                          bool transportStoppedOrRecording) noexcept;

} // namespace te
