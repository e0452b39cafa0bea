#pragma once

#include <atomic>

namespace te
{

/** While one of these lives, memory the process's allocator hands out starts as zeros.

    A plug-in makes its buffers when it is instantiated, and some read parts of them they
    never wrote (Debian's mda BeatBox plays the untouched end of a snare buffer). A fresh
    process gets fresh pages, which are zeros, so such a plug-in sounds right in a small
    host; a long session reuses memory other code wrote and let go of, and the same
    plug-in plays that garbage (values up to 1e35, NaN). Every instance is therefore made
    inside one of these, and it behaves as it does in a fresh process.

    Scopes may nest and overlap between threads; message-side code only (an allocation
    is slower while one lives). */
class ScopedZeroedAllocations
{
public:
    ScopedZeroedAllocations();
    ~ScopedZeroedAllocations();

    ScopedZeroedAllocations (const ScopedZeroedAllocations&) = delete;
    ScopedZeroedAllocations& operator= (const ScopedZeroedAllocations&) = delete;
};

/** The same for a creation on a thread of its own, shared with whoever may give up on
    it: the first end() (from any thread) ends it, later ones do nothing. A creation
    that never returns would otherwise keep every allocation of the process zeroed. */
class ZeroedAllocationsHold
{
public:
    ZeroedAllocationsHold();
    ~ZeroedAllocationsHold()        { end(); }

    void end();

    ZeroedAllocationsHold (const ZeroedAllocationsHold&) = delete;
    ZeroedAllocationsHold& operator= (const ZeroedAllocationsHold&) = delete;

private:
    std::atomic<bool> held { true };
};

} // namespace te
