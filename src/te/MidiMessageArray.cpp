/*
 * Collects short MIDI messages in a fixed-size array and sorts them by time. The constructor
 * allocates both the array and an equally large scratch buffer, so adding and sorting need no
 * further memory. Messages that don't fit are counted as dropped instead of making the array grow.
 */
#include "te/MidiMessageArray.h"

#include <algorithm>
#include <cstring>

namespace te
{

// The atomic counter gives concurrent callers different numbers. The first is 1, and 0 is skipped
// even if the counter wraps round.
MidiMessageSourceID createUniqueMidiMessageSourceID() noexcept
{
    static std::atomic<MidiMessageSourceID> next { 0 };

    for (;;)
        if (auto id = ++next; id != 0)
            return id;
}

juce::MidiMessage MidiMessageArray::Message::toMidiMessage() const
{
    return juce::MidiMessage (data, (int) size, timeStamp);
}

//==============================================================================
MidiMessageArray::MidiMessageArray (int capacityToUse)
    : capacity (std::max (1, capacityToUse)),
      messages (new Message[(size_t) capacity]),
      scratch (new Message[(size_t) capacity])
{
}

MidiMessageArray::MidiMessageArray (MidiMessageArray&& other) noexcept
    : capacity (other.capacity),
      numUsed (std::exchange (other.numUsed, 0)),
      messages (std::move (other.messages)),
      scratch (std::move (other.scratch)),
      numDropped (other.numDropped.exchange (0))
{
    // With no capacity left, a later add to the moved-from array is counted as dropped instead of
    // writing through its null pointer.
    other.capacity = 0;
}

MidiMessageArray& MidiMessageArray::operator= (MidiMessageArray&& other) noexcept
{
    capacity = std::exchange (other.capacity, 0);
    numUsed = std::exchange (other.numUsed, 0);
    messages = std::move (other.messages);
    scratch = std::move (other.scratch);
    numDropped.store (other.numDropped.exchange (0));
    return *this;
}

bool MidiMessageArray::addMidiMessage (const juce::MidiMessage& m, double secondsFromBlockStart, MidiMessageSourceID source) noexcept
{
    return addMidiMessage (m.getRawData(), m.getRawDataSize(), secondsFromBlockStart, source);
}

bool MidiMessageArray::addMidiMessage (const std::uint8_t* data, int numBytes, double secondsFromBlockStart, MidiMessageSourceID source) noexcept
{
    // Empty input is refused without counting; only a real message that is too long or finds the
    // array full counts as dropped.
    if (numBytes <= 0 || data == nullptr)
        return false;

    if (numBytes > maxInlineBytes || numUsed >= capacity)
    {
        numDropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    auto& dest = messages[(size_t) numUsed++];
    dest.timeStamp = secondsFromBlockStart;
    dest.sourceID = source;
    dest.size = (std::uint8_t) numBytes;
    std::memcpy (dest.data, data, (size_t) numBytes);
    return true;
}

void MidiMessageArray::sortByTimestamp() noexcept
{
    // std::stable_sort may ask for a temporary buffer, so the merge here uses the one
    // allocated with the array. Block MIDI usually arrives in order already.
    const auto earlier = [] (const Message& a, const Message& b) noexcept { return a.timeStamp < b.timeStamp; };
    const auto n = (size_t) numUsed;
    auto* items = messages.get();

    // Equal time stamps count as sorted, so they cost no work and stay as they are.
    if (std::is_sorted (items, items + n, earlier))
        return;

    // Sorted runs of 16 by insertion, then bottom-up merges between the two buffers.
    constexpr size_t run = 16;

    for (size_t lo = 0; lo < n; lo += run)
    {
        const auto hi = std::min (n, lo + run);

        for (size_t i = lo + 1; i < hi; ++i)
        {
            auto item = items[i];
            auto j = i;

            // The strict comparison stops at an equal time stamp, which keeps simultaneous
            // messages in the order they were added.
            for (; j > lo && earlier (item, items[j - 1]); --j)
                items[j] = items[j - 1];

            items[j] = item;
        }
    }

    auto* from = items;
    auto* to = scratch.get();

    // Each pass doubles the sorted width. With 40 messages, width 16 merges 0 to 32 and copies 32
    // to 40, then width 32 joins those two, and 64 ends the loop.
    for (size_t width = run; width < n; width *= 2)
    {
        for (size_t lo = 0; lo < n; lo += 2 * width)
        {
            // Both bounds stop at n, so a last run without a partner merges with an empty range
            // and is simply copied across.
            const auto mid = std::min (n, lo + width);
            const auto hi = std::min (n, lo + 2 * width);
            std::merge (from + lo, from + mid, from + mid, from + hi, to + lo, earlier);
        }

        std::swap (from, to);
    }

    // After an odd number of passes the result lies in the scratch buffer: 20 messages take one
    // pass. Swapping the owners avoids copying back, but an element's address taken before the
    // sort may then point into scratch.
    if (from != items)
        std::swap (messages, scratch);
}

} // namespace te
