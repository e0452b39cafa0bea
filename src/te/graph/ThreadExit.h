#pragma once

#include <juce_core/juce_core.h>
#include <thread>

namespace te
{

/** Signals `ended` when a juce::Thread's run() returns, however it returns: made first
    thing in run(), for stopPromptly(). */
struct RunEndSignal
{
    explicit RunEndSignal (juce::WaitableEvent& e) noexcept : ended (e) {}
    ~RunEndSignal()     { ended.signal(); }

    juce::WaitableEvent& ended;

    JUCE_DECLARE_NON_COPYABLE (RunEndSignal)
};

/** Stops a thread already told to exit and woken, as soon as it has ended.

    juce::Thread::stopThread() checks every 2 ms whether the thread has gone, so a
    thread that ends within microseconds still holds its caller for 2 ms or more: too
    long for the message thread, which frees graphs and caches while a render starts.
    Here the caller waits for the signal run() gives as it returns, then yields for the
    few instructions JUCE runs after it. After `timeoutMs` it is stopThread()'s own
    (forceful) handling again. */
inline bool stopPromptly (juce::Thread& thread, juce::WaitableEvent& ended, int timeoutMs)
{
    if (thread.isThreadRunning() && ended.wait (timeoutMs))
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (thread.isThreadRunning() && juce::Time::getMillisecondCounter() < deadline)
            std::this_thread::yield();
    }

    return thread.stopThread (timeoutMs);
}

} // namespace te
