#pragma once

#include "te/LockFreeQueue.h"
#include "te/devices/MidiBlockTiming.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>

namespace te
{

/** Short MIDI messages pushed from any number of threads and drained by the one thread
    that renders the track: a bounded lock-free queue of 256 slots. Pushing and popping never allocate, lock or wait; a push
    into a full queue is dropped and counted.
*/
class LiveMidiQueue
{
public:
    static constexpr int capacity = 256;

    struct Message
    {
        double time = 0.0;      // when it was pushed, on midiArrivalClockSeconds()'s clock (0: not known)
        std::uint8_t data[3] {};
        std::uint8_t size = 0;
    };

    LiveMidiQueue() noexcept = default;

    /** Any thread. False (and one more drop counted) when the queue is full or the
        message is not a channel message of 1 to 3 bytes. */
    bool push (const std::uint8_t* data, int numBytes, double time = 0.0) noexcept;
    bool push (const juce::MidiMessage&, double time = 0.0) noexcept;

    /** The consumer thread only. */
    bool pop (Message&) noexcept;

    /** Pushes refused because the queue was full or the message unsuitable. */
    std::uint32_t getNumDropped() const noexcept    { return numDropped.load (std::memory_order_relaxed); }
    void resetNumDropped() noexcept                 { numDropped.store (0, std::memory_order_relaxed); }

private:
    LockFreeQueue<Message, capacity> queue;
    alignas (64) std::atomic<std::uint32_t> numDropped { 0 };

    JUCE_DECLARE_NON_COPYABLE (LiveMidiQueue)
};

} // namespace te
