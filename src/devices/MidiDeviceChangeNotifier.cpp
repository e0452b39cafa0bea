/*
 * Compares successive MIDI input lists and reports the differences while the transport is running.
 * startWatching stores a first list as the baseline; each timer tick then hands a fresh list to
 * handleDeviceList, which finds added and removed names, moves the stored list forward and asks
 * for the transport's state only when something changed.
 */
#include "devices/MidiDeviceChangeNotifier.h"

namespace ostrevane::devices
{

namespace
{
    bool containsIdentifier (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& identifier)
    {
        for (const auto& d : devices)
            if (d.identifier == identifier)
                return true;

        return false;
    }

    /** Names of the devices of `from` whose identifier is not in `other`, in order. */
    juce::StringArray namesMissingFrom (const juce::Array<juce::MidiDeviceInfo>& from, const juce::Array<juce::MidiDeviceInfo>& other)
    {
        juce::StringArray names;

        for (const auto& d : from)
            if (! containsIdentifier (other, d.identifier))
                names.add (d.name);

        return names;
    }
}

MidiDeviceChangeNotifier::MidiDeviceChangeNotifier (ActivityProvider activityProvider, ChangeCallback onChange)
    : activity (std::move (activityProvider)),
      callback (std::move (onChange)),
      listDevices ([] { return juce::MidiInput::getAvailableDevices(); })
{
}

MidiDeviceChangeNotifier::~MidiDeviceChangeNotifier()
{
    stopTimer();
}

void MidiDeviceChangeNotifier::startWatching()
{
    checkNow();
    startTimer (pollIntervalMs);
}

bool MidiDeviceChangeNotifier::handleDeviceList (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    // std::exchange returns the old flag while setting it, so just the first call enters here;
    // otherwise devices already connected would be announced as new.
    if (! std::exchange (baselineTaken, true))
    {
        known = devices;
        return false;
    }

    Change change;
    change.added = namesMissingFrom (devices, known);
    // Removed names must come from the stored list, as a device that has gone is absent from the
    // new one. With A and B known and B and C arriving, added is C and removed is A.
    change.removed = namesMissingFrom (known, devices);
    // Stored before the returns below, so a change seen while idle is used up and not announced
    // once playback starts.
    known = devices;

    if (change.added.isEmpty() && change.removed.isEmpty())
        return false;

    change.activity = activity != nullptr ? activity() : TransportActivity::idle;

    if (change.activity == TransportActivity::idle || callback == nullptr)
        return false;

    callback (change);
    return true;
}

juce::var stringArrayToVar (const juce::StringArray& strings)
{
    juce::Array<juce::var> list;

    for (const auto& s : strings)
        list.add (s);

    return juce::var (list);
}

juce::var MidiDeviceChangeNotifier::changeToVar (const Change& change)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("added", stringArrayToVar (change.added));
    data->setProperty ("removed", stringArrayToVar (change.removed));
    data->setProperty ("activity", change.activity == TransportActivity::recording ? "recording" : "playing");
    return juce::var (data);
}

} // namespace ostrevane::devices
