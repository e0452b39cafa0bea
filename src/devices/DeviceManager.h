#pragma once

#include "engine/DeviceCreationPlan.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <functional>
#include <optional>

namespace te { class MidiInputDevice; }

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::devices
{

/** The page's window onto the engine's audio and MIDI devices: lists, latency and
    driver settings, the driver's own settings window, and the device changes the page
    asks for, each run as an action of the engine's device queue.

    It owns no device: every device belongs to the engine's device manager. Message
    thread only.
*/
class DeviceManager
{
public:
    explicit DeviceManager (engine::EngineManager& engineManager);

    engine::EngineManager& getEngineManager() noexcept { return engine; }

    //==============================================================================
    /** [{"id", "name", "isInput", "isDefault"[, "channels"]}]: the current type's inputs,
        then its outputs. The type rescans at most once per rescanIntervalMs. */
    juce::var getAudioDevices();

    /** [{"id", "name", "isInput", "isEnabled"}]: physical MIDI inputs and "all_midi_in". */
    juce::var getMidiDevices();
    static juce::var midiInputToVar (const te::MidiInputDevice*);

    /** {"inputLatencyMs", "outputLatencyMs", "bufferMs", "roundTripMs", "sampleRate", "bufferSize"}. */
    juce::var getLatencyInfo();

    /** Enables the input (or "all_midi_in" for an empty id) and makes it the default. */
    void setPreferredMidiInput (const juce::String& deviceId);

    /** An empty name is the type's default device; "__none__" as an input is none. */
    juce::String resolvePreferredDeviceName (bool forInput, const juce::String& name);

    //==============================================================================
    /** The driver situation the settings page shows. */
    juce::var getDriverSettings();

    /** Shows the device's own settings window and reopens the device when it changed
        something; an error text goes to `error`. */
    juce::var showDriverControlPanel (juce::String* error);

    //==============================================================================
    using ErrorCompletion = std::function<void (const juce::String& error)>;
    using ValueCompletion = std::function<void (const juce::var& value, const juce::String& error)>;

    void setPreferredDeviceAsync (bool input, const juce::String& name, ErrorCompletion, int leaseToken);
    void setAudioDriverTypeAsync (const juce::String& name, ValueCompletion);
    void setAudioBufferSizeAsync (int size, ValueCompletion);
    void setAutoLowLatencyMonitoringAsync (bool enabled, ValueCompletion);

    /** {"success", "error", "value"}. */
    static juce::var makeActionResult (const juce::String& error, const juce::var& value);
    static juce::String actionErrorText (const juce::var& result);

    //==============================================================================
    // The changes themselves, on the message thread, when their action's turn comes.
    juce::String applyPreferredInputNow (const juce::String& name);
    juce::String applyPreferredOutputNow (const juce::String& name);
    juce::var applyDriverTypeNow (const juce::String& name, juce::String* error);
    juce::var applyBufferSizeNow (int size);
    juce::var keepDriverTypeReply (const juce::String& name);

    //==============================================================================
    // What a change needs built before it applies, made when its action starts: the
    // devices of a worker-built driver type are then built on a worker, a switch to
    // another type first closes the open device and lets it settle off the message
    // thread. No plan: the change is applied directly.
    std::optional<engine::DeviceCreationPlan> planDriverTypeChange (const juce::String& name);
    std::optional<engine::DeviceCreationPlan> planPreferredDeviceChange (bool forInput, const juce::String& name);

    /** Both types are built on workers and neither holds its endpoints exclusively. */
    static bool isSharedModeSwitch (const juce::String& from, const juce::String& to);

    //==============================================================================
    /** Where the rescan interval's time comes from (wall-clock milliseconds). */
    void setClock (std::function<juce::int64()> c)     { clock = std::move (c); }

    /** How long the driver type switch lets a closed device settle. */
    void setTypeSwitchSettleMs (int ms) noexcept        { typeSwitchSettleMs = ms; }

    /** How a switch made without a plan waits for the device it closed (a sleep of that
        many milliseconds on the message thread); tests see whether it ever waits. */
    void setSettleWait (std::function<void (int)> wait)  { settleWait = std::move (wait); }

    static constexpr juce::int64 rescanIntervalMs = 3000;

private:
    engine::EngineManager& engine;
    juce::int64 lastDeviceScanMillis = 0;
    std::function<juce::int64()> clock;
    int typeSwitchSettleMs = 1500;
    std::function<void (int)> settleWait { [] (int ms) { juce::Thread::sleep (ms); } };
    juce::String lastTypeSwitchError;

    juce::AudioDeviceManager& audioDevices();
    void switchDriverType (const juce::String& name, double preferredRate);
    std::optional<engine::DeviceCreationPlan> planSettleOnlyDriverTypeChange (const juce::String& name);
    void afterDeviceChange (double position);
};

} // namespace ostrevane::devices
