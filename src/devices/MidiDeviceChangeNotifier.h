#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <functional>

namespace ostrevane::devices
{

/** Tells the window when MIDI input devices appear or go away while the transport plays
    or records (a device lost while recording matters most); changes while stopped only
    update what it knows, so a device plugged in while stopped is never announced later.
    Devices are matched by identifier: a renamed device is no change.

    The toolkit on this platform has no device-list notification, so the list is compared
    on a 1000 ms message-thread timer. Message thread only.
*/
class MidiDeviceChangeNotifier : private juce::Timer
{
public:
    enum class TransportActivity { idle = 0, playing = 1, recording = 2 };

    struct Change
    {
        juce::StringArray added, removed;   // device names
        TransportActivity activity = TransportActivity::idle;
    };

    using ActivityProvider = std::function<TransportActivity()>;
    using ChangeCallback = std::function<void (const Change&)>;
    using DeviceLister = std::function<juce::Array<juce::MidiDeviceInfo>()>;

    MidiDeviceChangeNotifier (ActivityProvider activityProvider, ChangeCallback onChange);
    ~MidiDeviceChangeNotifier() override;

    /** Takes the current list as the baseline and starts comparing against it. */
    void startWatching();

    /** The first list is the baseline; later ones are compared with the last one seen.
        Answers true when a change was reported. */
    bool handleDeviceList (const juce::Array<juce::MidiDeviceInfo>& devices);

    /** Reads the list now and handles it. */
    bool checkNow()                              { return handleDeviceList (listDevices()); }

    /** Where the device list comes from (the system's MIDI inputs by default). */
    void setDeviceLister (DeviceLister lister)   { listDevices = std::move (lister); }

    static constexpr int pollIntervalMs = 1000;

    /** {"added", "removed", "activity"}: "recording" for recording, else "playing". */
    static juce::var changeToVar (const Change& change);

private:
    void timerCallback() override               { checkNow(); }

    ActivityProvider activity;
    ChangeCallback callback;
    DeviceLister listDevices;
    juce::Array<juce::MidiDeviceInfo> known;
    bool baselineTaken = false;
};

/** The strings as a var array, in order. */
juce::var stringArrayToVar (const juce::StringArray&);

} // namespace ostrevane::devices
