#include "te/graph/LiveMidiQueue.h"

namespace te
{

LiveMidiQueue::LiveMidiQueue() noexcept
{
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].sequence.store (i, std::memory_order_relaxed);
}

bool LiveMidiQueue::push (const juce::MidiMessage& m) noexcept
{
    return push (m.getRawData(), m.getRawDataSize());
}

bool LiveMidiQueue::push (const std::uint8_t* data, int numBytes) noexcept
{
    // Only channel messages: system messages (sysex above all) have no place on a track.
    if (data == nullptr || numBytes < 1 || numBytes > 3 || data[0] < 0x80 || data[0] >= 0xf0)
    {
        numDropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    auto pos = enqueuePos.load (std::memory_order_relaxed);

    for (;;)
    {
        auto& slot = slots[pos & mask];
        const auto seq = slot.sequence.load (std::memory_order_acquire);
        const auto diff = (std::intptr_t) seq - (std::intptr_t) pos;

        if (diff == 0)
        {
            if (enqueuePos.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
            {
                for (int i = 0; i < 3; ++i)
                    slot.message.data[i] = i < numBytes ? data[i] : 0;

                slot.message.size = (std::uint8_t) numBytes;
                slot.sequence.store (pos + 1, std::memory_order_release);
                return true;
            }
        }
        else if (diff < 0)
        {
            numDropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }
        else
        {
            pos = enqueuePos.load (std::memory_order_relaxed);
        }
    }
}

bool LiveMidiQueue::pop (Message& out) noexcept
{
    auto& slot = slots[dequeuePos & mask];
    const auto seq = slot.sequence.load (std::memory_order_acquire);

    if ((std::intptr_t) seq - (std::intptr_t) (dequeuePos + 1) < 0)
        return false;

    out = slot.message;
    slot.sequence.store (dequeuePos + capacity, std::memory_order_release);
    ++dequeuePos;
    return true;
}

} // namespace te
