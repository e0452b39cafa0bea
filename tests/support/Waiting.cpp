/*
 * Polls a condition against a deadline, either running the message loop between checks or
 * sleeping. A condition that already holds succeeds even with a timeout of 0, because it is
 * checked before the clock.
 */
#include "support/Waiting.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ostrevane::test
{
namespace
{
    using Clock = std::chrono::steady_clock;

    // A steady clock keeps changes of the system time from stretching or cutting a wait.
    Clock::time_point deadlineAfter (int timeoutMs)
    {
        return Clock::now() + std::chrono::milliseconds (timeoutMs);
    }
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = deadlineAfter (timeoutMs);

    while (! done())
    {
        if (Clock::now() > deadline)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    return true;
}

bool pumpMessagesPostedSoFar (int timeoutMs)
{
    // Messages are delivered in the order they were posted.
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    // The flag is shared, not a local captured by reference: after a timeout this message may
    // still arrive and write to it.
    juce::MessageManager::callAsync ([delivered] { delivered->store (true); });
    return pumpUntil ([delivered] { return delivered->load(); }, timeoutMs);
}

bool waitUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = deadlineAfter (timeoutMs);

    while (! done())
    {
        if (Clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}

} // namespace ostrevane::test
