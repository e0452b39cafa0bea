#pragma once

#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/devices/InputFeed.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"
#include "te/playback/DeviceCallback.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <memory>
#include <vector>

namespace te
{

class Engine;

/** Owns the audio and MIDI devices the engine plays through.

    The program installs its own device types and adds its own callbacks to
    `deviceManager`; JUCE sums the outputs of all callbacks. Besides the platform's
    types (ALSA, JACK) the list always ends with the "Headless" type, so a machine
    without sound hardware can still play a session.

    Message thread only unless marked otherwise.
*/
class DeviceManager : private juce::ChangeListener
{
public:
    explicit DeviceManager (Engine&);
    ~DeviceManager() override;

    /** Output names a track's output may hold besides a device's own name. */
    static constexpr const char* defaultAudioOutputName = "(default audio output)";
    static constexpr const char* noOutputName = "(no output)";

    /** The engine's virtual MIDI input that merges every enabled physical input. */
    static constexpr const char* allMidiInID = "all_midi_in";

    /** JUCE's device manager with the engine's own device type added to the platform's.
        With OSTREVANE_AUDIO_HEADLESS_ONLY=1 in the environment it installs the Headless
        type alone, so nothing opens or scans ALSA or JACK: test runs set it, since a
        stale lock another JACK client left behind can block jack_client_open for ever. */
    class AudioDevicesWithEngineTypes : public juce::AudioDeviceManager
    {
    public:
        /** The types made in advance when start-up made them (DeviceTypesInAdvance),
            else makeDeviceTypes; each wrapped as the program asks (wrapDeviceType). */
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>&) override;
    };

    /** The engine's device types, in the device manager's order, before the program's
        wrapping. With scannedAhead the platform's types can scan ahead on a worker
        (ScannedAheadType). Calls no driver. Any thread. */
    static void makeDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>&, bool scannedAhead);

    /** The environment variable that keeps the platform's device types out, and whether a
        value of it does ("1" only; unset, empty or anything else installs them). */
    static constexpr const char* headlessOnlyVariable = "OSTREVANE_AUDIO_HEADLESS_ONLY";
    static bool installsPlatformDeviceTypes (const char* headlessOnlyValue) noexcept;

    AudioDevicesWithEngineTypes deviceManager;

    //==============================================================================
    /** Opens the device set-up saved in "DEVICESETUP" (or the default device). A set-up
        naming a device type that does not exist here opens nothing. Any failure is
        written as one log line "AudioDeviceManager init: " + the error. Then scans
        MIDI inputs and builds the wave inputs. */
    void initialise (int defaultNumInputs = 2, int defaultNumOutputs = 2);

    /** When no device with outputs is open, opens the Headless type's default device
        (at the saved rate and block size when it has them). True when a device is open
        afterwards. */
    bool openHeadlessDeviceIfNoneOpen (int numInputs = 2, int numOutputs = 2);

    /** initialise(), then the Headless device when no ALSA or JACK device opened, so
        that a session plays (in time, silently) on a machine without sound hardware. */
    bool initialiseWithHeadlessFallback (int numInputs = 2, int numOutputs = 2);

    void closeDevices();

    /** Writes "DEVICESETUP" from the current set-up. */
    void saveSettings();

    /** Delivers pending change notices and rebuilds the wave-input list now. */
    void dispatchPendingUpdates();

    //==============================================================================
    double getSampleRate() const;           ///< 44100 with no device
    int getBlockSize() const;               ///< 256 with no device
    juce::AudioIODevice* getCurrentAudioDevice() const     { return deviceManager.getCurrentAudioDevice(); }
    juce::String getCurrentDeviceTypeName() const          { return deviceManager.getCurrentAudioDeviceType(); }
    int getInputLatencySamples() const;
    int getOutputLatencySamples() const;

    /** The Headless device type (always installed). */
    HeadlessAudioIODeviceType* getHeadlessDeviceType();

    //==============================================================================
    /** Engine-wide offset applied to recordings, persisted. Non-finite values are ignored. */
    double getRecordAdjustmentMs() const;
    void setRecordAdjustmentMs (double);

    //==============================================================================
    /** Synchronous scan of the system's MIDI inputs. The first scan also makes
        "all_midi_in", so the list is never empty afterwards. */
    void scanMidiDevicesNow();
    bool hasScannedMidiDevices() const noexcept            { return midiScanned; }

    /** The MIDI list sits behind a reader/writer lock; each call holds the shared lock
        for itself only, so callers can walk it one index at a time. Any thread. */
    int getNumMidiInDevices() const;
    std::shared_ptr<MidiInputDevice> getMidiInDevice (int index) const;
    std::shared_ptr<MidiInputDevice> findMidiInputDeviceForID (const juce::String& id) const;

    void setDefaultMidiInDevice (const juce::String& id);
    juce::String getDefaultMidiInDevice() const;
    void setDefaultWaveInDevice (const juce::String& id);
    juce::String getDefaultWaveInDevice() const;

    /** A virtual MIDI input named `name` (which is also its id). Fails for an empty
        name or one already used by a MIDI input. */
    juce::Result createVirtualMidiDevice (const juce::String& name);
    void deleteVirtualMidiDevice (VirtualMidiInputDevice&);

    //==============================================================================
    /** One device per input channel pair of the open device (1+2, 3+4, ...; a mono one
        for an odd last channel), then one track-wave device per audio track of each
        Edit being edited. Rebuilt by dispatchPendingUpdates() and on device changes. */
    int getNumWaveInDevices() const                         { return (int) waveDevices.size(); }
    WaveInputDevice* getWaveInDevice (int index) const;

    /** Wave inputs, then MIDI inputs. */
    juce::Array<InputDevice*> getAllInputDevices() const;

    //==============================================================================
    /** Runs on the audio thread at the start of every device callback. */
    InputFeed& getInputFeed() noexcept                      { return inputFeed; }

    /** The engine's playback callback: transport, graphs of every playing Edit, click. */
    DeviceCallback& getDeviceCallback() noexcept            { return *callback; }

    using CpuStatistics = DeviceCallback::CpuStatistics;

    /** Callback times since the last reset (a consistent set). Any thread. */
    CpuStatistics getCpuStatistics() const noexcept         { return callback->getCpuStatistics(); }
    void resetCpuStatistics() noexcept                      { callback->resetCpuStatistics(); }
    double getCpuUsage() const noexcept                     { return callback->getCpuUsage(); }

    /** Callbacks that took longer than their block period. */
    juce::int64 getNumCallbackOverruns() const noexcept     { return callback->getNumCallbackOverruns(); }

    /** The open device's own count of dropouts; 0 with no device. */
    int getXRunCount() const noexcept;

private:
    Engine& engine;
    InputFeed inputFeed;
    std::unique_ptr<DeviceCallback> callback;

    mutable juce::ReadWriteLock midiLock;
    std::vector<std::shared_ptr<MidiInputDevice>> midiDevices;
    bool midiScanned = false;

    std::vector<std::unique_ptr<WaveInputDevice>> waveDevices;

    void rebuildWaveDevices();
    void publishInputDevices();
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    JUCE_DECLARE_NON_COPYABLE (DeviceManager)
};

} // namespace te
