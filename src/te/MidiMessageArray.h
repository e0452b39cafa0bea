#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>
#include <memory>

namespace te
{

/** Tells apart the producers of the messages in one block (an input device, a clip, a
    plug-in), so that a consumer can, for example, end only the notes a source began.
    0 means "no particular source". */
using MidiMessageSourceID = std::uint32_t;

/** A fresh non-zero source id, unique within this process. Any thread. */
MidiMessageSourceID createUniqueMidiMessageSourceID() noexcept;

//==============================================================================
/** The MIDI of one audio block, time-stamped in seconds from the block start.

    All storage is allocated once, at construction: adding, clearing and sorting never
    allocate, lock or log, so the array can be filled and read on the audio thread.

    Messages of up to 8 bytes (every channel message and the short system ones) are
    stored inline. Anything longer (system exclusive) and anything arriving once the
    array is full is dropped and counted instead; getNumDropped() reports the total.

    One thread at a time may use an array; only the drop count may be read from
    elsewhere.
*/
class MidiMessageArray
{
public:
    static constexpr int defaultCapacity = 2048;
    static constexpr int maxInlineBytes = 8;

    /** One stored message. */
    struct Message
    {
        double timeStamp = 0.0;                 ///< seconds from the block start
        MidiMessageSourceID sourceID = 0;
        std::uint8_t size = 0;
        std::uint8_t data[maxInlineBytes] {};

        const std::uint8_t* getRawData() const noexcept   { return data; }
        int getRawDataSize() const noexcept                { return size; }

        /** A juce::MidiMessage with the same bytes, stamped with timeStamp. */
        juce::MidiMessage toMidiMessage() const;
    };

    explicit MidiMessageArray (int capacity = defaultCapacity);

    MidiMessageArray (MidiMessageArray&&) noexcept;
    MidiMessageArray& operator= (MidiMessageArray&&) noexcept;

    /** Stores the message's bytes at `secondsFromBlockStart` (the message's own time
        stamp is ignored). Returns false, and counts a drop, for a message longer than
        8 bytes or when the array is full. */
    bool addMidiMessage (const juce::MidiMessage&, double secondsFromBlockStart, MidiMessageSourceID) noexcept;

    /** The same for raw bytes; an empty message is ignored and not counted. */
    bool addMidiMessage (const std::uint8_t* data, int numBytes, double secondsFromBlockStart, MidiMessageSourceID) noexcept;

    /** Empties the array; the drop count is kept (see resetNumDropped()). */
    void clear() noexcept                                { numUsed = 0; }

    /** Orders by time stamp; messages with equal stamps keep the order they were added
        in (a note-off and the note-on that follows it at the same instant stay in
        that order). */
    void sortByTimestamp() noexcept;

    int size() const noexcept                            { return numUsed; }
    bool isEmpty() const noexcept                        { return numUsed == 0; }
    int getCapacity() const noexcept                     { return capacity; }

    const Message& operator[] (int index) const noexcept { jassert (juce::isPositiveAndBelow (index, numUsed)); return messages[(size_t) index]; }
    const Message* begin() const noexcept                { return messages.get(); }
    const Message* end() const noexcept                  { return messages.get() + numUsed; }

    /** Messages refused since construction or the last resetNumDropped(). Any thread. */
    std::uint32_t getNumDropped() const noexcept         { return numDropped.load (std::memory_order_relaxed); }
    void resetNumDropped() noexcept                      { numDropped.store (0, std::memory_order_relaxed); }

private:
    int capacity = 0, numUsed = 0;
    std::unique_ptr<Message[]> messages, scratch;    // scratch: the merge sort's second buffer
    std::atomic<std::uint32_t> numDropped { 0 };

    JUCE_DECLARE_NON_COPYABLE (MidiMessageArray)
};

} // namespace te
