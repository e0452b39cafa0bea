#include "te/hosting/ParameterChangeRelay.h"

namespace te
{

ParameterChangeRelay::ParameterChangeRelay (std::function<void (const Change&)> change, std::function<void()> overflow)
    : onChange (std::move (change)), onOverflow (std::move (overflow))
{
    for (std::uint64_t i = 0; i < capacity; ++i)
        cells[(size_t) i].sequence.store (i, std::memory_order_relaxed);
}

ParameterChangeRelay::~ParameterChangeRelay()
{
    cancelPendingUpdate();
}

// A bounded queue in the style of Vyukov's: each cell's sequence number says whether it
// is free for the producer at a position or holds a change for the consumer there.
bool ParameterChangeRelay::push (const Change& change) noexcept
{
    auto position = enqueuePosition.load (std::memory_order_relaxed);

    for (;;)
    {
        auto& cell = cells[(size_t) (position & mask)];
        const auto sequence = cell.sequence.load (std::memory_order_acquire);
        const auto difference = (std::int64_t) sequence - (std::int64_t) position;

        if (difference == 0)
        {
            if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
            {
                cell.change = change;
                cell.sequence.store (position + 1, std::memory_order_release);
                return true;
            }
        }
        else if (difference < 0)
        {
            return false;   // full
        }
        else
        {
            position = enqueuePosition.load (std::memory_order_relaxed);
        }
    }
}

bool ParameterChangeRelay::pop (Change& change) noexcept
{
    auto& cell = cells[(size_t) (dequeuePosition & mask)];

    if (cell.sequence.load (std::memory_order_acquire) != dequeuePosition + 1)
        return false;

    change = cell.change;
    cell.sequence.store (dequeuePosition + capacity, std::memory_order_release);
    ++dequeuePosition;
    return true;
}

void ParameterChangeRelay::post (const Change& change) noexcept
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        deliverPending();
        onChange (change);
        return;
    }

    if (! push (change))
    {
        numDropped.fetch_add (1, std::memory_order_relaxed);
        overflowed.store (true, std::memory_order_release);
    }

    triggerAsyncUpdate();
}

void ParameterChangeRelay::deliverPending()
{
    // A listener that makes the plug-in report again lands here re-entrantly; the outer
    // loop delivers those changes in turn.
    if (isDelivering)
        return;

    const juce::ScopedValueSetter<bool> delivering (isDelivering, true);
    Change change;

    // One queue's worth per turn, so that a plug-in that never stops reporting cannot
    // hold the message thread; the rest goes on the next turn.
    for (int i = 0; i < capacity; ++i)
    {
        if (! pop (change))
            break;

        onChange (change);

        if (i == capacity - 1)
            triggerAsyncUpdate();
    }

    if (overflowed.exchange (false, std::memory_order_acq_rel))
        onOverflow();
}

void ParameterChangeRelay::handleAsyncUpdate()
{
    deliverPending();
}

} // namespace te
