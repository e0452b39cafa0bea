#pragma once

namespace te
{

/** Marks the threads, or the stretches of a thread, that must never allocate, lock or
    wait: the device callback, the graph workers and the blocks of a render. A marked
    thread is never the message thread, which code reached from both may ask here
    without JUCE's check (it takes a mutex). Otherwise the mark is there for
    instrumentation (the test build counts allocations and mutex locks made while it
    is set).
*/
struct RealtimeThread
{
    static bool isCurrent() noexcept    { return flag(); }

    /** Sets the mark for the calling thread until it goes out of scope. */
    struct Scope
    {
        Scope() noexcept : previous (flag())  { flag() = true; }
        ~Scope()                              { flag() = previous; }

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

        const bool previous;
    };

private:
    static bool& flag() noexcept
    {
        static thread_local bool isRealtime = false;
        return isRealtime;
    }
};

} // namespace te
