#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace te
{

/** A bounded first-in first-out queue of plain values between threads: any number of
    producers, one consumer at a time. Neither side allocates, locks or waits, so both
    may run on the audio thread; a push into a full queue is refused.

    Each slot carries a sequence number that says whether it is free for the producer
    at a position or holds a value for the consumer there (Vyukov's bounded queue), so
    producers claim slots with one compare-and-swap and never wait for each other, and
    the consumer reads a value only after its producer has finished writing it.

    Several threads may take the consumer's part in turn, provided the hand-over between
    them orders their accesses (an atomic owner flag with acquire and release does).
*/
template <typename Value, int Capacity>
class LockFreeQueue
{
public:
    static_assert (Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");
    static_assert (std::is_trivially_copyable_v<Value>, "values are copied in and out by the audio thread");

    static constexpr int capacity = Capacity;

    LockFreeQueue() noexcept
    {
        for (std::size_t i = 0; i < (std::size_t) Capacity; ++i)
            slots[i].sequence.store (i, std::memory_order_relaxed);
    }

    /** Any thread. False when the queue is full. */
    bool push (const Value& value) noexcept
    {
        auto position = enqueuePosition.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& slot = slots[position & mask];
            const auto sequence = slot.sequence.load (std::memory_order_acquire);
            const auto difference = (std::ptrdiff_t) (sequence - position);

            if (difference == 0)
            {
                if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    slot.value = value;
                    slot.sequence.store (position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
            {
                return false;
            }
            else
            {
                position = enqueuePosition.load (std::memory_order_relaxed);
            }
        }
    }

    /** The consumer only. False when nothing is ready. */
    bool pop (Value& value) noexcept
    {
        const auto position = dequeuePosition.load (std::memory_order_relaxed);
        auto& slot = slots[position & mask];

        if ((std::ptrdiff_t) (slot.sequence.load (std::memory_order_acquire) - (position + 1)) < 0)
            return false;

        value = slot.value;
        slot.sequence.store (position + (std::size_t) Capacity, std::memory_order_release);
        dequeuePosition.store (position + 1, std::memory_order_release);
        return true;
    }

    /** Values claimed by producers and not yet popped; a snapshot that may be stale by
        the time it is read. Any thread. */
    int getNumReady() const noexcept
    {
        const auto read = dequeuePosition.load (std::memory_order_acquire);
        const auto written = enqueuePosition.load (std::memory_order_acquire);
        return written > read ? (int) (written - read) : 0;
    }

    /** Room left, as seen now. A single producer can rely on it: only it fills the queue. */
    int getFreeSpace() const noexcept     { return Capacity - getNumReady(); }

private:
    struct Slot
    {
        std::atomic<std::size_t> sequence { 0 };
        Value value {};
    };

    static constexpr std::size_t mask = (std::size_t) Capacity - 1;

    std::array<Slot, (std::size_t) Capacity> slots;
    alignas (64) std::atomic<std::size_t> enqueuePosition { 0 };
    alignas (64) std::atomic<std::size_t> dequeuePosition { 0 };
};

} // namespace te
