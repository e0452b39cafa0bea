#pragma once

namespace te
{

/** Marks the threads, or the stretches of a thread, that must never allocate, lock or
    wait: the graph workers, and the blocks of a render. Nothing in the engine reads
    the mark; it is there for instrumentation (the test build counts allocations and
    mutex locks made while it is set).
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
