/*
 * Keeps a list of MIDI input devices that a test can add to, remove from, rename and feed with
 * messages. Ports are looked up by identifier, and each is owned through a unique_ptr, so a
 * reference from add() survives later additions but not the removal or renaming of its port.
 */
#include "support/FakeMidiPorts.h"

#include <thread>

namespace ostrevane::test
{

FakeMidiPorts::FakeMidiPorts (te::AudioThreadEpoch& e) : epoch (e) {}

te::PhysicalMidiInputDevice& FakeMidiPorts::add (const juce::String& name, const juce::String& identifier)
{
    // Never enabled through setEnabled(), so no system port is opened; the device is
    // enabled from construction and takes delivered messages.
    ports.push_back (std::make_unique<te::PhysicalMidiInputDevice> (epoch, juce::MidiDeviceInfo { name, identifier }));
    return *ports.back();
}

void FakeMidiPorts::remove (const juce::String& identifier)
{
    std::erase_if (ports, [&] (auto& port) { return port->getIdentifier() == identifier; });
}

void FakeMidiPorts::rename (const juce::String& identifier, const juce::String& newName)
{
    for (auto& port : ports)
    {
        if (port->getIdentifier() != identifier)
            continue;

        // Renaming builds a new device in the same list position with the same identifier. The old
        // one is destroyed, so pointers obtained earlier must be looked up again with find().
        port = std::make_unique<te::PhysicalMidiInputDevice> (epoch, juce::MidiDeviceInfo { newName, identifier });
    }
}

te::PhysicalMidiInputDevice* FakeMidiPorts::find (const juce::String& identifier) const
{
    for (auto& port : ports)
        if (port->getIdentifier() == identifier)
            return port.get();

    return nullptr;
}

juce::StringArray FakeMidiPorts::names() const
{
    juce::StringArray result;

    for (auto& port : ports)
        result.add (port->getName());

    return result;
}

bool FakeMidiPorts::deliver (const juce::String& identifier, const juce::MidiMessage& message) const
{
    auto* port = find (identifier);

    if (port == nullptr)
        return false;

    // The join means the port's handler has returned before deliver() does, so a test can check
    // its effects straight away.
    std::thread portThread ([port, message] { port->handleIncomingMidiMessage (message); });
    portThread.join();
    return true;
}

} // namespace ostrevane::test
