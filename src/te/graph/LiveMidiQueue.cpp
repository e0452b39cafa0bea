/*
 * Copies channel messages of one to three bytes, with their time, into a bounded queue for the
 * consumer to pop, and counts each push it refuses.
 */
#include "te/graph/LiveMidiQueue.h"

namespace te
{

bool LiveMidiQueue::push (const juce::MidiMessage& m, double time) noexcept
{
    return push (m.getRawData(), m.getRawDataSize(), time);
}

bool LiveMidiQueue::push (const std::uint8_t* data, int numBytes, double time) noexcept
{
    // Only channel messages: system messages (sysex above all) have no place on a track.
    if (data == nullptr || numBytes < 1 || numBytes > 3 || data[0] < 0x80 || data[0] >= 0xf0)
    {
        // A first byte of 0x90 passes; 0x40, a data byte without its status, and 0xf8, a clock
        // message, both end here.
        numDropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    Message message;

    for (int i = 0; i < numBytes; ++i)
        message.data[i] = data[i];

    message.size = (std::uint8_t) numBytes;
    message.time = time;

    if (queue.push (message))
        return true;

    numDropped.fetch_add (1, std::memory_order_relaxed);
    return false;
}

bool LiveMidiQueue::pop (Message& out) noexcept
{
    return queue.pop (out);
}

} // namespace te
