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

    post() never allocates, locks or waits in the relay itself: the change goes into a
    bounded lock-free queue (many producers, one consumer) and an AsyncUpdater wakes the
    message thread, which delivers every queued change on its next turn. A change posted
    on the message thread is delivered before post() returns, after anything still
    queued, so the order holds across threads.

    When the queue is full the change is dropped and counted; on its next turn the
    message thread delivers what was queued and then calls onOverflow, so that the owner
    can re-read the values it may have missed.
*/
class ParameterChangeRelay final : private juce::AsyncUpdater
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

    /** Both callbacks run on the message thread only. */
    ParameterChangeRelay (std::function<void (const Change&)> onChange, std::function<void()> onOverflow);
    ~ParameterChangeRelay() override;

    /** Any thread. */
    void post (const Change&) noexcept;

    /** Message thread: delivers everything queued now. */
    void deliverPending();

    /** Changes dropped because the queue was full, since construction. */
    std::uint64_t getNumDropped() const noexcept    { return numDropped.load (std::memory_order_relaxed); }

private:
    std::function<void (const Change&)> onChange;
    std::function<void()> onOverflow;

    LockFreeQueue<Change, capacity> queue;
    std::atomic<bool> overflowed { false };
    std::atomic<std::uint64_t> numDropped { 0 };
    bool isDelivering = false;

    void handleAsyncUpdate() override;

    JUCE_DECLARE_NON_COPYABLE (ParameterChangeRelay)
};

} // namespace te
