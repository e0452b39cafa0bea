#pragma once

#include "te/MidiMessageArray.h"
#include "te/devices/InputDevice.h"
#include "te/devices/MidiEventFifo.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <memory>

namespace te
{

/** A live MIDI input. Messages arrive on the device's own MIDI thread:
    - listeners are called there, at once, under the device's juce::SpinLock (which
      addListener()/removeListener() also take, so a listener that has been removed is
      never called again);
    - then the message goes into a lock-free ring of 1024 time-stamped events that the
      audio thread empties at the start of each block (see drainForBlock()).
*/
class MidiInputDevice : public InputDevice
{
public:
    static constexpr int fifoSize = 1024;

    struct Listener
    {
        virtual ~Listener() = default;

        /** On the device's MIDI thread, under its lock: keep it short, never call back
            into add/removeListener. */
        virtual void handleIncomingMidiMessage (const juce::MidiMessage&) = 0;
    };

    ~MidiInputDevice() override;

    void addListener (Listener*);
    void removeListener (Listener*);

    /** Any MIDI thread: a message arriving at this device. Ignored while disabled. */
    virtual void handleIncomingMidiMessage (const juce::MidiMessage&);

    //==============================================================================
    // Recording options. Only "off" is acted on for merge and replace: new takes are
    // always added as new clips.
    void setMergeRecordings (bool b) noexcept           { mergeRecordings = b; }
    bool getMergeRecordings() const noexcept            { return mergeRecordings; }
    void setReplaceExistingClips (bool b) noexcept      { replaceExistingClips = b; }
    bool getReplaceExistingClips() const noexcept       { return replaceExistingClips; }

    /** Overrides "mute the track's clips while it records" for takes from this input. */
    void setKeepTrackContentsAudible (bool b) noexcept  { keepTrackContentsAudible.store (b); }
    bool getKeepTrackContentsAudible() const noexcept   { return keepTrackContentsAudible.load(); }

    //==============================================================================
    /** Audio thread, once per block: moves what has arrived since the last block into
        getMessagesForCurrentBlock() (in arrival order, each at its MidiBlockTiming frame)
        and hands each message, with its arrival time stamp, to every instance's consumers. */
    void drainForBlock() noexcept;

    /** Audio thread, after drainForBlock(): this block's live MIDI for the graph. */
    const MidiMessageArray& getMessagesForCurrentBlock() const noexcept   { return blockMessages; }

    /** Audio thread: a block in which this input delivers nothing (it is disabled). */
    void clearMessagesForCurrentBlock() noexcept        { blockMessages.clear(); }

    MidiMessageSourceID getSourceID() const noexcept    { return sourceID; }

    /** Messages lost because the ring was full, or too long to carry (system exclusive). */
    std::uint32_t getNumDroppedMessages() const noexcept;

protected:
    MidiInputDevice (AudioThreadEpoch&, DeviceType, juce::String name, juce::String deviceID);

    virtual bool pushEvent (const TimestampedMidiEvent&) noexcept = 0;
    virtual bool popEvent (TimestampedMidiEvent&) noexcept = 0;
    virtual std::uint32_t getNumFifoDrops() const noexcept = 0;

private:
    juce::SpinLock listenerLock;
    juce::Array<Listener*> listeners;
    MidiMessageArray blockMessages { fifoSize };
    const MidiMessageSourceID sourceID = createUniqueMidiMessageSourceID();
    std::atomic<std::uint32_t> numTooLong { 0 };
    bool mergeRecordings = false, replaceExistingClips = false;
    std::atomic<bool> keepTrackContentsAudible { false };
};

//==============================================================================
/** A virtual MIDI input of the engine's own, fed by program code or by other devices.
    The engine's "all_midi_in" is one: every enabled physical input forwards to it, so
    its ring takes several producer threads. */
class VirtualMidiInputDevice : public MidiInputDevice
{
public:
    VirtualMidiInputDevice (AudioThreadEpoch&, juce::String name, juce::String deviceID);
    ~VirtualMidiInputDevice() override;

protected:
    bool pushEvent (const TimestampedMidiEvent& e) noexcept override   { return fifo.push (e); }
    bool popEvent (TimestampedMidiEvent& e) noexcept override          { return fifo.pop (e); }
    std::uint32_t getNumFifoDrops() const noexcept override            { return fifo.getNumDropped(); }

private:
    MultiProducerMidiFifo<fifoSize> fifo;
};

//==============================================================================
/** A MIDI input port of the system (ALSA sequencer on Linux). Enabling it opens the
    port; disabling closes it. */
class PhysicalMidiInputDevice : public MidiInputDevice,
                                private juce::MidiInputCallback
{
public:
    using Listener = MidiInputDevice::Listener;

    /** Not opened yet: see setEnabled(). */
    PhysicalMidiInputDevice (AudioThreadEpoch&, const juce::MidiDeviceInfo&);
    ~PhysicalMidiInputDevice() override;

    const juce::String& getIdentifier() const noexcept  { return identifier; }

    /** Opens or closes the system port (message thread). */
    void setEnabled (bool) override;
    bool isOpen() const noexcept                        { return input != nullptr; }

    /** Where every message also goes once this device has handled it ("all_midi_in");
        null for none. Set before the device is enabled, or cleared after it is closed. */
    void setMergeTarget (MidiInputDevice* target) noexcept   { mergeTarget.store (target); }

    void handleIncomingMidiMessage (const juce::MidiMessage&) override;

protected:
    bool pushEvent (const TimestampedMidiEvent& e) noexcept override   { return fifo.push (e); }
    bool popEvent (TimestampedMidiEvent& e) noexcept override          { return fifo.pop (e); }
    std::uint32_t getNumFifoDrops() const noexcept override            { return fifo.getNumDropped(); }

private:
    const juce::String identifier;
    std::unique_ptr<juce::MidiInput> input;
    std::atomic<MidiInputDevice*> mergeTarget { nullptr };
    SingleProducerMidiFifo<fifoSize> fifo;

    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override;
    void closePort();
};

} // namespace te
