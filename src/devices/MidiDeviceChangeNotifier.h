#pragma once

#include <juce_events/juce_events.h>
#include <functional>

namespace ostrevane
{

/** Tells the window when MIDI input devices appear or go away, with what the transport
    was doing at that moment (a device lost while recording matters more).

    The toolkit on this platform has no device-list notification, so the notifier
    compares the list on a message-thread timer. Message thread only.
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
    using DeviceLister = std::function<juce::StringArray()>;

    MidiDeviceChangeNotifier (ActivityProvider activityProvider, ChangeCallback onChange);
    ~MidiDeviceChangeNotifier() override;

    /** Records the current device list and starts comparing against it. */
    void startWatching();

    /** Compares the list now; reports and answers true when it changed. */
    bool checkNow();

    /** Where the device names come from (the system's MIDI inputs by default). */
    void setDeviceLister (DeviceLister lister)   { listDevices = std::move (lister); }

    static constexpr int pollIntervalMs = 1500;

    /** {"added", "removed", "activity"}: "recording" for recording, else "playing". */
    static juce::var changeToVar (const Change& change);

private:
    void timerCallback() override               { checkNow(); }

    ActivityProvider activity;
    ChangeCallback callback;
    DeviceLister listDevices;
    juce::StringArray known;
};

} // namespace ostrevane
