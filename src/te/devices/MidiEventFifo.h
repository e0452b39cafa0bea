#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace te
{

/** One incoming MIDI message as the rings below carry it: its bytes inline and the
    time it arrived (seconds on juce::Time::getMillisecondCounterHiRes()'s clock). */
struct TimestampedMidiEvent
{
    static constexpr int maxBytes = 8;

    double timeSeconds = 0.0;
    std::uint8_t size = 0;
    std::uint8_t data[maxBytes] {};

    /** False for an empty message or one too long to carry (system exclusive). */
    bool set (const juce::MidiMessage& m) noexcept
    {
        const auto n = m.getRawDataSize();

        if (n <= 0 || n > maxBytes)
            return false;

        std::memcpy (data, m.getRawData(), (size_t) n);
        size = (std::uint8_t) n;
        timeSeconds = m.getTimeStamp();
        return true;
    }

    juce::MidiMessage toMidiMessage() const     { return juce::MidiMessage (data, (int) size, timeSeconds); }
};

//==============================================================================
/** A bounded ring of MIDI events from one producer thread (a device's MIDI thread) to
    one consumer (the audio thread). Neither side allocates, locks or waits; a push to
    a full ring is refused and counted.
*/
template <int Capacity = 1024>
class SingleProducerMidiFifo
{
public:
    static_assert ((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

    bool push (const TimestampedMidiEvent& e) noexcept
    {
        const auto w = writeIndex.load (std::memory_order_relaxed);

        if (w - readIndex.load (std::memory_order_acquire) >= (std::uint32_t) Capacity)
        {
            numDropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }

        slots[w & (Capacity - 1)] = e;
        writeIndex.store (w + 1, std::memory_order_release);
        return true;
    }

    bool pop (TimestampedMidiEvent& e) noexcept
    {
        const auto r = readIndex.load (std::memory_order_relaxed);

        if (r == writeIndex.load (std::memory_order_acquire))
            return false;

        e = slots[r & (Capacity - 1)];
        readIndex.store (r + 1, std::memory_order_release);
        return true;
    }

    int getNumReady() const noexcept   { return (int) (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire)); }
    std::uint32_t getNumDropped() const noexcept   { return numDropped.load (std::memory_order_relaxed); }

private:
    std::array<TimestampedMidiEvent, (size_t) Capacity> slots {};
    alignas (64) std::atomic<std::uint32_t> writeIndex { 0 };
    alignas (64) std::atomic<std::uint32_t> readIndex { 0 };
    std::atomic<std::uint32_t> numDropped { 0 };
};

//==============================================================================
/** The same for several producer threads (the merged "all inputs" device hears every
    physical device's MIDI thread): a bounded queue with a sequence number per slot, so
    producers claim slots with one compare-and-swap and never wait for each other.
*/
template <int Capacity = 1024>
class MultiProducerMidiFifo
{
public:
    static_assert ((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

    MultiProducerMidiFifo() noexcept
    {
        for (std::uint32_t i = 0; i < (std::uint32_t) Capacity; ++i)
            slots[i].sequence.store (i, std::memory_order_relaxed);
    }

    bool push (const TimestampedMidiEvent& e) noexcept
    {
        auto pos = writeIndex.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& slot = slots[pos & (Capacity - 1)];
            const auto seq = slot.sequence.load (std::memory_order_acquire);
            const auto diff = (std::int32_t) (seq - pos);

            if (diff == 0)
            {
                if (writeIndex.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
                {
                    slot.event = e;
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
                pos = writeIndex.load (std::memory_order_relaxed);
            }
        }
    }

    /** Single consumer. */
    bool pop (TimestampedMidiEvent& e) noexcept
    {
        auto& slot = slots[readIndex & (Capacity - 1)];

        if ((std::int32_t) (slot.sequence.load (std::memory_order_acquire) - (readIndex + 1)) < 0)
            return false;

        e = slot.event;
        slot.sequence.store (readIndex + (std::uint32_t) Capacity, std::memory_order_release);
        ++readIndex;
        return true;
    }

    std::uint32_t getNumDropped() const noexcept   { return numDropped.load (std::memory_order_relaxed); }

private:
    struct Slot
    {
        std::atomic<std::uint32_t> sequence { 0 };
        TimestampedMidiEvent event;
    };

    std::array<Slot, (size_t) Capacity> slots;
    alignas (64) std::atomic<std::uint32_t> writeIndex { 0 };
    alignas (64) std::uint32_t readIndex = 0;
    std::atomic<std::uint32_t> numDropped { 0 };
};

} // namespace te
