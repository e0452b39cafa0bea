#pragma once

#include "te/devices/MidiInputDevice.h"

#include <memory>
#include <vector>

namespace ostrevane::test
{

/** Scripted MIDI input ports in place of the system's (CI has no ALSA sequencer): a list
    the test changes, each port a te::PhysicalMidiInputDevice that never opens a system
    port, and messages delivered into a port from a thread of its own, as the
    sequencer's input thread would. */
class FakeMidiPorts
{
public:
    explicit FakeMidiPorts (te::AudioThreadEpoch&);

    te::PhysicalMidiInputDevice& add (const juce::String& name, const juce::String& identifier);
    void remove (const juce::String& identifier);
    void rename (const juce::String& identifier, const juce::String& newName);

    te::PhysicalMidiInputDevice* find (const juce::String& identifier) const;

    /** The names in list order, for a device lister (MidiDeviceChangeNotifier). */
    juce::StringArray names() const;

    /** Hands the message to the port on a thread of its own and waits for that thread.
        False for an unknown port. */
    bool deliver (const juce::String& identifier, const juce::MidiMessage&) const;

private:
    te::AudioThreadEpoch& epoch;
    std::vector<std::unique_ptr<te::PhysicalMidiInputDevice>> ports;
};

} // namespace ostrevane::test
