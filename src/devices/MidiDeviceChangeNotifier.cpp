#include "devices/MidiDeviceChangeNotifier.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace ostrevane
{

MidiDeviceChangeNotifier::MidiDeviceChangeNotifier (ActivityProvider activityProvider, ChangeCallback onChange)
    : activity (std::move (activityProvider)),
      callback (std::move (onChange)),
      listDevices ([]
      {
          juce::StringArray names;
          for (const auto& device : juce::MidiInput::getAvailableDevices())
              names.add (device.name);
          return names;
      })
{
}

MidiDeviceChangeNotifier::~MidiDeviceChangeNotifier()
{
    stopTimer();
}

void MidiDeviceChangeNotifier::startWatching()
{
    known = listDevices();
    startTimer (pollIntervalMs);
}

bool MidiDeviceChangeNotifier::checkNow()
{
    const auto current = listDevices();

    Change change;
    for (const auto& name : current)
        if (! known.contains (name))
            change.added.add (name);

    for (const auto& name : known)
        if (! current.contains (name))
            change.removed.add (name);

    known = current;

    if (change.added.isEmpty() && change.removed.isEmpty())
        return false;

    change.activity = activity != nullptr ? activity() : TransportActivity::idle;

    if (callback != nullptr)
        callback (change);
    return true;
}

juce::var MidiDeviceChangeNotifier::changeToVar (const Change& change)
{
    auto toArray = [] (const juce::StringArray& names)
    {
        juce::Array<juce::var> list;
        for (const auto& name : names)
            list.add (name);
        return juce::var (list);
    };

    auto* data = new juce::DynamicObject();
    data->setProperty ("added", toArray (change.added));
    data->setProperty ("removed", toArray (change.removed));
    data->setProperty ("activity", change.activity == TransportActivity::recording ? "recording" : "playing");
    return juce::var (data);
}

} // namespace ostrevane
