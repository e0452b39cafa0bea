#include "te/hosting/ParameterChangeRelay.h"

namespace te
{

ParameterChangeRelay::ParameterChangeRelay (std::function<void (const Change&)> change, std::function<void()> overflow)
    : onChange (std::move (change)), onOverflow (std::move (overflow))
{
}

ParameterChangeRelay::~ParameterChangeRelay()
{
    cancelPendingUpdate();
}

void ParameterChangeRelay::post (const Change& change) noexcept
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        deliverPending();
        onChange (change);
        return;
    }

    if (! queue.push (change))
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
        if (! queue.pop (change))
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
