#pragma once

#include "te/LockFreeQueue.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

namespace te
{

/** Carries what a hosted plug-in reports about its parameters (value changes, gesture
    begin and end, "the processor changed") from whatever thread it reports on to the
    message thread, in order.

    post() never allocates, locks or waits: the change goes into a bounded lock-free
    queue (many producers, one consumer) and a flag says something is there. Posting a
    message to the message thread would take the message queue's lock, and a plug-in
    reports from its audio thread; so the message thread looks at the flag on a timer
    of its own (every pollIntervalMs) and delivers every queued change then. A change
    posted on the message thread is delivered before post() returns, after anything
    still queued, so the order holds across threads.

    raise() is for news that must not be lost and is worth saying once however often it
    happens before the message thread looks: a bit in an atomic mask, delivered on the
    next poll as one change of that kind, even when the queue is full.

    When the queue is full the change is dropped and counted; on its next turn the
    message thread delivers what was queued and then calls onOverflow, so that the owner
    can re-read the values it may have missed.
*/
class ParameterChangeRelay final : private juce::Timer
{
public:
    enum class Kind : std::uint8_t { value, gestureBegin, gestureEnd, processorChanged, outputSilenced };

    struct Change
    {
        Kind kind = Kind::value;
        int parameterIndex = -1;
        float value = 0.0f;
    };

    static constexpr int capacity = 1024;

    /** How often the message thread looks for changes posted on other threads. */
    static constexpr int pollIntervalMs = 25;

    /** Both callbacks run on the message thread only. */
    ParameterChangeRelay (std::function<void (const Change&)> onChange, std::function<void()> onOverflow);
    ~ParameterChangeRelay() override;

    /** Any thread. */
    void post (const Change&) noexcept;

    /** Any thread: a change of this kind (index -1, value 0) is delivered on the message
        thread once, after what was queued before the next delivery, however many times
        it was raised meanwhile; a full queue never loses it. */
    void raise (Kind) noexcept;

    /** Message thread: delivers everything queued now. */
    void deliverPending();

    /** Changes dropped because the queue was full, since construction. */
    std::uint64_t getNumDropped() const noexcept    { return numDropped.load (std::memory_order_relaxed); }

private:
    std::function<void (const Change&)> onChange;
    std::function<void()> onOverflow;

    LockFreeQueue<Change, capacity> queue;
    std::atomic<bool> pending { false }, overflowed { false };
    std::atomic<std::uint32_t> raised { 0 };
    std::atomic<std::uint64_t> numDropped { 0 };
    bool isDelivering = false;

    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (ParameterChangeRelay)
};

} // namespace te
