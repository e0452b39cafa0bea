#include "te/devices/MidiInputDevice.h"

#include "te/devices/InputDeviceInstance.h"
#include "te/devices/MidiBlockTiming.h"

#include <algorithm>

namespace te
{

MidiInputDevice::MidiInputDevice (AudioThreadEpoch& e, DeviceType t, juce::String n, juce::String id)
    : InputDevice (e, t, std::move (n), std::move (id))
{
    // Room for the usual few listeners, so that adding one under the spin lock does
    // not normally allocate.
    listeners.ensureStorageAllocated (16);
}

MidiInputDevice::~MidiInputDevice() = default;

void MidiInputDevice::addListener (Listener* l)
{
    if (l == nullptr)
        return;

    const juce::SpinLock::ScopedLockType sl (listenerLock);
    listeners.addIfNotAlreadyThere (l);
}

void MidiInputDevice::removeListener (Listener* l)
{
    const juce::SpinLock::ScopedLockType sl (listenerLock);
    listeners.removeFirstMatchingValue (l);
}

void MidiInputDevice::handleIncomingMidiMessage (const juce::MidiMessage& message)
{
    if (! isEnabled())
        return;

    {
        const juce::SpinLock::ScopedLockType sl (listenerLock);

        for (auto* l : listeners)
            l->handleIncomingMidiMessage (message);
    }

    TimestampedMidiEvent e;

    if (! e.set (message))
        numTooLong.fetch_add (1, std::memory_order_relaxed);
    else
        pushEvent (e);
}

namespace
{
    thread_local MidiBlockTiming currentBlockTiming;
}

void setCurrentMidiBlockTiming (const MidiBlockTiming& timing) noexcept    { currentBlockTiming = timing; }
MidiBlockTiming getCurrentMidiBlockTiming() noexcept                       { return currentBlockTiming; }

//==============================================================================
// The block's messages are in arrival order, each at the frame the thread's block timing
// gives its arrival (see MidiBlockTiming), all at frame 0 without one.
void MidiInputDevice::drainForBlock() noexcept
{
    blockMessages.clear();

    const auto timing = getCurrentMidiBlockTiming();

    const auto* live = getInstancesForAudioThread();
    TimestampedMidiEvent e;
    int frame = 0;

    while (popEvent (e))
    {
        // Several MIDI threads feed the merged input: keep arrival order even where
        // their clocks were read a little out of turn.
        frame = std::max (frame, timing.frameFor (e.timeSeconds));
        blockMessages.addMidiMessage (e.data, (int) e.size, timing.isKnown() ? frame / timing.sampleRate : 0.0, sourceID);

        if (live != nullptr)
        {
            // Consumers take a juce::MidiMessage; the bytes fit its inline storage,
            // so building one here does not allocate.
            const juce::MidiMessage m (e.data, (int) e.size, e.timeSeconds);

            for (auto* instance : *live)
                instance->deliverMidi (m);
        }
    }
}

std::uint32_t MidiInputDevice::getNumDroppedMessages() const noexcept
{
    return getNumFifoDrops() + numTooLong.load (std::memory_order_relaxed);
}

//==============================================================================
VirtualMidiInputDevice::VirtualMidiInputDevice (AudioThreadEpoch& e, juce::String n, juce::String id)
    : MidiInputDevice (e, virtualMidiDevice, std::move (n), std::move (id))
{
}

VirtualMidiInputDevice::~VirtualMidiInputDevice() = default;

//==============================================================================
PhysicalMidiInputDevice::PhysicalMidiInputDevice (AudioThreadEpoch& e, const juce::MidiDeviceInfo& info)
    : MidiInputDevice (e, physicalMidiDevice, info.name, info.identifier),
      identifier (info.identifier)
{
}

PhysicalMidiInputDevice::~PhysicalMidiInputDevice()
{
    closePort();
}

void PhysicalMidiInputDevice::setEnabled (bool shouldBeEnabled)
{
    MidiInputDevice::setEnabled (shouldBeEnabled);

    if (! shouldBeEnabled)
    {
        closePort();
        return;
    }

    if (input == nullptr && identifier.isNotEmpty())
    {
        input = juce::MidiInput::openDevice (identifier, this);

        if (input != nullptr)
            input->start();
    }
}

void PhysicalMidiInputDevice::closePort()
{
    // Stopping joins the port's thread, so no message arrives after this returns.
    if (input != nullptr)
    {
        input->stop();
        input.reset();
    }
}

void PhysicalMidiInputDevice::handleIncomingMidiMessage (const juce::MidiMessage& message)
{
    if (! isEnabled())
        return;

    MidiInputDevice::handleIncomingMidiMessage (message);

    if (auto* target = mergeTarget.load())
        target->handleIncomingMidiMessage (message);
}

void PhysicalMidiInputDevice::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    // The port stamps messages to the whole millisecond (48 frames at 48 kHz); the
    // moment it hands them over is a finer measure of when they were played.
    auto stamped = message;
    stamped.setTimeStamp (midiArrivalClockSeconds());
    handleIncomingMidiMessage (stamped);
}

} // namespace te
