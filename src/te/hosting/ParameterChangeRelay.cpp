#include "te/hosting/ParameterChangeRelay.h"

#include "te/graph/RealtimeThread.h"

namespace te
{

namespace
{
    // JUCE's own check takes a mutex. A thread marked real-time (a device callback, a
    // graph helper, a render's blocks) is never the message thread: it is answered
    // without asking, so that an audio thread's report never locks.
    bool onMessageThread() noexcept
    {
        return ! RealtimeThread::isCurrent() && juce::MessageManager::existsAndIsCurrentThread();
    }
} // namespace

ParameterChangeRelay::ParameterChangeRelay (std::function<void (const Change&)> change, std::function<void()> overflow)
    : onChange (std::move (change)), onOverflow (std::move (overflow))
{
    startTimer (pollIntervalMs);
}

ParameterChangeRelay::~ParameterChangeRelay()
{
    stopTimer();
}

void ParameterChangeRelay::post (const Change& change) noexcept
{
    if (onMessageThread())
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

    pending.store (true, std::memory_order_release);
}

void ParameterChangeRelay::raise (Kind kind) noexcept
{
    raised.fetch_or (1u << (unsigned) kind, std::memory_order_release);
    pending.store (true, std::memory_order_release);   // for the poll, if a delivery now is re-entrant

    if (onMessageThread())
        deliverPending();
}

void ParameterChangeRelay::deliverPending()
{
    // A listener that makes the plug-in report again lands here re-entrantly; the outer
    // loop delivers those changes in turn.
    if (isDelivering)
        return;

    const juce::ScopedValueSetter<bool> delivering (isDelivering, true);
    // Cleared before the queue is read, and with a read that sees every post whose
    // flag it clears: a change posted after this sets the flag again.
    pending.exchange (false, std::memory_order_acquire);
    Change change;

    // One queue's worth per turn, so that a plug-in that never stops reporting cannot
    // hold the message thread; the rest goes on the next turn.
    for (int i = 0; i < capacity; ++i)
    {
        if (! queue.pop (change))
            break;

        onChange (change);

        if (i == capacity - 1)
            pending.store (true, std::memory_order_relaxed);
    }

    if (const auto kinds = raised.exchange (0, std::memory_order_acq_rel); kinds != 0)
        for (unsigned k = 0; k < 32; ++k)
            if ((kinds & (1u << k)) != 0)
                onChange ({ (Kind) k, -1, 0.0f });

    if (overflowed.exchange (false, std::memory_order_acq_rel))
        onOverflow();
}

void ParameterChangeRelay::timerCallback()
{
    if (pending.load (std::memory_order_relaxed))
        deliverPending();
}

} // namespace te
